/*
 * Turns one byte string into a block and a scripted line, runs the reply receiver and the decoders
 * on them, and compares every answer with a second reading of the same characters. The first four
 * bytes choose the block and the rest is played as the line. An accepted reply is located again in
 * the consumed bytes and checked for station, length, sum check and payload. Its data, if it
 * carries any, and then the whole raw line go through the decoders, so malformed text reaches them
 * even when the receiver refuses it.
 */
#include "frames_fuzz_check.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "driver/areas.h"
#include "driver/frames.h"
#include "tests/support/oracles.h"

namespace {

// A line that hands out the scripted bytes and then times out.
class FuzzLine final : public IByteSource {
  public:
    // Keeps only a view, so the fuzz input must outlive the line.
    explicit FuzzLine(std::string_view bytes) : bytes_(bytes) {}
    HRESULT read(BYTE* buffer, DWORD count, DWORD* read) override {
        DWORD n = 0;
        while (n < count && pos_ < bytes_.size()) {
            buffer[n++] = static_cast<BYTE>(bytes_[pos_++]);
        }
        *read = n;
        // Running out of bytes is a timeout (S_OK with 0 bytes), not a failure, so this line gives
        // the receiver no device error to report.
        return S_OK;
    }
    std::u16string_view device_name() const override { return u"FUZZ:"; }
    std::size_t consumed() const { return pos_; }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// The oracle for a field: blanks around 1 to `width` hexadecimal digits, nothing else.
bool oracle_field(std::string_view f, unsigned* value) {
    // Trims blanks at both ends only: "1A  " reads as 0x1A, while "1 A" fails in the digit loop.
    // `*value` is written only on success.
    std::size_t b = 0;
    std::size_t e = f.size();
    while (b < e && f[b] == ' ') {
        ++b;
    }
    while (e > b && f[e - 1] == ' ') {
        --e;
    }
    if (b == e) {
        return false;
    }
    unsigned v = 0;
    for (std::size_t i = b; i < e; ++i) {
        const char c = f[i];
        const bool digit = (c >= '0' && c <= '9');
        const bool upper = (c >= 'A' && c <= 'F');
        const bool lower = (c >= 'a' && c <= 'f');
        if (!digit && !upper && !lower) {
            return false;
        }
        v = v * 16 + static_cast<unsigned>(digit ? c - '0' : upper ? c - 'A' + 10 : c - 'a' + 10);
    }
    *value = v;
    return true;
}

// Lower-case digits do not match. `expected` must be below 256, because its upper part indexes the
// 16 digits directly.
bool is_upper_hex_pair(std::string_view two, unsigned expected) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return two.size() == 2 && two[0] == kDigits[expected >> 4] && two[1] == kDigits[expected & 15];
}

// The oracle's own view of the areas and of the reply length, independent of the driver's.
bool oracle_bit_addressed(DWORD area) {
    return area == 0 || area == 1 || area == 2 || area == 11 || area == 13 || area == 15 ||
           area == 17 || area == 19;
}
bool oracle_status(DWORD area) {
    return area == 3 || area == 4;
}
// Length in characters. Areas 3 to 6 carry four digits of value and two of status per register.
// Bit areas come as whole 16-bit words: first 15 with count 2 gives (15 + 2 + 15) / 16 = 2 words,
// so 8 characters. An unknown area gives 0.
std::size_t oracle_length(const BlockAddress& block) {
    const std::size_t k = block.count;
    if (block.area >= 3 && block.area <= 6) {
        return 6 * k;
    }
    if (oracle_bit_addressed(block.area)) {
        return 4 * ((block.first % 16 + k + 15) / 16);
    }
    return block.area <= 21 ? 4 * k : 0;
}

// Decodes every register or bit of the block from `data`; every value handed out must be what
// the oracle reads from the same characters.
bool check_decoders(const BlockAddress& block, std::string_view data, bool* decoded) {
    const auto bytes = as_bytes(data);
    const std::size_t k = block.count;
    const bool length_ok = data.size() == oracle_length(block);
    if (block.area <= 21 && !oracle_bit_addressed(block.area) && !oracle_status(block.area)) {
        std::vector<WORD> all(k, 0);
        // The whole block is decoded once here and then register by register below, so that the
        // two ways can be compared.
        const HRESULT hr = decode_words(block, bytes, block.first, all);
        if (SUCCEEDED(hr) && !length_ok) {
            return false;
        }
        for (std::size_t i = 0; i < k; ++i) {
            // A marker value: a refused decode must leave the caller's variable as it was.
            WORD v = 0xA5A5;
            const HRESULT one =
                decode_words(block, bytes, static_cast<WORD>(block.first + i), std::span(&v, 1));
            unsigned want = 0;
            // `length_ok` has to come first, because substr throws when the position lies past the
            // end of a short text.
            const bool readable = length_ok && oracle_field(data.substr(4 * i, 4), &want);
            // Checked both ways: refusing a readable field is as wrong as accepting an unreadable
            // one.
            if (SUCCEEDED(one) != readable) {
                return false;
            }
            if (SUCCEEDED(one)) {
                *decoded = true;
                if (v != want || (SUCCEEDED(hr) && all[i] != v)) {
                    return false;
                }
            } else if (v != 0xA5A5) {
                return false;
            }
        }
        return true;
    }
    if (oracle_bit_addressed(block.area) || oracle_status(block.area)) {
        for (std::size_t i = 0; i < k; ++i) {
            bool v = false;
            const HRESULT one =
                decode_bits(block, bytes, static_cast<WORD>(block.first + i), std::span(&v, 1));
            unsigned field = 0;
            bool readable = false;
            bool want = false;
            if (length_ok && oracle_status(block.area)) {
                // The status fields follow all the values: with 3 registers, the status of the
                // second one is at 4 * 3 + 2 * 1 = 14.
                readable = oracle_field(data.substr(4 * k + 2 * i, 2), &field);
                want = field != 0;
            } else if (length_ok) {
                // Bits count from the start of the word that holds `first`. For first 37 and i 12,
                // o is 5 + 12 = 17: bit 1 of the second field, counted from the lowest.
                const std::size_t o = i + block.first % 16;
                readable = oracle_field(data.substr(4 * (o / 16), 4), &field);
                want = ((field >> (o % 16)) & 1u) != 0;
            }
            if (SUCCEEDED(one) != readable) {
                return false;
            }
            if (SUCCEEDED(one)) {
                *decoded = true;
                if (v != want) {
                    return false;
                }
            }
        }
        return true;
    }
    // Only areas above 21 get here, and both decoders must refuse them whatever the text is.
    std::array<WORD, 1> w{};
    std::array<bool, 1> b{};
    return FAILED(decode_words(block, bytes, block.first, w)) &&
           FAILED(decode_bits(block, bytes, block.first, b));
}

}  // namespace

bool check_frames_input(const std::uint8_t* data, std::size_t size, FramesFuzzOutcome* outcome) {
    FramesFuzzOutcome local;
    FramesFuzzOutcome& out = outcome != nullptr ? *outcome : local;
    // Too short to describe a block: counts as passed, and `outcome` is left untouched.
    if (size < 4) {
        return true;
    }
    BlockAddress block;
    // Yields areas 0 to 23, so the unknown areas 22 and 23 are tried as well.
    block.area = data[0] % 24;
    block.first = static_cast<WORD>(data[1] | (data[2] << 8));
    block.count = static_cast<WORD>(data[3] % 40 + 1);
    const std::string_view line(reinterpret_cast<const char*>(data) + 4, size - 4);

    FuzzLine port(line);
    ByteBuffer reply;
    // Both results start at values that a good reply must not leave behind, so a receiver that
    // forgets to set them is noticed.
    DWORD system_error = 99;
    ReplyStatus status = ReplyStatus::kOutOfMemory;
    const HRESULT hr = receive_reply(port, ReplyExpectation{1}, reply, &system_error, &status);
    if (system_error != 0) {
        return false;
    }
    const std::string_view got = reply.text();
    if (FAILED(hr)) {
        // A refused reply must hand out no text and must not claim a success status.
        if (!got.empty() || status == ReplyStatus::kData || status == ReplyStatus::kStatus) {
            return false;
        }
    } else {
        out.reply_accepted = true;
        // The accepted frame runs to the last byte read, from the first "(" after the carriage
        // return that ended whatever came before it (replies of other stations are skipped).
        const std::string_view read = line.substr(0, port.consumed());
        if (read.empty()) {
            return false;
        }
        // The last byte is left out of the search, since it is the frame's own carriage return and
        // would hide the one before it.
        const std::size_t before = read.substr(0, read.size() - 1).rfind('\r');
        const std::size_t start = read.find('(', before == std::string_view::npos ? 0 : before + 1);
        if (start == std::string_view::npos || start > kMaxReplyLeadIn) {
            return false;
        }
        const std::string_view frame = read.substr(start);
        const std::size_t n = frame.size();
        // The receiver was told to expect station 1, so a frame from another station must not be
        // accepted.
        if (n >= 4 && frame.substr(2, 2) != "01") {
            return false;
        }
        if (n < kMinReplyLength || n > kMaxReplyLength || frame.back() != '\r' ||
            frame.substr(0, n - 1).find('\r') != std::string_view::npos) {
            return false;
        }
        // The frame ends in two sum digits, ")" and a carriage return, so the sum covers
        // everything before the last four characters, "&" included.
        if (!is_upper_hex_pair(frame.substr(n - 4, 2),
                               test_support::byte_sum(frame.substr(0, n - 4)))) {
            return false;
        }
        const std::string_view command = frame.substr(4, 2);
        if (status == ReplyStatus::kData) {
            // Data replies hand out only the payload: 6 characters of head and 5 of tail are cut
            // off, so a 15-character frame leaves 4.
            if (command != "DR" || got != frame.substr(6, n - 11)) {
                return false;
            }
        } else if (status == ReplyStatus::kStatus) {
            if (command != "ST" || got != frame) {
                return false;
            }
        } else {
            return false;
        }
    }

    bool decoded = false;
    if (status == ReplyStatus::kData && !check_decoders(block, got, &decoded)) {
        return false;
    }
    // `decoded` is only ever set, never cleared, so it tells whether either of the two passes
    // produced a value.
    if (!check_decoders(block, line, &decoded)) {
        return false;
    }
    out.value_decoded = decoded;
    return true;
}
