// Helpers for the serial port tests: a pseudo-terminal pair whose slave side the port opens and
// whose master side plays the PLC, and a private directory for the trace file and the registry.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "platform/trace/trace.h"
#include "tests/support/oracles.h"

namespace serial_test {

// A pseudo-terminal pair made with posix_openpt. The master stays open for the object's life.
class Pty {
  public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "ptsname_r failed";
            return;
        }
        slave_path_ = name;
    }
    ~Pty() { close_master(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return slave_path_; }
    std::u16string name() const { return utf8_to_utf16(slave_path_); }

    void close_master() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Sends bytes as the PLC would.
    void send(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    // Receives what the port wrote until `count` bytes are in or `limit_ms` passed.
    std::string receive(std::size_t count, int limit_ms = 5000) const {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // The line settings of the slave side as the master sees them.
    termios line() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return t;
    }

  private:
    int master_ = -1;
    std::string slave_path_;
};

// A directory of its own for the test's trace file and registry file (CALVEX_TRACE_DIR and
// CALVEX_REGISTRY point into it while the object lives).
class TempDir {
  public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tag = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : tag) {
            c = (c == '/' ? '_' : c);
        }
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-serial-" + std::to_string(::getpid()) + "-" + tag);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    }
    ~TempDir() {
        ::unsetenv("CALVEX_TRACE_DIR");
        ::unsetenv("CALVEX_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

    // The trace messages written so far, without their time stamps.
    std::vector<std::string> trace() const {
        return test_support::trace_messages(trace_file_path());
    }

    void write_file(const std::string& name, std::string_view text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

  private:
    std::filesystem::path dir_;
};

// Milliseconds a call took, on the real clock.
template <class Fn>
long long elapsed_ms(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace serial_test
