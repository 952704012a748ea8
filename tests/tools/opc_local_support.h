// What the end-to-end tests of calvex-opc need to run it through the local server
// VantrelCalvexRun as well as in process: the server's registration in the test's registry
// file, the endpoint's lock (who holds it, when it is free), and calvex-opc as a running child
// whose standard input the test writes and whose output it reads a line at a time.
// Include after tests/driver/plcsim_support.h; needs CALVEX_OPC_EXE and CALVEX_SERVER_EXE.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/line_reader.h"

namespace opc_local {

// The server's AppID in registry form: the names of its endpoint's files.
inline const char* const kAppId = "{8A1DB1E0-11CD-416F-B147-D01D337A08ED}";

inline std::filesystem::path lock_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / (std::string(kAppId) + ".lock");
}
inline std::filesystem::path socket_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / (std::string(kAppId) + ".sock");
}

// The registry section naming the configuration file the server loads at its start.
inline std::string configuration_section(const std::filesystem::path& config) {
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]\r\n"
           "\"FileName\"=\"" +
           config.string() + "\"\r\n";
}

// Adds the configuration's name to the registry file `registry` (which holds whatever else the
// test wrote) and registers the server's classes there (-RegServer keeps what is there).
inline void register_server(const std::filesystem::path& registry,
                            const std::filesystem::path& config) {
    {
        std::ofstream out(registry, std::ios::binary | std::ios::app);
        out << "\r\n" << configuration_section(config);
    }
    const plcsim_test::ToolRun reg = plcsim_test::run_tool(CALVEX_SERVER_EXE, {"-RegServer"}, 60);
    EXPECT_EQ(reg.status, 0) << reg.err;
}

// Whether the endpoint's lock is free now (no server process holds it, or none ever came).
inline bool lock_free(const std::filesystem::path& runtime_dir) {
    const int fd = ::open(lock_path(runtime_dir).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Waits until the lock is free (the server process has ended), at most limit_ms.
inline bool server_ended(const std::filesystem::path& runtime_dir, int limit_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!lock_free(runtime_dir)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process holding the endpoint's lock (the serving server), from /proc/locks; -1 when
// none does.
inline pid_t lock_holder(const std::filesystem::path& runtime_dir) {
    struct stat st {};
    if (::stat(lock_path(runtime_dir).c_str(), &st) != 0) {
        return -1;
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string l; std::getline(locks, l);) {
        // "1: FLOCK  ADVISORY  WRITE 23427 00:1e:9 0 EOF"
        std::istringstream fields(l);
        std::string n, kind, mode, access, pid, file;
        fields >> n >> kind >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == id) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return -1;
}

// The program a process runs (its /proc/PID/exe's name), "" when it is gone.
inline std::string program_of(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.filename().string();
}

// The VantrelCalvexRun processes whose CALVEX_RUNTIME_DIR is runtime_dir, in pid order.
inline std::vector<pid_t> servers_of(const std::filesystem::path& runtime_dir) {
    std::vector<pid_t> pids;
    const std::string want = "CALVEX_RUNTIME_DIR=" + runtime_dir.string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (program_of(pid) != "VantrelCalvexRun") {
            continue;
        }
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(env, var, '\0');) {
            if (var == want) {
                pids.push_back(pid);
                break;
            }
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// A child process with its standard input on a pipe the test writes and its standard output
// read a line at a time (standard error on the test's).
class Child {
  public:
    explicit Child(const std::string& exe, const std::vector<std::string>& args) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = plcsim_test::spawn(exe, args, in[0], out[1], -1);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_.reset(out[0]);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start " << exe;
        }
    }
    ~Child() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // One line to its standard input.
    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (to_ < 0 || ::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            ADD_FAILURE() << "cannot write to the child: " << line;
        }
    }
    void close_input() {
        if (to_ >= 0) {
            ::close(to_);
            to_ = -1;
        }
    }

    // The next line of its output, "" when none comes within limit_ms.
    std::string line(int limit_ms = 20000) {
        return from_.line(std::chrono::milliseconds(limit_ms));
    }
    // The next line that holds `part` (the lines before it are dropped), "" when none comes.
    std::string line_with(const std::string& part, int limit_ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            std::string l = line(static_cast<int>(left.count()) + 1);
            if (l.find(part) != std::string::npos) {
                return l;
            }
            if (l.empty() && from_.ended()) {
                break;
            }
        }
        return {};
    }

    void kill9() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Its exit status after its end (at most limit_ms; then it is killed and -1 returned).
    int wait(int limit_ms = 30000) {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "the child did not end within " << limit_ms << " ms";
                kill9();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    test_support::LineReader from_;
};

// How calvex-opc reaches the servers: in its own process (--inproc --config FILE) or as a
// client of the local server.
enum class Mode { InProcess, Local };

inline std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::InProcess ? "InProcess" : "Local";
}
inline void PrintTo(Mode mode, std::ostream* out) {
    *out << (mode == Mode::InProcess ? "InProcess" : "Local");
}

// calvex-opc in one mode, on the configuration and the registry file (CALVEX_REGISTRY, its
// settings) a test writes. For the local server each calvex-opc process gets a runtime
// directory of its own, so each is served by a server started for it on the registry as it is
// then, as an in-process client is; the server's registry is the test's with the server's
// registration and the configuration's name added.
class OpcRunner {
  public:
    OpcRunner(Mode mode, std::filesystem::path dir, std::filesystem::path config)
        : mode_(mode), dir_(std::move(dir)), config_(std::move(config)) {}

    Mode mode() const { return mode_; }

    // calvex-opc ARGS.
    plcsim_test::ToolRun run(const std::vector<std::string>& args, int limit_s = 120) {
        std::vector<std::string> all = prepare();
        all.insert(all.end(), args.begin(), args.end());
        return plcsim_test::run_tool(CALVEX_OPC_EXE, all, limit_s);
    }

    // calvex-opc shell on the lines given (its standard input a file).
    plcsim_test::ToolRun shell(const std::vector<std::string>& lines, int limit_s = 120) {
        std::string text;
        for (const auto& l : lines) {
            text += l + "\n";
        }
        return shell_text(text, limit_s);
    }
    plcsim_test::ToolRun shell_text(const std::string& text, int limit_s = 120) {
        const std::filesystem::path script = dir_ / "script.txt";
        std::ofstream(script, std::ios::binary) << text;
        std::vector<std::string> args = {"-c", "f=$1; shift; exec \"$@\" shell < \"$f\"", "sh",
                                         script.string(), CALVEX_OPC_EXE};
        const std::vector<std::string> before = prepare();
        args.insert(args.end(), before.begin(), before.end());
        return plcsim_test::run_tool("/bin/sh", args, limit_s);
    }

    // Whether every server started for this runner has ended (within the servers' pause and a
    // generous margin).
    bool servers_ended() {
        bool all = true;
        for (const auto& run : runtime_dirs_) {
            all = server_ended(run) && all;
        }
        return all;
    }

  private:
    // The arguments before the command; for the local server, its registration and a new
    // runtime directory.
    std::vector<std::string> prepare() {
        if (mode_ == Mode::InProcess) {
            return {"--inproc", "--config", config_.string()};
        }
        const char* own = std::getenv("CALVEX_REGISTRY");
        if (registry_.empty()) {
            registry_ = own != nullptr ? own : "";
        }
        const std::filesystem::path served = dir_ / "served-registry.reg";
        {
            std::ifstream in(registry_, std::ios::binary);
            std::ofstream out(served, std::ios::binary);
            out << (in ? std::string(std::istreambuf_iterator<char>(in), {})
                       : std::string("Windows Registry Editor Version 5.00\r\n"));
        }
        ::setenv("CALVEX_REGISTRY", served.c_str(), 1);
        runtime_dirs_.push_back(dir_ / ("run-" + std::to_string(runtime_dirs_.size())));
        ::setenv("CALVEX_RUNTIME_DIR", runtime_dirs_.back().c_str(), 1);
        register_server(served, config_);
        return {};
    }

    Mode mode_;
    std::filesystem::path dir_;
    std::filesystem::path config_;
    std::filesystem::path registry_;  // the test's
    std::vector<std::filesystem::path> runtime_dirs_;
};

}  // namespace opc_local
