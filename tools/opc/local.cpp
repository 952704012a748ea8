/*
 * Sets up COM for the process and obtains the two OPC servers from it as out-of-process classes.
 * start() comes first: it initialises COM, registers the interfaces and enables activation, on
 * which both create calls depend.
 */
#include "tools/opc/local.h"

#include "opcae/opcae_remote.h"
#include "opcda/opcda_remote.h"
#include "platform/com/apartment.h"
#include "platform/rpc/local_server.h"
#include "server/server_manager.h"

namespace opc_tool {

LocalServerClient::~LocalServerClient() {
    rpc::end_local_server(5000);
    if (initialised_) {
        CoUninitialize();
    }
}

HRESULT LocalServerClient::start() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        return hr;
    }
    // Set only once CoInitializeEx has succeeded, because COM wants one CoUninitialize for each
    // success and none after a failure.
    initialised_ = true;
    register_opcda_interfaces();
    register_opcae_interfaces();
    rpc::enable_local_activation();
    return S_OK;
}

HRESULT LocalServerClient::create(ComPtr<IOPCServer>* server) {
    return CoCreateInstance(CLSID_DataAccessServer, nullptr, CLSCTX_LOCAL_SERVER, IOPCServer::kIID,
                            server->put_void());
}

HRESULT LocalServerClient::create_event_server(ComPtr<IOPCEventServer>* server) {
    return CoCreateInstance(CLSID_AlarmsEventsServer, nullptr, CLSCTX_LOCAL_SERVER,
                            IOPCEventServer::kIID, server->put_void());
}

}  // namespace opc_tool
