// A local server for the activation tests: serves TestCalls objects under a test class, and
// ends once no object of it has lived for RPC_TEST_LINGER_MS (1500 ms), as the real server does
// 5 s after its last client. It appends to RPC_TEST_SERVER_LOG how it was started
// ("start <pid> sid <sid> stdout-null <0|1> args ..."), "serving <pid>" once it serves,
// "suspended <pid>" once it no longer does and "ended <pid>" at its end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/com/apartment.h"
#include "platform/rpc/local_server.h"
#include "tests/platform/rpc/test_calls.h"

namespace {

using namespace rpc_test;

class Factory final : public ComObject<IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        ComPtr<TestCalls> object = make_com<TestCalls>();
        return object ? object->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
    }
    HRESULT LockServer(bool lock) override {
        locks += lock ? 1 : -1;
        return S_OK;
    }
    std::atomic<int> locks{0};
};

void log_line(const std::string& line) {
    if (const char* path = std::getenv("RPC_TEST_SERVER_LOG")) {
        std::ofstream(path, std::ios::app) << line << '\n';
    }
}

bool stdout_is_null() {
    struct stat out {};
    struct stat null {};
    return ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 &&
           out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string pid = std::to_string(::getpid());
    std::string start = "start " + pid + " sid " + std::to_string(::getsid(0)) + " stdout-null " +
                        (stdout_is_null() ? "1" : "0") + " args";
    for (int i = 1; i < argc; ++i) {
        start += std::string(" ") + argv[i];
    }
    log_line(start);
    const char* linger_text = std::getenv("RPC_TEST_LINGER_MS");
    const auto linger = std::chrono::milliseconds(linger_text ? std::atoi(linger_text) : 1500);

    register_test_interfaces();
    rpc::serve_local_server(kTestAppId);
    ComPtr<Factory> factory = make_com<Factory>();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(kTestClsid, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie))) {
        return 2;
    }
    const HRESULT resumed = CoResumeClassObjects();
    if (FAILED(resumed)) {
        log_line("failed " + pid);
        return 3;
    }
    log_line("serving " + pid);
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = std::chrono::steady_clock::now();
        if (g_live_objects.load() > 0 || factory->locks.load() > 0) {
            idle_since = now;
        } else if (now - idle_since > linger) {
            break;
        }
    }
    (void)CoSuspendClassObjects();
    log_line("suspended " + pid);  // before the endpoint's lock goes with end_local_server
    (void)CoRevokeClassObject(cookie);
    rpc::end_local_server(5000);
    log_line("ended " + pid);
    return 0;
}
