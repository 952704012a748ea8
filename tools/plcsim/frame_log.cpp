/*
 * Formats frames as log lines and appends them to a stdio file. The two free functions only build
 * strings, so they can be used without a log, while FrameLog owns the file and closes it on
 * destruction. With no file open, comment and write do nothing, so callers need not ask whether
 * logging is on.
 */
#include "tools/plcsim/frame_log.h"

namespace plcsim {

std::string escape_bytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and break the table index
        // below; as unsigned, 0xE9 gives \xE9.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c > 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string format_log_line(std::int64_t elapsed_ns, std::string_view direction, int station,
                            std::string_view bytes, std::string_view note) {
    char head[64];
    const auto us = elapsed_ns / 1000;
    char st[16] = "--";
    if (station >= 0) {
        std::snprintf(st, sizeof st, "%02d", station);
    }
    // The fraction is padded to six digits: 1234056789 ns is 1234056 us and prints as "1.234056",
    // the rest being cut off.
    std::snprintf(head, sizeof head, "%lld.%06lld ", static_cast<long long>(us / 1'000'000),
                  static_cast<long long>(us % 1'000'000));
    std::string line = head;
    line += direction;
    line += ' ';
    line += st;
    line += ' ';
    line += escape_bytes(bytes);
    if (!note.empty()) {
        line += ' ';
        line += note;
    }
    return line;
}

FrameLog::~FrameLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool FrameLog::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void FrameLog::comment(std::string_view text) {
    if (file_ != nullptr) {
        // The precision passes the length because a string_view need not end in a NUL.
        std::fprintf(file_, "# %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(file_);
    }
}

void FrameLog::write(std::int64_t elapsed_ns, std::string_view direction, int station,
                     std::string_view bytes, std::string_view note) {
    if (file_ != nullptr) {
        const auto line = format_log_line(elapsed_ns, direction, station, bytes, note);
        std::fprintf(file_, "%s\n", line.c_str());
        // Tests read the log while the simulator runs.
        std::fflush(file_);
    }
}

}  // namespace plcsim
