// The output of a child process read a line at a time from its pipe, with a time limit per
// line. Owns the pipe's reading end and closes it when the pipe ends or the reader goes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace test_support {

class LineReader {
  public:
    LineReader() = default;
    ~LineReader() { close(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads from fd from now on (taken over).
    void reset(int fd) {
        close();
        buffered_.clear();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // True once the pipe has ended (or was never given): no further line can come.
    bool ended() const { return fd_ < 0; }

    // The next line without its newline, or "" when none comes within `limit`.
    std::string line(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return l;
            }
            if (fd_ < 0 || std::chrono::steady_clock::now() >= end) {
                return {};
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                close();
            } else {
                buffered_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

  private:
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace test_support
