/*
 * Carries COM class activation between processes, with one server at a time per AppID. On the
 * server side, start_serving() takes the AppID's lock, listens, and has a thread turn accepted
 * sockets into connections whose root object is an Activator. On the client side,
 * remote_class_object() reads the class's registration, reuses or opens a connection to that
 * AppID's server, starts the server if nobody listens, and asks the activator for the class
 * object. serve_local_server() and enable_local_activation() install these functions as the
 * transport; end_local_server() tears both sides down and gives the lock up last.
 */
#include "platform/rpc/local_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "platform/com/apartment.h"
#include "platform/registry/registry.h"
#include "platform/rpc/com_interfaces.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/endpoint.h"
#include "platform/rpc/interfaces.h"
#include "platform/rpc/runtime_dir.h"

namespace rpc {

namespace {

namespace activator {
using GetClassObject = Method<&IRemoteActivator::GetClassObject, In, In, OutIface<1>>;
using Desc = InterfaceDesc<IRemoteActivator, GetClassObject>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) override {
        return call<activator::GetClassObject>(clsid, riid, ppv);
    }
};
}  // namespace activator

void register_local_server_interfaces() {
    register_com_interfaces();
    register_interface(activator::Proxy::info("IRemoteActivator"));
}

// In milliseconds. Bounds a new server's wait for the lock and, separately, a client's retry loop.
std::atomic<DWORD> g_activation_timeout_ms{30000};

// ---- The server's side -----------------------------------------------------------------------

class Activator final : public ComObject<IRemoteActivator> {
  public:
    explicit Activator(const std::atomic<bool>* serving) : serving_(serving) {}
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // Connections outlive stop_serving(), so requests can still arrive after it. The client
        // takes this code as its cue to drop the connection and look for the next server.
        if (!serving_->load(std::memory_order_acquire)) {
            return CO_E_SERVER_STOPPING;
        }
        // This process's own entries only: an activator never starts another server.
        return CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, riid, ppv);
    }

  private:
    // Points into the static ServerSide, so it stays valid for connections that still hold this
    // object once the listener is gone.
    const std::atomic<bool>* serving_;
};

struct ServerSide {
    // Lock order: mutex before a connection's locks; the accept thread never takes it.
    std::mutex mutex;
    // Set by serve_local_server() before it installs the transport whose start function reads it.
    GUID appid{};
    // Stays held when stop_serving() closes the listener, so a later start_serving() may find it
    // held already.
    EndpointLock lock;
    std::unique_ptr<EndpointListener> listener;
    std::thread accepting;
    std::atomic<bool> serving{false};
    std::mutex connections_mutex;  // lock order: a leaf
    // Weak, so this list keeps no finished connection alive; accept_loop() prunes expired entries
    // whenever it adds one.
    std::vector<std::weak_ptr<Connection>> connections;
};

ServerSide& server_side() {
    static ServerSide s;
    return s;
}

// Runs until the listener's close() makes accept() return E_ABORT. stop_serving() joins this
// thread while holding ServerSide::mutex, so taking that mutex here would deadlock.
void accept_loop(EndpointListener* listener, ComPtr<IUnknown> root) {
    ServerSide& s = server_side();
    for (;;) {
        int fd = -1;
        const HRESULT hr = listener->accept(&fd);
        if (hr == E_ABORT) {
            return;
        }
        if (FAILED(hr)) {
            // Out of descriptors, say: the client stays queued; try again a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::shared_ptr<Connection> c = Connection::start(fd, root, "client");
        if (c) {
            std::lock_guard lock(s.connections_mutex);
            std::erase_if(s.connections, [](const auto& w) { return w.expired(); });
            s.connections.push_back(c);
        }
    }
}

HRESULT start_serving() {
    ServerSide& s = server_side();
    std::lock_guard lock(s.mutex);
    if (s.listener) {
        s.serving.store(true, std::memory_order_release);
        return S_OK;
    }
    std::string dir;
    HRESULT hr = runtime_directory(&dir);
    if (FAILED(hr)) {
        return hr;
    }
    // The lock must come before listen(), which unlinks any socket file it finds at the path. If a
    // later step fails, the lock stays held and the next call skips this wait.
    if (!s.lock.held()) {
        // A server that is still ending holds it until its process is gone.
        hr = s.lock.acquire(dir, s.appid, g_activation_timeout_ms.load());
        if (FAILED(hr)) {
            return hr == kEndpointLockTimeout ? CO_E_SERVER_EXEC_FAILURE : hr;
        }
    }
    auto listener = std::make_unique<EndpointListener>();
    hr = listener->listen(dir, s.appid);
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<Activator> root = make_com<Activator>(&s.serving);
    if (!root) {
        return E_OUTOFMEMORY;
    }
    // Set before the accept thread exists: clients can queue as soon as listen() succeeds, and the
    // first one served must not be told that the server is stopping.
    s.serving.store(true, std::memory_order_release);
    s.listener = std::move(listener);
    s.accepting = std::thread(accept_loop, s.listener.get(),
                              ComPtr<IUnknown>(static_cast<IRemoteActivator*>(root.get())));
    return S_OK;
}

// The order matters: clearing the flag turns away requests on open connections, close() makes the
// accept thread leave, and only after join() may the listener it points to be destroyed. Open
// connections and the lock are left for end_local_server().
void stop_serving() {
    ServerSide& s = server_side();
    std::lock_guard lock(s.mutex);
    s.serving.store(false, std::memory_order_release);
    if (s.listener) {
        s.listener->close();  // the socket goes: a new client starts a new server
        s.accepting.join();
        s.listener.reset();
    }
}

// ---- The client's side -----------------------------------------------------------------------

struct ClientSide {
    // Lock order: a leaf apart from the connections it starts; one activation at a time.
    std::mutex mutex;
    // Keyed by AppID, so classes with the same AppID share a connection. A null or closed entry is
    // replaced on its next use.
    std::map<GUID, std::shared_ptr<Connection>> connections;
};

ClientSide& client_side() {
    static ClientSide c;
    return c;
}

struct ClassRegistration {
    GUID appid{};
    std::vector<std::string> command;
};

// The AppID is required, and one that does not parse counts as not registered. The command is
// optional: without it the result is still S_OK, because a server that is already running can be
// reached anyway.
HRESULT read_registration(REFCLSID clsid, ClassRegistration* out) {
    const std::string braced = guid_format(clsid);
    RegKey key;
    if (FAILED(key.open(HKEY_CLASSES_ROOT, u"CLSID\\" + utf8_to_utf16(braced)))) {
        return REGDB_E_CLASSNOTREG;
    }
    std::u16string appid;
    if (FAILED(key.query_string(u"AppID", &appid))) {
        return REGDB_E_CLASSNOTREG;
    }
    const std::optional<GUID> parsed = guid_parse(utf16_to_utf8(appid));
    if (!parsed) {
        return REGDB_E_CLASSNOTREG;
    }
    out->appid = *parsed;
    RegKey server;
    std::u16string command;
    if (SUCCEEDED(server.open(key, u"LocalServer32")) &&
        SUCCEEDED(server.query_string(u"", &command))) {
        out->command = local_server_command(command);
    }
    return S_OK;
}

// Starts the server's command in a session of its own, its standard streams on /dev/null, as a
// grandchild so that no zombie is left with this process. S_OK once the program was executed.
HRESULT start_server(const std::vector<std::string>& command) {
    if (command.empty()) {
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Built before fork(), since allocating in the child of a multithreaded process can deadlock.
    // The pointers borrow from `command`. execv() does not search PATH, so the first entry has to
    // be a usable path.
    std::vector<char*> argv;
    for (const std::string& a : command) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Close-on-exec keeps this descriptor out of the server; the dup2() copies on 0, 1 and 2 do
    // not inherit the flag and stay open.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];  // the grandchild writes errno here when exec fails; closes on exec
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (null_fd >= 0) {
            ::close(null_fd);
        }
        return CO_E_SERVER_EXEC_FAILURE;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execv(argv[0], argv.data());
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(report[1]);
    HRESULT hr = child < 0 ? CO_E_SERVER_EXEC_FAILURE : S_OK;
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int e = 0;
        ssize_t n = 0;
        // A successful exec closes the pipe without data, so read() returns 0; a failed one sends
        // an errno first, so n is positive. This ends only because the parent closed its own write
        // end above.
        do {
            n = ::read(report[0], &e, sizeof e);
        } while (n < 0 && errno == EINTR);
        if (n != 0) {
            hr = CO_E_SERVER_EXEC_FAILURE;  // the program could not be executed
        }
    }
    ::close(report[0]);
    return hr;
}

// Each round uses or opens a connection and asks the activator; failing that, it starts the
// server, at most once per call, and pauses. The client mutex is held throughout, so concurrent
// activations in this process wait instead of starting a second server.
HRESULT remote_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    ClassRegistration reg;
    HRESULT hr = read_registration(clsid, &reg);
    if (FAILED(hr)) {
        return hr;
    }
    std::string dir;
    hr = runtime_directory(&dir);
    if (FAILED(hr)) {
        return hr;
    }
    ClientSide& c = client_side();
    std::lock_guard lock(c.mutex);
    // Counted from after the mutex is taken and checked only between rounds, so one slow round can
    // overrun it. With the initial 30000 ms and pauses of 20 ms there are at most about 1500
    // rounds.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(g_activation_timeout_ms.load());
    bool started = false;
    for (;;) {
        // A reference into the map, so assigning to conn updates the entry for later calls; a new
        // AppID starts with a null one.
        std::shared_ptr<Connection>& conn = c.connections[reg.appid];
        if (!conn || conn->closed()) {
            conn = nullptr;
            int fd = -1;
            hr = connect_endpoint(dir, reg.appid, &fd);
            if (SUCCEEDED(hr)) {
                conn = Connection::start(fd, nullptr, "server " + guid_format(reg.appid));
                if (!conn) {
                    return E_OUTOFMEMORY;
                }
            } else if (hr != kEndpointNoServer) {
                // Only kEndpointNoServer leads on to starting a server; a refusal or a time-out
                // ends the activation at once.
                return hr;
            }
        }
        if (conn) {
            ComPtr<IRemoteActivator> activator;
            hr = conn->root(IRemoteActivator::kIID, activator.put_void());
            if (SUCCEEDED(hr)) {
                hr = activator->GetClassObject(clsid, riid, ppv);
            }
            // Only these two codes lead to another attempt. Any other result, success or failure,
            // is the final answer.
            if (hr != CO_E_SERVER_STOPPING && hr != RPC_S_SERVER_UNAVAILABLE) {
                return hr;
            }
            conn->close();  // that server is ending: the next one serves
            conn = nullptr;
        }
        // Later rounds just wait for the started server to listen, which it can do only once its
        // predecessor has let the lock go.
        if (!started) {
            hr = start_server(reg.command);
            if (FAILED(hr)) {
                return hr;
            }
            started = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return CO_E_SERVER_EXEC_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void serve_local_server(const GUID& appid) {
    register_local_server_interfaces();
    server_side().appid = appid;
    set_class_object_transport(
        ClassObjectTransport{start_serving, stop_serving, remote_class_object});
}

void enable_local_activation() {
    register_local_server_interfaces();
    // No start or stop function: this process only calls servers and has no endpoint of its own.
    set_class_object_transport(ClassObjectTransport{{}, {}, remote_class_object});
}

void end_local_server(DWORD timeout_ms) {
    stop_serving();
    std::vector<std::shared_ptr<Connection>> open;
    {
        ServerSide& s = server_side();
        std::lock_guard lock(s.connections_mutex);
        for (const auto& w : s.connections) {
            if (auto c = w.lock()) {
                open.push_back(std::move(c));
            }
        }
        s.connections.clear();
    }
    {
        ClientSide& c = client_side();
        // An activation in progress holds this mutex to its end, so this can wait for one.
        std::lock_guard lock(c.mutex);
        for (auto& [appid, conn] : c.connections) {
            if (conn) {
                open.push_back(std::move(conn));
            }
        }
        c.connections.clear();
    }
    // Closed only now, with neither side's mutex held, as connections_mutex is a leaf lock.
    for (const auto& c : open) {
        c->close();
    }
    open.clear();
    (void)wait_for_threads(timeout_ms);
    // The result of the wait is ignored, so the lock is released even if threads remain. Releasing
    // it last keeps a successor from listening before the connections here are closed.
    ServerSide& s = server_side();
    std::lock_guard lock(s.mutex);
    s.lock.release();
}

// Affects waits that begin later; one under way has already read the old value.
void set_activation_timeout(DWORD timeout_ms) {
    g_activation_timeout_ms.store(timeout_ms);
}

// Splits a command line into program, arguments and a final -Embedding: "/opt/my app/srv" -v 2,
// with the quotes, gives /opt/my app/srv, -v, 2, -Embedding. Quotes count only around the program;
// arguments are split at every blank. An empty result makes start_server() fail.
std::vector<std::string> local_server_command(const std::u16string& value16) {
    const std::string value = utf16_to_utf8(value16);
    std::vector<std::string> out;
    std::string rest;
    if (!value.empty() && value[0] == '"') {
        const std::size_t close = value.find('"', 1);
        if (close == std::string::npos) {
            return {};
        }
        out.push_back(value.substr(1, close - 1));
        rest = value.substr(close + 1);
    } else {
        struct stat st {};
        // An unquoted value is first tried whole, so an existing file /opt/my app/srv needs no
        // quotes. Otherwise the first blank ends the program: /opt/srv -v gives /opt/srv and
        // leaves -v.
        if (::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back(value);
        } else {
            const std::size_t blank = value.find(' ');
            out.push_back(value.substr(0, blank));
            rest = blank == std::string::npos ? "" : value.substr(blank + 1);
        }
    }
    std::size_t pos = 0;
    while (pos < rest.size()) {
        // Skips runs of blanks: for "-a  b" the starts are 0 and 4, giving -a and b with no empty
        // argument between them.
        const std::size_t start = rest.find_first_not_of(' ', pos);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t end = rest.find(' ', start);
        out.push_back(rest.substr(start, end - start));
        pos = end == std::string::npos ? rest.size() : end;
    }
    // An empty value, an empty pair of quotes or a leading blank leaves an empty program name.
    if (out.empty() || out[0].empty()) {
        return {};
    }
    out.push_back("-Embedding");
    return out;
}

}  // namespace rpc
