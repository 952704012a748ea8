// The frame log: one line per frame received or sent, so that tests and engineers can see the
// exact bytes on the line.
//   <seconds> <rx|tx> <station> <bytes>[ <note>]
// seconds: since the simulator started (monotonic clock, microseconds), taken when the last
// byte of the frame was received or sent; station: two digits, or "--" when a frame names none;
// bytes: printable ASCII as it is, CR as \r, every other byte (space and backslash included) as
// \xHH, so the field never holds a space.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace plcsim {

std::string escape_bytes(std::string_view bytes);
std::string format_log_line(std::int64_t elapsed_ns, std::string_view direction, int station,
                            std::string_view bytes, std::string_view note);

class FrameLog {
  public:
    FrameLog() = default;
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // Opens (truncates) the log file; false with errno set on failure.
    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }
    // Writes a comment line ("# ...").
    void comment(std::string_view text);
    void write(std::int64_t elapsed_ns, std::string_view direction, int station,
               std::string_view bytes, std::string_view note);

  private:
    std::FILE* file_ = nullptr;
};

}  // namespace plcsim
