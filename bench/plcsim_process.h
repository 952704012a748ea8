// calvex-plcsim as a child process for the line benchmarks, and the typical station they poll.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/strings.h"
#include "config/nodes.h"
#include "config/records.h"
#include "driver/blocks.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child
// inherits this process's environment.
extern char** environ;

namespace bench_support {

// calvex-plcsim with its control channel on pipes.
class Simulator {
  public:
    // Starts the child and waits for its first output line, which becomes path(). A failed start
    // shows as an empty path(), so callers test that before anything else.
    explicit Simulator(long baud) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on stdin
        // and stdout stay open. Without it the child would hold a write end of its own stdin and
        // never see end of file when the destructor closes to_.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = CALVEX_PLCSIM_EXE;
        std::string baud_option = "--baud";
        std::string baud_text = std::to_string(baud);
        char* argv[] = {exe.data(), baud_option.data(), baud_text.data(), nullptr};
        // posix_spawn returns an error number and may leave pid_ unspecified on failure, so it is
        // reset for the destructor's test.
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only its own ends. With its copy of out[1] closed, the child's exit
        // reads as end of file in line() instead of running into the timeout.
        to_ = in[1];
        from_ = out[0];
        path_ = line();
    }
    // Closing to_ first gives the child end of file on stdin, its signal to exit; waitpid then
    // blocks without a time limit until it does. from_ stays open until then, so late output still
    // has a reader.
    ~Simulator() {
        ::close(to_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(from_);
    }
    const std::string& path() const { return path_; }
    // Sends one command and takes the next output line as its answer, so calls must not overlap. A
    // failed or partial write returns an empty string.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            return {};
        }
        return line();
    }

  private:
    // Reads a byte at a time so that nothing past the newline is consumed and no buffer is needed
    // between calls. The 10-second limit applies to each byte, not to the line; on timeout, error
    // or end of file the text gathered so far is returned.
    std::string line() {
        std::string l;
        char c = 0;
        while (true) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(from_, &c, 1) != 1 || c == '\n') {
                return l;
            }
            l += c;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string path_;
};

// One device on one port at `baud`, reading a typical station: 100 D registers, 256 X bits and
// 10 timers, six frames a cycle. The port tree is cleared when the object goes.
class TypicalStation {
  public:
    TypicalStation(const std::string& path, long baud) {
        PortRecord pr;
        pr.Name = u"Port";
        pr.FileName = utf8_to_utf16(path);
        pr.BaudRate = baud;
        pr.ByteSize = 8;
        pr.RtsControl = 1;
        DeviceRecord dr;
        dr.Name = u"Device";
        dr.StationNumber = 1;
        dr.PlcType = 2;
        dr.ReadTimeout = 2000;
        dr.WriteTimeout = 2000;
        port = make_com<PortNode>(u"Port");
        device = make_com<DeviceNode>(u"Device");
        // The chain stops at the first failure and leaves planned false, so callers must check
        // planned before running the plan. Both records are applied before the device joins the
        // port and its ranges are added.
        const bool built = SUCCEEDED(port->apply(pr, ConfigContext{})) &&
                           SUCCEEDED(device->apply(dr, ConfigContext{})) &&
                           SUCCEEDED(port->add_child(device)) &&
                           SUCCEEDED(sets.add(device, kAreaD, 0, 100)) &&
                           SUCCEEDED(sets.add(device, kAreaX, 0, 256)) &&
                           SUCCEEDED(sets.add(device, kAreaTValue, 0, 10));
        planned = built && SUCCEEDED(plan.build(sets, OperationKind::Read));
    }
    ~TypicalStation() { port->clear(); }
    // A copy would share the same port node, and the first of the two to be destroyed would clear
    // it under the other.
    TypicalStation(const TypicalStation&) = delete;
    TypicalStation& operator=(const TypicalStation&) = delete;

    ComPtr<PortNode> port;
    ComPtr<DeviceNode> device;
    AddressSets sets;
    BlockPlan plan;
    bool planned = false;
};

}  // namespace bench_support
