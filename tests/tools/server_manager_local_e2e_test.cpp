// The administration class from another process: this test is the client, it activates
// "Vantrel.Morvane.Manager" through the class registrations (VantrelCalvexRun -RegServer) of a
// registry it writes, and the server process started on demand answers every method; an OPC
// client (calvex-opc, a third process) meets the core the flag holds. Own runtime directory.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/dispatch.h"
#include "platform/rpc/local_server.h"
#include "server/server_core.h"
#include "server/server_manager.h"
#include "server/server_remote.h"

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"
#include "tests/tools/config_plant.h"

namespace {

using plcsim_test::run_tool;
using plcsim_test::ToolRun;

class ServerManagerLocalE2e : public ::testing::Test {
  protected:
    ServerManagerLocalE2e() {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-manager-local-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        std::ofstream(dir_ / "Plant.txt", std::ios::binary)
            << config_plant::plant_text("/dev/calvex-no-such-line", true, {{"Fixed", 3, 0, "7"}});
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]"
               "\r\n\"FileName\"=\""
            << (dir_ / "Plant.txt").string() << "\"\r\n";
        const ToolRun reg = run_tool(CALVEX_SERVER_EXE, {"-RegServer"});
        EXPECT_EQ(reg.status, 0) << reg.err;
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        register_server_interfaces();
        rpc::enable_local_activation();
    }
    ~ServerManagerLocalE2e() override {
        rpc::end_local_server(20000);
        CoUninitialize();
        EXPECT_TRUE(server_ended());  // the server ends after its last client
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Whether the server's endpoint lock is free (the process holds it until its end), within
    // the server's 5 s and pause and a generous margin.
    bool server_ended() {
        const std::filesystem::path lock =
            dir_ / "run" / "{8A1DB1E0-11CD-416F-B147-D01D337A08ED}.lock";
        for (int i = 0; i < 300; ++i) {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return true;  // never started
            }
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (free) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static ComPtr<IServerManager> create() {
        ComPtr<IServerManager> m;
        EXPECT_EQ(CoCreateInstance(CLSID_ServerManager, nullptr, CLSCTX_LOCAL_SERVER,
                                   IServerManager::kIID, m.put_void()),
                  S_OK);
        return m;
    }

    std::filesystem::path dir_;
};

TEST_F(ServerManagerLocalE2e, EveryMethodAnswersFromTheServerProcess) {
    ComPtr<IServerManager> m = create();
    ASSERT_TRUE(m);
    ComPtr<IServerAdmin> admin;
    ComPtr<IDAPart> da;
    EXPECT_EQ(m->get_Server(admin.put()), E_FAIL);  // no core yet
    EXPECT_EQ(m->get_DAPart(da.put()), E_FAIL);
    LONG active = -1;
    ASSERT_EQ(m->get_DAActive(&active), S_OK);
    EXPECT_EQ(active, 0);

    // The flag connects the server's core: its configuration is loaded, and an OPC client in a
    // third process reads from it.
    ASSERT_EQ(m->put_DAActive(1), S_OK);
    ASSERT_EQ(m->get_DAActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    const ToolRun read = run_tool(CALVEX_OPC_EXE, {"--json", "read", "Line1.Plc1.Fixed"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(config_plant::stamped(read),
              std::vector<std::string>{config_plant::read_line("Fixed", 2, "7", 192)});

    ASSERT_EQ(m->get_Server(admin.put()), S_OK);
    std::u16string maker;
    std::u16string product;
    ASSERT_EQ(admin->get_MakerName(&maker), S_OK);
    ASSERT_EQ(admin->get_ProductName(&product), S_OK);
    EXPECT_EQ(maker, u"Vantrel");
    EXPECT_FALSE(product.empty());

    ComPtr<IAEPart> ae;
    ASSERT_EQ(m->get_DAPart(da.put()), S_OK);
    ASSERT_EQ(m->get_AEPart(ae.put()), S_OK);
    EXPECT_EQ(da->kind(), ConnectionKind::DataAccess);
    EXPECT_EQ(ae->kind(), ConnectionKind::AlarmsEvents);
    EXPECT_EQ(da->stop(), E_ACCESSDENIED);  // the server's part goes on serving
    const ToolRun again = run_tool(CALVEX_OPC_EXE, {"--json", "read", "Line1.Plc1.Fixed"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(config_plant::stamped(again), config_plant::stamped(read));

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(m.as(&dispatch), S_OK);
    OLECHAR name[] = u"DAActive";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IUnknown::kIID, names, 1, 0x409, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(dispatch->Invoke(1, IUnknown::kIID, 0x409, 1, nullptr, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);

    admin.reset();
    da.reset();
    ae.reset();
    dispatch.reset();
    ASSERT_EQ(m->put_DAActive(0), S_OK);
    EXPECT_EQ(m->get_Server(admin.put()), E_FAIL);  // the flag held the last connection
}

// A flag set by one client holds the server's core, and so the server process, after that
// client has gone: the next client's connection finds the same object with the flag set.
TEST_F(ServerManagerLocalE2e, AFlagOutlivesItsClientsConnection) {
    {
        ComPtr<IServerManager> m = create();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->put_AEActive(1), S_OK);
    }
    rpc::end_local_server(20000);                          // this client's connection ends
    std::this_thread::sleep_for(std::chrono::seconds(8));  // past the 5 s a server waits

    ComPtr<IServerManager> m = create();
    ASSERT_TRUE(m);
    LONG active = 0;
    ASSERT_EQ(m->get_AEActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    ComPtr<IAEPart> ae;
    EXPECT_EQ(m->get_AEPart(ae.put()), S_OK);
    ae.reset();
    ASSERT_EQ(m->put_AEActive(0), S_OK);
}

}  // namespace
