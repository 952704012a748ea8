// The dialog as an operator uses it: tmux runs CalvexWinCEAdmin in an 80x24 terminal, send-keys
// types, capture-pane reads the screen, and the registry file is checked afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/admin/admin_test_support.h"

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"

namespace {

using calvex_admin::kFileNameValue;
using calvex_admin::kRecentFileNamesValue;

const char* const kTmux = "/usr/bin/tmux";
// A bound for a broken build, not a timing: the screen normally answers in milliseconds.
constexpr auto kLimit = std::chrono::seconds(30);

// One tmux server of the test's own (its own socket), killed at the end.
class Tmux {
  public:
    Tmux(const std::filesystem::path& folder, const std::string& command) {
        static int serial = 0;
        socket_ = "calvex-admin-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        const auto r = tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-c",
                             folder.string(), command});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ~Tmux() { (void)tmux({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "0"};
        args.insert(args.end(), names.begin(), names.end());
        const auto r = tmux(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}).out; }

    // Polls the screen until `ready` holds; false (with the screen in the failure) after the
    // limit.
    bool wait_for(const std::function<bool(const std::string&)>& ready, const std::string& what) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        std::string last;
        while (std::chrono::steady_clock::now() < end) {
            last = screen();
            if (ready(last)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the screen never showed " << what << ":\n" << last;
        return false;
    }
    bool wait_for_text(const std::string& text) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; },
                        "\"" + text + "\"");
    }

    plcsim_test::ToolRun tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-L", socket_});
        return plcsim_test::run_tool(kTmux, args, 60);
    }

  private:
    std::string socket_;
};

class AdminDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kTmux, X_OK) != 0) {
            GTEST_SKIP() << kTmux << " is not installed (scripts/install-deps.sh installs it)";
        }
        ::unsetenv("TMUX");  // a test run from inside tmux still starts its own server
        plant = ws.root / "plant";
        std::filesystem::create_directories(plant / "site");
        admin_test::write_file(plant / "site" / "Line1.txt", "x");
        admin_test::write_file(plant / "site" / "Line2.txt", "x");
        admin_test::write_file(plant / "readme", "x");
        status_file = ws.root / "status";
    }

    // Starts the dialog in `plant`; its exit status goes to status_file, or with `exec` the
    // program is the pane's own process.
    std::unique_ptr<Tmux> start(bool exec = false) {
        const std::string program = "env CALVEX_REGISTRY='" + ws.registry.string() +
                                    "' LANG=C.UTF-8 '" + CALVEX_ADMIN_EXE + "'";
        const std::string command =
            exec ? "exec " + program : program + "; echo $? > '" + status_file.string() + "'";
        auto tmux = std::make_unique<Tmux>(plant, command);
        tmux->wait_for_text("Configuration file name:");
        return tmux;
    }

    // The program's exit status, once it has ended.
    int exit_status() {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = admin_test::read_file(status_file);
            if (!text.empty() && text.back() == '\n') {
                return std::stoi(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "CalvexWinCEAdmin did not end";
        return -1;
    }

    // The line of the screen that holds `text`.
    static std::string line_with(const std::string& screen, const std::string& text) {
        const std::size_t at = screen.find(text);
        if (at == std::string::npos) {
            return {};
        }
        const std::size_t begin = screen.rfind('\n', at);
        const std::size_t end = screen.find('\n', at);
        return screen.substr(begin == std::string::npos ? 0 : begin + 1,
                             end == std::string::npos
                                 ? std::string::npos
                                 : end - (begin == std::string::npos ? 0 : begin + 1));
    }

    admin_test::Workspace ws;
    std::filesystem::path plant;
    std::filesystem::path status_file;
};

TEST_F(AdminDialog, BrowseChoosesAFileAndOkWritesIt) {
    auto tmux = start();
    const std::string screen = tmux->screen();
    EXPECT_NE(screen.find("Vantrel Calvex WinCEAdmin"), std::string::npos) << screen;
    for (const char* part : {"[ Browse... ]", "<  OK  >", "[ Cancel ]"}) {
        EXPECT_NE(line_with(screen, part), "") << part << "\n" << screen;
    }

    tmux->keys({"M-b"});
    const std::string real = std::filesystem::canonical(plant).string();
    ASSERT_TRUE(tmux->wait_for_text("Look in: " + real));
    ASSERT_TRUE(tmux->wait_for_text("Text Files (*.txt)"));
    EXPECT_EQ(tmux->screen().find("readme"), std::string::npos);  // not a text file
    // "../", "site/": into site, then its second file.
    tmux->keys({"Down", "Enter"});
    ASSERT_TRUE(tmux->wait_for_text("Look in: " + real + "/site"));
    tmux->keys({"Down", "Down", "Enter"});
    const std::string chosen = real + "/site/Line2.txt";
    ASSERT_TRUE(tmux->wait_for_text("Configuration file name:"));
    ASSERT_TRUE(tmux->wait_for_text(chosen));
    EXPECT_EQ(ws.value(kFileNameValue), u"<missing>");  // nothing written before OK
    tmux->keys({"Enter"});
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(ws.value(kFileNameValue), utf8_to_utf16(chosen));
    EXPECT_EQ(ws.value(kRecentFileNamesValue), utf8_to_utf16(chosen) + u"\u0001");
}

TEST_F(AdminDialog, ARecentNameIsPickedFromTheList) {
    ws.preset(kFileNameValue, u"/srv/b.txt");
    ws.preset(kRecentFileNamesValue, u"/srv/a.txt\u0001/srv/b.txt\u0001/srv/c.txt\u0001");
    auto tmux = start();
    ASSERT_TRUE(tmux->wait_for_text("/srv/b.txt"));
    tmux->keys({"Down"});  // opens the list at /srv/b.txt, oldest first
    ASSERT_TRUE(tmux->wait_for_text("/srv/c.txt"));
    const std::string open = tmux->screen();
    const std::size_t a = open.find("/srv/a.txt"), c = open.find("/srv/c.txt");
    ASSERT_NE(a, std::string::npos) << open;
    EXPECT_LT(a, c) << open;
    tmux->keys({"Up", "Enter"});  // /srv/a.txt into the edit field, the list closed
    ASSERT_TRUE(tmux->wait_for(
        [](const std::string& s) {
            return s.find("/srv/c.txt") == std::string::npos &&
                   s.find("/srv/a.txt") != std::string::npos;
        },
        "/srv/a.txt alone"));
    tmux->keys({"Enter"});
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(ws.value(kFileNameValue), u"/srv/a.txt");
    // A name of the list: the list stays as it was.
    EXPECT_EQ(ws.value(kRecentFileNamesValue), u"/srv/a.txt\u0001/srv/b.txt\u0001/srv/c.txt\u0001");
}

TEST_F(AdminDialog, CancelAfterBrowseWritesNothing) {
    ws.preset(kFileNameValue, u"/calvex-missing/a.txt");
    ws.preset(kRecentFileNamesValue, u"/calvex-missing/a.txt\u0001");
    const std::string before = admin_test::read_file(ws.registry);
    auto tmux = start();
    tmux->keys({"Tab", "Enter"});                   // Browse... by the focus this time
    ASSERT_TRUE(tmux->wait_for_text("Look in: "));  // its folder does not exist: the working one
    tmux->keys({"End", "Enter"});                   // into site/
    ASSERT_TRUE(tmux->wait_for_text("Line1.txt"));
    tmux->keys({"Down", "Enter"});
    ASSERT_TRUE(tmux->wait_for_text("site/Line1.txt"));
    ASSERT_TRUE(tmux->wait_for_text("Configuration file name:"));
    tmux->keys({"Escape"});
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminDialog, AFailedWriteBringsTheDialogBackAndCtrlCCancels) {
    ws.make_malformed();
    const std::string before = admin_test::read_file(ws.registry);
    auto tmux = start();
    tmux->keys({"-l", "/srv/typed.txt"});
    ASSERT_TRUE(tmux->wait_for_text("/srv/typed.txt"));
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text("FileName was not written"));
    EXPECT_NE(tmux->screen().find("/srv/typed.txt"), std::string::npos);  // still there
    tmux->keys({"C-c"});
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminDialog, AHangUpCancels) {
    ws.preset(kFileNameValue, u"/srv/a.txt");
    const std::string before = admin_test::read_file(ws.registry);
    auto tmux = start(true);
    const auto pid = tmux->tmux({"display-message", "-p", "-t", "0", "#{pane_pid}"});
    ASSERT_EQ(pid.status, 0) << pid.err;
    const pid_t program = static_cast<pid_t>(std::stol(pid.out));
    tmux->keys({"-l", "/srv/typed.txt"});
    ASSERT_TRUE(tmux->wait_for_text("/srv/typed.txt"));
    // The terminal goes away under the program (tmux sends SIGHUP to the pane's process).
    ASSERT_EQ(tmux->tmux({"kill-pane", "-t", "0"}).status, 0);
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (::kill(program, 0) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(::kill(program, 0), 0) << "CalvexWinCEAdmin still runs after the hang-up";
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminDialog, RedrawsAfterAResize) {
    auto tmux = start();
    const auto left_of_caption = [](const std::string& screen) {
        const std::string line = line_with(screen, "Vantrel Calvex WinCEAdmin");
        return line.find_first_not_of(' ');
    };
    const std::size_t narrow = left_of_caption(tmux->screen());
    EXPECT_EQ(narrow, 2u);  // 76 columns of dialog centred in 80
    const auto r = tmux->tmux({"resize-window", "-t", "0", "-x", "120", "-y", "40"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(tmux->wait_for([&](const std::string& s) { return left_of_caption(s) == 22u; },
                               "the dialog centred in 120 columns"));
    tmux->keys({"Escape"});
    EXPECT_EQ(exit_status(), 1);
}

}  // namespace
