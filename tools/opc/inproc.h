// calvex-opc --inproc: the server's classes served inside the tool's own process, on the
// configuration file of --config (settings from CALVEX_REGISTRY as the server reads them).
#pragma once

#include <string>
#include <vector>

#include "opcae/opcae.h"
#include "opcda/opcda.h"

namespace opc_tool {

class InProcessServer {
  public:
    InProcessServer() = default;
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Initialises COM, wires the server's core to load `config_file`, and registers the class
    // objects VantrelCalvexRun serves.
    CALVEX_NODISCARD HRESULT start(const std::string& config_file);
    // The Data Access server, as a client gets it.
    CALVEX_NODISCARD HRESULT create(ComPtr<IOPCServer>* server);
    // The Alarms and Events server, as a client gets it.
    CALVEX_NODISCARD HRESULT create_event_server(ComPtr<IOPCEventServer>* server);

  private:
    bool initialised_ = false;
    std::vector<DWORD> cookies_;
};

}  // namespace opc_tool
