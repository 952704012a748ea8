// Frames of the PLCs' ASCII computer-link protocol: building read requests and write frames,
// placing write values into a prepared frame, receiving and classifying a reply, and decoding
// the data of a read reply.
//
// Request: "(" "A" station(%02u) command("DR"/"DW") body "&" sum(2 hex digits) ")" CR.
// Reply:   "(" "A" station command data-or-error-code "&" sum ")" CR.
// The sum check is the low 8 bits of the byte sum from "(" through "&", as two uppercase
// hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "common/hresult.h"
#include "common/types.h"
#include "driver/byte_buffer.h"

// Longest request frame (write frames; read requests are far shorter, at most 128 bytes).
inline constexpr std::size_t kMaxFrameLength = 256;
inline constexpr std::size_t kMaxReadRequestLength = 128;
// A reply is at most 512 bytes from "(" through its carriage return, so its data always fits
// the 512 bytes a block result reserves for it. The longest reply to a block within the driver's
// block limits (32 T or C registers) is 203 bytes; 512 leaves room for 64 word registers (267)
// or 83 T or C registers (509).
inline constexpr std::size_t kMaxReplyLength = 512;
// At most this many bytes (line noise, an echo of the request) are skipped while waiting for a
// reply's "(", so that a line that keeps talking cannot hold the port for ever.
inline constexpr std::size_t kMaxReplyLeadIn = 512;
// The shortest well-formed reply: "(A01DR&xx)" and CR (one more for a three-digit station).
inline constexpr std::size_t kMinReplyLength = 11;

// The registers or bits one frame covers. `first` and `count` are register numbers for word
// areas and the T and C status areas, bit numbers for the bit-addressed areas.
struct BlockAddress {
    DWORD area = 0;
    WORD first = 0;
    WORD count = 0;
};

// The device fields a frame depends on.
struct StationAddress {
    BYTE number = 0;    // StationNumber, sent as "%02u"
    WORD plc_type = 0;  // PlcType: selects the texts of areas 13 and 14
};

// Two uppercase hexadecimal digits of the low 8 bits of the sum of `bytes`.
std::array<char, 2> sum_check(std::span<const BYTE> bytes);

// Registers (or, for bit-addressed areas, whole words) that the read request of `block` asks
// for: bit-addressed areas (first mod 16 + count + 15) div 16, all others count. 0 for an area
// code above 21.
DWORD request_word_count(const BlockAddress& block);

// Number of data characters a read reply to `block` must carry: 6 per register for the T and C
// areas 3 to 6 (a value and a status), 4 per register or word for all others. 0 for an area code
// above 21.
std::size_t expected_reply_data_length(const BlockAddress& block);

// Builds the "DR" request for `block` into *frame (sized exactly to the frame), e.g.
// "(A01DRD0100,02&19)\r". E_FAIL for an area code above 21, E_INVALIDARG for a count of 0,
// E_OUTOFMEMORY when the buffer cannot be allocated; *frame is left untouched on failure.
CALVEX_NODISCARD HRESULT build_read_request(const BlockAddress& block,
                                            const StationAddress& station, ByteBuffer* frame);

// Builds the "DW" frame for `block` with every value field "0000" (areas 5 and 6 also get ",00"
// per register) and returns in *data_offset the position of the first digit of the first value
// field. E_FAIL for an area code above 21, E_INVALIDARG for a count of 0 or a frame longer than
// kMaxFrameLength, E_OUTOFMEMORY; *frame and *data_offset are left untouched on failure.
CALVEX_NODISCARD HRESULT build_write_frame(const BlockAddress& block, const StationAddress& station,
                                           ByteBuffer* frame, std::size_t* data_offset);

// Writes values into a frame made by build_write_frame and refreshes its sum check. Value j goes
// to the field of register (or bit) first + j; each register as "%04X", each bit as "0001" (set)
// or "0000". A block of exactly one register or bit takes values[0] whatever `first` is. E_FAIL,
// with the frame unchanged, when the fields would fall outside the block or the frame;
// E_INVALIDARG for no values.
CALVEX_NODISCARD HRESULT put_words(ByteBuffer& frame, std::size_t data_offset,
                                   const BlockAddress& block, WORD first,
                                   std::span<const WORD> values);
CALVEX_NODISCARD HRESULT put_bits(ByteBuffer& frame, std::size_t data_offset,
                                  const BlockAddress& block, WORD first,
                                  std::span<const bool> flags);

// Where a reply comes from: the serial port, seen by the receiver.
class IByteSource {
  public:
    // Reads up to `count` bytes into `buffer`; *read gets how many arrived, 0 when the read
    // time-out expired first. A failed read answers a failure code.
    CALVEX_NODISCARD virtual HRESULT read(BYTE* buffer, DWORD count, DWORD* read) = 0;
    // The device name the line was opened with, for trace messages. Valid until the next call.
    virtual std::u16string_view device_name() const = 0;

  protected:
    ~IByteSource() = default;
};

inline constexpr DWORD kNoReplyTimeLimit = 0xFFFFFFFF;

// The command field a reply should carry: "DR" for a read, "ST" for a write; kAny takes either.
enum class ExpectedReply { kAny, kData, kStatus };

// What the receiver waits for.
struct ReplyExpectation {
    // The station the request addressed. A reply carries it at the request's width ("%02u",
    // three digits above 99); a complete reply of another station (a late answer to an earlier
    // request) is skipped like noise before "(" and the receive goes on waiting.
    BYTE station = 0;
    // The longest the whole receive may take, in ticks of current_clock(); kNoReplyTimeLimit
    // leaves only the port's read time-outs. See reply_time_limit_ms.
    DWORD time_limit_ms = kNoReplyTimeLimit;
    // The kind of reply the request asks for. A reply of this station of the other kind (a
    // read's "DR" while a write waits for its "ST", or the other way round) answers an earlier
    // request that came late; it is skipped like another station's reply.
    ExpectedReply reply = ExpectedReply::kAny;
};

// The time limit of one receive: `read_timeout_ms` for the reply to begin, plus twice the wire
// time of the most a receive takes in (kMaxReplyLeadIn bytes before "(" and a reply of
// kMaxReplyLength), `character_seconds` per character. Without the limit each byte would restart
// the read time-out and a line that drips bytes could hold the port for about 1,025 read
// time-outs. Rounded up; at most kNoReplyTimeLimit - 1.
DWORD reply_time_limit_ms(DWORD read_timeout_ms, double character_seconds);

// How a receive ended.
enum class ReplyStatus {
    kData,           // "DR": the reply buffer holds the data part
    kStatus,         // "ST": the reply buffer holds the whole frame
    kReadFailed,     // the port's read failed
    kTimedOut,       // no byte within the port's read time-out
    kNoStart,        // more than kMaxReplyLeadIn bytes arrived without a "("
    kTooLong,        // no carriage return within kMaxReplyLength bytes
    kTooShort,       // a carriage return before kMinReplyLength bytes
    kTooSlow,        // the reply did not end within the expectation's time limit
    kSumCheckError,  // the sum check digits do not match
    kPlcError,       // a correct frame whose command field is neither "DR" nor "ST"
    kOutOfMemory,    // the reply buffer could not be filled
};
// "data", "status", "read failed", ... for tools and test messages.
const char* reply_status_text(ReplyStatus status);

// Receives one reply from `port`: skips everything before "(", stores up to and including the
// carriage return, checks length and sum check, skips a reply of another station than
// `expected.station` ("%s reply from other station") or of the other kind than `expected.reply`
// ("%s reply to other request") and waits for the next, and classifies the command field, which
// follows the station digits. S_OK for a "DR" reply (reply = its data) or
// an "ST" reply (reply = the whole frame); E_FAIL for every line failure, with a trace message
// for a sum check error ("%s sum check error"), a PLC error ("%s PLC Error: %.2s error code:
// %.4s"), a reply without start ("%s reply start missing", also when skipped replies of other
// stations fill the lead-in), a reply too long ("%s reply too long") or too short ("%s reply
// too short"), or a receive that outlasts expected.time_limit_ms ("%s reply too slow"; checked
// before each read, so it ends at most one read time-out of the port after the limit);
// E_OUTOFMEMORY when the reply buffer cannot grow. *system_error is always 0: a line failure is
// no system error. `status`, when given, says how the receive ended. The reply buffer is empty
// on failure.
CALVEX_NODISCARD HRESULT receive_reply(IByteSource& port, const ReplyExpectation& expected,
                                       ByteBuffer& reply, DWORD* system_error,
                                       ReplyStatus* status = nullptr);

// A hexadecimal reply field: blanks before and after are tolerated, at least one and at most
// four digits (either case) in between, nothing else. false for anything that is not such a
// number, so that garbage never passes as a value.
bool parse_hex_field(std::string_view field, WORD* value);

// Decodes registers first .. first + values.size() - 1 of a word area (5 to 10, 12, 14, 16, 18,
// 20, 21) from the data of a "DR" reply to `block`. HRESULT_INVALID_DATA, with `values`
// untouched, when the data does not have the expected length or a field is not a hexadecimal
// number; E_INVALIDARG when the area is not a word area or the registers are not all inside the
// block.
CALVEX_NODISCARD HRESULT decode_words(const BlockAddress& block, std::span<const BYTE> data,
                                      WORD first, std::span<WORD> values);

// Decodes bits first .. first + values.size() - 1 of a bit area from the data of a "DR" reply to
// `block`: for the T and C status areas 3 and 4 the status field of each register (set when not
// 0); for the bit-addressed areas bit o mod 16 of reply word o div 16, where o counts from bit 0
// of the block's first word (bit 0 the least significant). Failures as for decode_words.
CALVEX_NODISCARD HRESULT decode_bits(const BlockAddress& block, std::span<const BYTE> data,
                                     WORD first, std::span<bool> values);
