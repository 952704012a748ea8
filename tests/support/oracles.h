// The test oracles several test programs share: the sum check of a frame and the trace file as
// messages. Written out the long way on purpose and independent of driver/ and tools/, so that a
// test never checks the code under test against itself.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The byte sum of `text` mod 256: the sum check of a frame whose text up to and including '&'
// is `text`.
inline unsigned byte_sum(std::string_view text) {
    unsigned sum = 0;
    for (const char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    return sum % 256;
}

// The sum check as a frame carries it: two upper-case hexadecimal digits.
inline std::string sum_text(std::string_view text) {
    char out[3];
    std::snprintf(out, sizeof out, "%02X", byte_sum(text));
    return out;
}

// "<head>&" completed with its sum check, ")" and CR.
inline std::string framed(std::string_view head_without_amp) {
    std::string f(head_without_amp);
    f += '&';
    f += sum_text(f);
    f += ")\r";
    return f;
}

// The messages of a trace file, each without the time stamp that opens its line; none when the
// file does not exist.
inline std::vector<std::string> trace_messages(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

}  // namespace test_support
