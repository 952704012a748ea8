// A local server: a process that serves its registered class objects to clients in other
// processes, and the clients' side that finds such a process or starts it.
//
// The server (serve_local_server) listens on its AppID's endpoint only between
// CoResumeClassObjects and CoSuspendClassObjects: resuming takes the endpoint lock (waiting up
// to 30 s for a server that is still ending) and opens the socket, suspending removes the
// socket; the lock stays with the process until it ends, so two servers never both serve. Each
// client connection reaches object 0, the activator, which hands out class objects while the
// classes are served and answers CO_E_SERVER_STOPPING after that.
//
// A client (enable_local_activation) gets the class object of a class no entry of its own
// process serves from the server of the class's AppID (HKEY_CLASSES_ROOT\CLSID\{clsid}\AppID):
// through the connection it already has, through the endpoint, or by starting the class's
// LocalServer32 command with -Embedding (in a session of its own, standard streams on
// /dev/null) and waiting up to 30 s for its endpoint (CO_E_SERVER_EXEC_FAILURE when it does not
// come). One connection per server serves all of the process's objects of that server.
#pragma once

#include <string>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"

// Object 0 of a server's connections.
struct IRemoteActivator : IUnknown {
    static constexpr IID kIID = make_guid("{5C3E2A72-9D44-4F0B-8E6A-2B7C1D90A3E4}");
    // The served class object of clsid for riid; CO_E_SERVER_STOPPING when the server no longer
    // serves (the client then starts another).
    CALVEX_NODISCARD virtual HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) = 0;

  protected:
    ~IRemoteActivator() = default;
};

namespace rpc {

// Makes this process serve its class objects on the endpoint of `appid` from the next
// CoResumeClassObjects on (installs the class-object transport).
void serve_local_server(const GUID& appid);
// Makes this process's CoGetClassObject / CoCreateInstance with CLSCTX_LOCAL_SERVER reach other
// processes' servers (installs the class-object transport).
void enable_local_activation();
// Ends this process's part in local serving: stops accepting, ends every connection and waits
// (up to timeout_ms) for their threads; gives the endpoint lock up. For the end of a program.
void end_local_server(DWORD timeout_ms);

// How long a client waits for a server it started (30 s; tests shorten it).
void set_activation_timeout(DWORD timeout_ms);
// The registered command of clsid split into its program and arguments, -Embedding appended:
// a value in quotes is the program up to the closing quote; otherwise the whole value when it
// names an existing file, else up to the first blank. Empty when the class has no command.
std::vector<std::string> local_server_command(const std::u16string& value);

}  // namespace rpc
