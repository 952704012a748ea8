#include "driver/frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/allocation.h"
#include "driver/areas.h"
#include "driver/port_trace.h"
#include "platform/sync/clock.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr BYTE kCarriageReturn = 0x0D;
// Every value field is "," and four digits.
constexpr std::size_t kFieldStride = 5;

// A frame under construction: a fixed scratch area that refuses to grow past its limit.
class FrameScratch {
  public:
    explicit FrameScratch(std::size_t limit) : limit_(limit) {}

    void put(std::string_view text) {
        if (overflow_ || text.size() > limit_ - length_) {
            overflow_ = true;
            return;
        }
        std::memcpy(bytes_.data() + length_, text.data(), text.size());
        length_ += text.size();
    }

    // Appends the output of one snprintf (the designators and numbers are short).
    template <class... Args>
    void format(const char* fmt, Args... args) {
        char text[48];
        const int n = std::snprintf(text, sizeof text, fmt, args...);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
            overflow_ = true;
            return;
        }
        put(std::string_view(text, static_cast<std::size_t>(n)));
    }

    // "&", the sum check over everything so far, ")" and CR.
    void finish() {
        put("&");
        if (overflow_) {
            return;
        }
        const auto sum = sum_check(std::span<const BYTE>(bytes_.data(), length_));
        put(std::string_view(sum.data(), sum.size()));
        put(")\r");
    }

    bool overflow() const { return overflow_; }
    std::size_t length() const { return length_; }
    std::span<const BYTE> bytes() const { return {bytes_.data(), length_}; }

  private:
    std::array<BYTE, kMaxFrameLength> bytes_{};
    std::size_t length_ = 0;
    std::size_t limit_;
    bool overflow_ = false;
};

// "(", "A", the station and the command.
void put_header(FrameScratch& s, const StationAddress& station, const char* command) {
    s.format("(A%02u%s", static_cast<unsigned>(station.number), command);
}

// Copies a finished scratch frame into a buffer of exactly its size.
CALVEX_NODISCARD HRESULT hand_over(const FrameScratch& s, ByteBuffer* frame) {
    if (s.overflow()) {
        return E_INVALIDARG;
    }
    ByteBuffer out;
    const HRESULT hr = out.assign(s.bytes());
    if (FAILED(hr)) {
        return hr;
    }
    *frame = std::move(out);
    return S_OK;
}

bool is_blank(char c) {
    return c == ' ';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string_view field_at(std::span<const BYTE> data, std::size_t pos, std::size_t width) {
    return {reinterpret_cast<const char*>(data.data()) + pos, width};
}

// Writes field_of(j) (four characters) into the value field of each value j, then refreshes
// the sum check. Checks everything before touching the frame, so a refused call changes nothing.
template <class FieldOf>
CALVEX_NODISCARD HRESULT put_fields(ByteBuffer& frame, std::size_t data_offset,
                                    const BlockAddress& block, WORD first, std::size_t count,
                                    FieldOf field_of) {
    if (count == 0) {
        return E_INVALIDARG;
    }
    std::size_t index = 0;
    if (block.count == 1) {
        // A single-value block takes the value whatever address the caller passed.
        count = 1;
    } else {
        index = static_cast<WORD>(first - block.first);
        if (index >= block.count || count > block.count - index) {
            return E_FAIL;
        }
    }
    // The fields must lie before "&" and the sum check, the last 5 bytes of the frame.
    const std::size_t size = frame.size();
    if (size < 5 || data_offset > size - 5) {
        return E_FAIL;
    }
    const std::size_t last_end = data_offset + kFieldStride * (index + count - 1) + 4;
    if (last_end > size - 5) {
        return E_FAIL;
    }

    std::array<BYTE, kMaxFrameLength> scratch{};
    if (size > scratch.size()) {
        return E_FAIL;
    }
    std::memcpy(scratch.data(), frame.data(), size);
    for (std::size_t j = 0; j < count; ++j) {
        const std::array<char, 4> digits = field_of(j);
        std::memcpy(scratch.data() + data_offset + kFieldStride * (index + j), digits.data(), 4);
    }
    const auto sum = sum_check(std::span<const BYTE>(scratch.data(), size - 4));
    scratch[size - 4] = static_cast<BYTE>(sum[0]);
    scratch[size - 3] = static_cast<BYTE>(sum[1]);
    return frame.overwrite(0, std::span<const BYTE>(scratch.data(), size));
}

std::array<char, 4> hex4(WORD value) {
    return {kHexDigits[(value >> 12) & 0xF], kHexDigits[(value >> 8) & 0xF],
            kHexDigits[(value >> 4) & 0xF], kHexDigits[value & 0xF]};
}

// A field of the reply for a trace message as "%.Ns" prints it: up to N characters, ending at a
// NUL. Control characters would break the trace file's one-line messages and become "?".
std::string trace_field(const BYTE* p, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < width && p[i] != 0; ++i) {
        const BYTE b = p[i];
        out += (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
    }
    return out;
}

// Reads one byte: kData when one arrived, else how the read failed.
ReplyStatus read_byte(IByteSource& port, BYTE* b) {
    DWORD got = 0;
    const HRESULT hr = port.read(b, 1, &got);
    if (FAILED(hr)) {
        return ReplyStatus::kReadFailed;
    }
    return got == 0 ? ReplyStatus::kTimedOut : ReplyStatus::kData;
}

// Checks that registers (or bits) first .. first + n - 1 lie inside the block; gives the index
// of the first one.
bool index_in_block(const BlockAddress& block, WORD first, std::size_t n, std::size_t* index) {
    const std::size_t i = static_cast<WORD>(first - block.first);
    if (n == 0 || i >= block.count || n > block.count - i) {
        return false;
    }
    *index = i;
    return true;
}

}  // namespace

std::array<char, 2> sum_check(std::span<const BYTE> bytes) {
    unsigned sum = 0;
    for (const BYTE b : bytes) {
        sum += b;
    }
    return {kHexDigits[(sum >> 4) & 0xF], kHexDigits[sum & 0xF]};
}

DWORD request_word_count(const BlockAddress& block) {
    if (!is_area_code(block.area)) {
        return 0;
    }
    if (is_bit_addressed_area(block.area)) {
        return (static_cast<DWORD>(block.first % 16) + block.count + 15) / 16;
    }
    return block.count;
}

std::size_t expected_reply_data_length(const BlockAddress& block) {
    const std::size_t k = request_word_count(block);
    return (is_timer_counter_area(block.area) ? 6 : 4) * k;
}

HRESULT build_read_request(const BlockAddress& block, const StationAddress& station,
                           ByteBuffer* frame) {
    if (frame == nullptr) {
        return E_POINTER;
    }
    AreaTexts texts;
    if (FAILED(area_texts(block.area, station.plc_type, &texts))) {
        return E_FAIL;
    }
    if (block.count == 0) {
        return E_INVALIDARG;
    }
    FrameScratch s(kMaxReadRequestLength);
    put_header(s, station, "DR");
    const int number = is_bit_addressed_area(block.area) ? block.first / 16 : block.first;
    s.format(texts.read, number, static_cast<int>(request_word_count(block)));
    s.finish();
    return hand_over(s, frame);
}

HRESULT build_write_frame(const BlockAddress& block, const StationAddress& station,
                          ByteBuffer* frame, std::size_t* data_offset) {
    if (frame == nullptr || data_offset == nullptr) {
        return E_POINTER;
    }
    AreaTexts texts;
    if (FAILED(area_texts(block.area, station.plc_type, &texts))) {
        return E_FAIL;
    }
    if (block.count == 0) {
        return E_INVALIDARG;
    }
    FrameScratch s(kMaxFrameLength);
    put_header(s, station, "DW");
    if (is_bit_addressed_area(block.area)) {
        const BitAddress at = bit_address(block.first);
        s.format(texts.write, static_cast<int>(at.word), static_cast<unsigned>(at.bit));
    } else {
        s.format(texts.write, static_cast<int>(block.first));
    }
    s.format(",%d", static_cast<int>(block.count));
    const std::size_t offset = s.length() + 1;
    for (WORD i = 0; i < block.count; ++i) {
        s.put(",0000");
    }
    if (block.area == kAreaTValue || block.area == kAreaCValue) {
        for (WORD i = 0; i < block.count; ++i) {
            s.put(",00");
        }
    }
    s.finish();
    const HRESULT hr = hand_over(s, frame);
    if (SUCCEEDED(hr)) {
        *data_offset = offset;
    }
    return hr;
}

HRESULT put_words(ByteBuffer& frame, std::size_t data_offset, const BlockAddress& block, WORD first,
                  std::span<const WORD> values) {
    return put_fields(frame, data_offset, block, first, values.size(),
                      [&](std::size_t j) { return hex4(values[j]); });
}

HRESULT put_bits(ByteBuffer& frame, std::size_t data_offset, const BlockAddress& block, WORD first,
                 std::span<const bool> flags) {
    return put_fields(frame, data_offset, block, first, flags.size(), [&](std::size_t j) {
        return flags[j] ? std::array<char, 4>{'0', '0', '0', '1'}
                        : std::array<char, 4>{'0', '0', '0', '0'};
    });
}

const char* reply_status_text(ReplyStatus status) {
    switch (status) {
        case ReplyStatus::kData:
            return "data";
        case ReplyStatus::kStatus:
            return "status";
        case ReplyStatus::kReadFailed:
            return "read failed";
        case ReplyStatus::kTimedOut:
            return "timed out";
        case ReplyStatus::kNoStart:
            return "reply start missing";
        case ReplyStatus::kTooLong:
            return "reply too long";
        case ReplyStatus::kTooShort:
            return "reply too short";
        case ReplyStatus::kTooSlow:
            return "reply too slow";
        case ReplyStatus::kSumCheckError:
            return "sum check error";
        case ReplyStatus::kPlcError:
            return "PLC error";
        case ReplyStatus::kOutOfMemory:
            return "out of memory";
    }
    return "unknown";
}

DWORD reply_time_limit_ms(DWORD read_timeout_ms, double character_seconds) {
    constexpr double kCharacters = 2.0 * (kMaxReplyLeadIn + kMaxReplyLength);
    const double wire_ms = std::ceil(kCharacters * std::max(character_seconds, 0.0) * 1000.0);
    const double total = static_cast<double>(read_timeout_ms) + wire_ms;
    constexpr double kMost = static_cast<double>(kNoReplyTimeLimit - 1);
    return total >= kMost ? kNoReplyTimeLimit - 1 : static_cast<DWORD>(total);
}

HRESULT receive_reply(IByteSource& port, const ReplyExpectation& expected, ByteBuffer& reply,
                      DWORD* system_error, ReplyStatus* status) {
    ReplyStatus ignored = ReplyStatus::kData;
    ReplyStatus& st = status != nullptr ? *status : ignored;
    if (system_error != nullptr) {
        *system_error = 0;
    }
    reply.clear();

    // The station digits as the request carried them, and where the command field follows.
    char station[4] = {};
    std::snprintf(station, sizeof station, "%02u", static_cast<unsigned>(expected.station));
    const std::size_t station_width = std::strlen(station);
    const std::size_t command_at = 2 + station_width;
    const std::size_t min_length = kMinReplyLength + station_width - 2;

    Clock& clock = current_clock();
    const std::uint64_t started = clock.tick_ms();
    // Reads one byte unless the time limit has passed.
    auto next_byte = [&](BYTE* b) {
        if (expected.time_limit_ms != kNoReplyTimeLimit &&
            clock.tick_ms() - started >= expected.time_limit_ms) {
            trace_port_message(port.device_name(), "reply too slow");
            return ReplyStatus::kTooSlow;
        }
        return read_byte(port, b);
    };

    std::array<BYTE, kMaxReplyLength> frame{};
    std::size_t n = 0;
    BYTE b = 0;
    // Bytes skipped so far: noise, an echo of the request, replies of other stations or requests.
    std::size_t skipped = 0;
    for (;;) {
        // Everything before "(" is noise or an echo; a line that never stops talking without one
        // is given up after kMaxReplyLeadIn bytes instead of holding the port for ever.
        for (;;) {
            st = next_byte(&b);
            if (st != ReplyStatus::kData) {
                return E_FAIL;
            }
            if (b == '(') {
                break;
            }
            if (skipped >= kMaxReplyLeadIn) {
                st = ReplyStatus::kNoStart;
                trace_port_message(port.device_name(), "reply start missing");
                return E_FAIL;
            }
            ++skipped;
        }
        n = 0;
        frame[n++] = b;
        while (b != kCarriageReturn) {
            if (n == frame.size()) {
                st = ReplyStatus::kTooLong;
                trace_port_message(port.device_name(), "reply too long");
                return E_FAIL;
            }
            st = next_byte(&b);
            if (st != ReplyStatus::kData) {
                return E_FAIL;
            }
            frame[n++] = b;
        }
        if (n < min_length) {
            st = ReplyStatus::kTooShort;
            trace_port_message(port.device_name(), "reply too short");
            return E_FAIL;
        }

        const auto sum = sum_check(std::span<const BYTE>(frame.data(), n - 4));
        if (frame[n - 4] != static_cast<BYTE>(sum[0]) ||
            frame[n - 3] != static_cast<BYTE>(sum[1])) {
            st = ReplyStatus::kSumCheckError;
            trace_port_message(port.device_name(), "sum check error");
            return E_FAIL;
        }
        // A late reply to an earlier request of another station is not this station's answer;
        // station 10 must not take the reply of station 105, whose first digits are the same.
        if (std::memcmp(frame.data() + 2, station, station_width) == 0 &&
            !(frame[command_at] >= '0' && frame[command_at] <= '9')) {
            // A read's data is no acknowledgement of a write, nor a write's status the data of a
            // read: such a reply answers an earlier request of this station that came late.
            const bool data = frame[command_at] == 'D' && frame[command_at + 1] == 'R';
            const bool status_reply = frame[command_at] == 'S' && frame[command_at + 1] == 'T';
            if (!(expected.reply == ExpectedReply::kData && status_reply) &&
                !(expected.reply == ExpectedReply::kStatus && data)) {
                break;
            }
            trace_port_message(port.device_name(), "reply to other request");
        } else {
            trace_port_message(port.device_name(), "reply from other station");
        }
        if (n > kMaxReplyLeadIn - skipped) {
            st = ReplyStatus::kNoStart;
            trace_port_message(port.device_name(), "reply start missing");
            return E_FAIL;
        }
        skipped += n;
    }

    HRESULT hr = S_OK;
    const BYTE* command = frame.data() + command_at;
    const std::size_t data_at = command_at + 2;
    if (command[0] == 'D' && command[1] == 'R') {
        st = ReplyStatus::kData;
        hr = reply.append(std::span<const BYTE>(frame.data() + data_at, n - 5 - data_at));
    } else if (command[0] == 'S' && command[1] == 'T') {
        st = ReplyStatus::kStatus;
        hr = reply.append(std::span<const BYTE>(frame.data(), n));
    } else {
        st = ReplyStatus::kPlcError;
        // The message is dropped when it cannot be built; the receive fails all the same.
        (void)try_allocation([&] {
            const std::string what = "PLC Error: " + trace_field(command, 2) +
                                     " error code: " + trace_field(frame.data() + data_at, 4);
            trace_port_message(port.device_name(), what);
        });
        return E_FAIL;
    }
    if (FAILED(hr)) {
        st = ReplyStatus::kOutOfMemory;
        reply.clear();
        return hr;
    }
    return S_OK;
}

bool parse_hex_field(std::string_view field, WORD* value) {
    while (!field.empty() && is_blank(field.front())) {
        field.remove_prefix(1);
    }
    while (!field.empty() && is_blank(field.back())) {
        field.remove_suffix(1);
    }
    if (field.empty() || field.size() > 4) {
        return false;
    }
    unsigned v = 0;
    for (const char c : field) {
        const int d = hex_value(c);
        if (d < 0) {
            return false;
        }
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (value != nullptr) {
        *value = static_cast<WORD>(v);
    }
    return true;
}

HRESULT decode_words(const BlockAddress& block, std::span<const BYTE> data, WORD first,
                     std::span<WORD> values) {
    std::size_t index = 0;
    if (!is_word_area(block.area) || !index_in_block(block, first, values.size(), &index)) {
        return E_INVALIDARG;
    }
    if (data.size() != expected_reply_data_length(block)) {
        return HRESULT_INVALID_DATA;
    }
    // Every field is checked before any value is handed out.
    for (std::size_t j = 0; j < values.size(); ++j) {
        if (!parse_hex_field(field_at(data, 4 * (index + j), 4), nullptr)) {
            return HRESULT_INVALID_DATA;
        }
    }
    for (std::size_t j = 0; j < values.size(); ++j) {
        parse_hex_field(field_at(data, 4 * (index + j), 4), &values[j]);
    }
    return S_OK;
}

HRESULT decode_bits(const BlockAddress& block, std::span<const BYTE> data, WORD first,
                    std::span<bool> values) {
    std::size_t index = 0;
    if (!is_bit_area(block.area) || !index_in_block(block, first, values.size(), &index)) {
        return E_INVALIDARG;
    }
    if (data.size() != expected_reply_data_length(block)) {
        return HRESULT_INVALID_DATA;
    }
    const std::size_t k = block.count;
    // Where the field of value j starts, its width, and for words the bit within it.
    auto locate = [&](std::size_t j, std::size_t* pos, std::size_t* width, unsigned* bit) {
        if (is_status_area(block.area)) {
            *pos = 4 * k + 2 * (index + j);
            *width = 2;
            *bit = 0;
        } else {
            const std::size_t o = index + j + block.first % 16;
            *pos = 4 * (o / 16);
            *width = 4;
            *bit = static_cast<unsigned>(o % 16);
        }
    };
    for (std::size_t j = 0; j < values.size(); ++j) {
        std::size_t pos = 0;
        std::size_t width = 0;
        unsigned bit = 0;
        locate(j, &pos, &width, &bit);
        if (pos + width > data.size() || !parse_hex_field(field_at(data, pos, width), nullptr)) {
            return HRESULT_INVALID_DATA;
        }
    }
    for (std::size_t j = 0; j < values.size(); ++j) {
        std::size_t pos = 0;
        std::size_t width = 0;
        unsigned bit = 0;
        locate(j, &pos, &width, &bit);
        WORD field = 0;
        parse_hex_field(field_at(data, pos, width), &field);
        values[j] = is_status_area(block.area) ? field != 0 : ((field >> bit) & 1u) != 0;
    }
    return S_OK;
}
