// Helpers for the frame tests: frames written out by hand with an independently computed sum
// check, a scripted line that hands out bytes one read at a time, and a private trace directory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "driver/frames.h"
#include "platform/sync/clock.h"
#include "platform/trace/trace.h"
#include "tests/support/oracles.h"

namespace frame_test {

// The sum check and the whole frame, from the shared oracle.
using test_support::framed;
inline std::string sum_of(std::string_view text) {
    return test_support::sum_text(text);
}

inline std::string text_of(const ByteBuffer& b) {
    return std::string(b.text());
}

// A serial line played from a script: each read delivers the next byte; after the last byte
// every read times out (0 bytes), or fails when `fail_at_end` is set. With a `clock`, every read
// first moves it on by `first_read_ms` (the first read) or `ms_per_read` (the others): a line
// that takes its time.
class ScriptedLine final : public IByteSource {
  public:
    explicit ScriptedLine(std::string bytes, std::u16string name = u"COM1:")
        : bytes_(std::move(bytes)), name_(std::move(name)) {}

    HRESULT read(BYTE* buffer, DWORD count, DWORD* read) override {
        if (clock != nullptr) {
            clock->advance(reads_ == 0 ? first_read_ms : ms_per_read);
        }
        ++reads_;
        *read = 0;
        if (pos_ >= bytes_.size()) {
            return fail_at_end ? E_FAIL : S_OK;
        }
        DWORD n = 0;
        while (n < count && pos_ < bytes_.size()) {
            buffer[n++] = static_cast<BYTE>(bytes_[pos_++]);
        }
        *read = n;
        return S_OK;
    }
    std::u16string_view device_name() const override { return name_; }

    std::size_t consumed() const { return pos_; }
    int reads() const { return reads_; }
    bool fail_at_end = false;
    ManualClock* clock = nullptr;
    DWORD first_read_ms = 0;
    DWORD ms_per_read = 0;

  private:
    std::string bytes_;
    std::u16string name_;
    std::size_t pos_ = 0;
    int reads_ = 0;
};

// Points the trace library at a fresh directory for the life of the object and reads back the
// messages (without their time stamps).
class TraceCapture {
  public:
    explicit TraceCapture(std::string tag) {
        for (char& c : tag) {
            c = c == '/' ? '_' : c;
        }
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-frames-" + std::to_string(::getpid()) + "-" + tag);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
    }
    ~TraceCapture() {
        ::unsetenv("CALVEX_TRACE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> messages() const {
        return test_support::trace_messages(trace_file_path());
    }
    void clear() {
        std::error_code ec;
        std::filesystem::remove(trace_file_path(), ec);
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace frame_test
