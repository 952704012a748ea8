// Activation across processes: a client starts the test server (rpc_test_server) through its
// class registration, shares it, survives its death, and the server survives the client's.
// Each test has its own runtime directory, registry file and server log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "platform/com/apartment.h"
#include "platform/registry/registry.h"
#include "platform/rpc/local_server.h"
#include "tests/platform/rpc/test_calls.h"

namespace {

using namespace rpc_test;

bool wait_until(const std::function<bool()>& done, int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class LocalServerTest : public ::testing::Test {
  protected:
    LocalServerTest() {
        char pattern[] = "/tmp/calvex-rpc-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ::setenv("CALVEX_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("RPC_TEST_SERVER_LOG", log_path().c_str(), 1);
        ::setenv("RPC_TEST_LINGER_MS", "1500", 1);
        register_test_interfaces();
        rpc::enable_local_activation();
        rpc::set_activation_timeout(30000);
        register_class(RPC_TEST_SERVER_PATH);
    }
    ~LocalServerTest() override {
        rpc::end_local_server(20000);
        // Servers still running end after their linger; wait so none outlives its directory.
        EXPECT_TRUE(wait_until([&] { return live_servers() == 0; }));
        std::filesystem::remove_all(dir_);
    }

    std::string log_path() const { return dir_ + "/server.log"; }
    std::vector<std::string> log() const { return read_lines(log_path()); }
    std::size_t count_in_log(const std::string& word) const {
        std::size_t n = 0;
        for (const std::string& line : log()) {
            n += line.rfind(word + " ", 0) == 0 ? 1 : 0;
        }
        return n;
    }
    int live_servers() const {
        return static_cast<int>(count_in_log("start")) -
               static_cast<int>(count_in_log("ended") + count_in_log("killed") +
                                count_in_log("failed"));
    }

    void register_class(const std::string& command) {
        RegKey key;
        ASSERT_EQ(
            key.create(HKEY_CLASSES_ROOT, u"CLSID\\" + utf8_to_utf16(guid_format(kTestClsid))),
            S_OK);
        ASSERT_EQ(key.set_string(u"AppID", utf8_to_utf16(guid_format(kTestAppId))), S_OK);
        RegKey server;
        ASSERT_EQ(server.create(key, u"LocalServer32"), S_OK);
        ASSERT_EQ(server.set_string(u"", utf8_to_utf16(command)), S_OK);
    }

    HRESULT create(ComPtr<ITestCalls>* out) {
        return CoCreateInstance(kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, ITestCalls::kIID,
                                out->put_void());
    }

    static DWORD pid_of(ITestCalls* calls) {
        DWORD pid = 0;
        EXPECT_EQ(calls->ProcessId(&pid), S_OK);
        return pid;
    }

    std::string dir_;
};

// The first activation starts the registered command with -Embedding in a session of its own,
// its output on /dev/null; a second one is served by the same process, which ends once the
// last object has gone.
TEST_F(LocalServerTest, AClientStartsTheServerSharesItAndTheServerEndsAfterItsLastObject) {
    ComPtr<ITestCalls> first;
    ASSERT_EQ(create(&first), S_OK);
    ComPtr<ITestCalls> second;
    ASSERT_EQ(create(&second), S_OK);
    const DWORD pid = pid_of(first.get());
    EXPECT_NE(pid, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(pid_of(second.get()), pid);

    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 2u);
    const std::string p = std::to_string(pid);
    std::istringstream start(lines[0]);
    std::string word, started, sid_word, null_word, null_flag, args_word, args;
    pid_t sid = 0;
    start >> word >> started >> sid_word >> sid >> null_word >> null_flag >> args_word >> args;
    EXPECT_EQ(started, p);
    EXPECT_NE(sid, ::getsid(0));  // a session of its own, not the client's
    EXPECT_EQ(null_flag, "1");
    EXPECT_EQ(args, "-Embedding");
    EXPECT_EQ(lines[1], "serving " + p);

    LONG doubled = 0;
    char16_t* upper = nullptr;
    IID back{};
    ASSERT_EQ(first->Echo(u"plc", 4, 0.0, kTestAppId, &doubled, &upper, &back), S_OK);
    EXPECT_EQ(std::u16string(upper), u"PLC");
    CoTaskMemFree(upper);

    first = nullptr;
    second = nullptr;
    EXPECT_TRUE(wait_until([&] { return count_in_log("ended") == 1; }));
}

// What cannot be started fails with COM's codes instead of hanging.
TEST_F(LocalServerTest, AClassWithoutAServerThatComesUpFailsCleanly) {
    struct Case {
        const char* command;  // nullptr: the class is not registered at all
        HRESULT expected;
    };
    rpc::set_activation_timeout(1000);
    for (const Case c :
         {Case{"/nonexistent/calvex-server", CO_E_SERVER_EXEC_FAILURE},
          Case{"/bin/sleep 5", CO_E_SERVER_EXEC_FAILURE}, Case{nullptr, REGDB_E_CLASSNOTREG}}) {
        SCOPED_TRACE(c.command ? c.command : "(none)");
        if (c.command != nullptr) {
            register_class(c.command);
        } else {
            RegKey root;
            ASSERT_EQ(root.open(HKEY_CLASSES_ROOT, u"CLSID", KEY_ALL_ACCESS), S_OK);
            ASSERT_EQ(root.delete_key(utf8_to_utf16(guid_format(kTestClsid))), S_OK);
        }
        ComPtr<ITestCalls> calls;
        EXPECT_EQ(create(&calls), c.expected);
        EXPECT_FALSE(calls);
    }
}

TEST_F(LocalServerTest, ARuntimeDirectoryOpenToOthersIsRefused) {
    const std::string run = dir_ + "/run";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
    ComPtr<ITestCalls> calls;
    EXPECT_EQ(create(&calls), E_ACCESSDENIED);
    EXPECT_EQ(count_in_log("start"), 0u);
}

// A server killed under a call: the call and every later one on its objects fail at once, and
// the next activation starts a new server.
TEST_F(LocalServerTest, AServerThatDiesFailsPendingAndLaterCallsAndANewOneIsStarted) {
    ComPtr<ITestCalls> calls;
    ASSERT_EQ(create(&calls), S_OK);
    const DWORD pid = pid_of(calls.get());
    HRESULT blocked = S_OK;
    std::thread caller([&] { blocked = calls->Block(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the call get there
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    caller.join();
    std::ofstream(log_path(), std::ios::app) << "killed " << pid << '\n';
    EXPECT_EQ(blocked, RPC_S_SERVER_UNAVAILABLE);
    DWORD again = 0;
    EXPECT_EQ(calls->ProcessId(&again), RPC_S_SERVER_UNAVAILABLE);

    ComPtr<ITestCalls> fresh;
    ASSERT_EQ(create(&fresh), S_OK);
    EXPECT_NE(pid_of(fresh.get()), pid);
}

// A client killed while it holds objects: the server releases them and ends as usual.
TEST_F(LocalServerTest, AClientThatDiesHasItsObjectsReleasedAndTheServerEnds) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        ComPtr<ITestCalls> calls;
        DWORD pid = 0;
        if (create(&calls) == S_OK) {
            pid = pid_of(calls.get());
        }
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    DWORD pid = 0;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_NE(pid, 0u);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return count_in_log("ended") == 1; }));
}

// Two servers started at once never serve together: the second waits for the first one's end.
TEST_F(LocalServerTest, TwoServersStartedTogetherServeOneAfterTheOther) {
    std::vector<pid_t> started;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(RPC_TEST_SERVER_PATH, RPC_TEST_SERVER_PATH, "-Embedding", nullptr);
            ::_exit(127);
        }
        started.push_back(child);
    }
    ASSERT_TRUE(wait_until([&] { return count_in_log("serving") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_in_log("serving"), 1u);  // the other waits for the endpoint's lock
    for (const pid_t child : started) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // In the log, the first one stopped serving before the second began.
    std::vector<std::string> order;
    for (const std::string& line : log()) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "serving" || word == "suspended") {
            order.push_back(word);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"serving", "suspended", "serving", "suspended"}));
}

}  // namespace
