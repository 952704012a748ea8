// calvex-opc's default: a client of the local server. The class registrations in the registry
// (VantrelCalvexRun -RegServer writes them) name the server's program, which is started when
// none runs; the server loads the configuration its own settings name.
#pragma once

#include "opcae/opcae.h"
#include "opcda/opcda.h"

namespace opc_tool {

class LocalServerClient {
  public:
    LocalServerClient() = default;
    // Ends the connection to the server (after the caller has let go of its objects).
    ~LocalServerClient();
    LocalServerClient(const LocalServerClient&) = delete;
    LocalServerClient& operator=(const LocalServerClient&) = delete;

    CALVEX_NODISCARD HRESULT start();
    CALVEX_NODISCARD HRESULT create(ComPtr<IOPCServer>* server);
    CALVEX_NODISCARD HRESULT create_event_server(ComPtr<IOPCEventServer>* server);

  private:
    bool initialised_ = false;
};

}  // namespace opc_tool
