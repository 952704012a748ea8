// The simulator's end of the serial line: a new pseudo-terminal or an existing serial device, in
// raw mode at the given line setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plcsim {

struct LineSettings {
    unsigned baud = 9600;
    int data_bits = 8;
    char parity = 'N';  // N none, O odd, E even, M mark, S space
    int stop_bits = 1;

    // Bits of one character on the line: start bit, data bits, parity bit, stop bits.
    int bits_per_char() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
    std::int64_t char_time_ns() const {
        return static_cast<std::int64_t>(bits_per_char()) * 1'000'000'000 / baud;
    }
};

// Whether the system has a line speed of exactly this many baud.
bool baud_supported(unsigned baud);
// Parses a character format such as "8N1" or "7E2" into settings (baud unchanged).
bool parse_char_format(std::string_view text, LineSettings& settings);

class Line {
  public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Creates a new pseudo-terminal; path() is then the name of its terminal side, the one the
    // master opens. On failure returns false and sets error().
    bool open_pty(const LineSettings& settings);
    // Opens an existing serial device.
    bool open_device(const std::string& path, const LineSettings& settings);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    bool fail(const std::string& what);

    int fd_ = -1;
    // On a pseudo-terminal we hold its terminal side open ourselves: otherwise the master side
    // reports a hang-up each time the peer closes it, and the peer's settings would be lost.
    int keep_fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace plcsim
