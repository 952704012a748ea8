// The local server's message codec: the bytes a call and its answer travel in between a client
// process and the server, and the frames that carry them over a Unix stream socket.
//
// Everything is little endian. A writer appends to a byte vector; a reader walks a buffer it
// does not own and never trusts a count: it allocates only for data that is there. The format
// is described in docs/LOCAL_SERVER.md ("Message format").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

// The largest message body a frame carries; a longer one is neither sent nor received.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
// Arrays inside arrays: an element of a VT_ARRAY|VT_VARIANT may itself hold an array, with at
// most this many arrays on the path from the outer value to the innermost one.
inline constexpr int kMaxArrayNesting = 8;
// Dimensions a SAFEARRAY has on the wire. The field allows more, but the platform's arrays are
// vectors, so a reader refuses any other count (CALVEX_E_WIRE_UNSUPPORTED).
inline constexpr std::uint16_t kWireArrayDims = 1;

// The null marker that takes the place of a string's length.
inline constexpr std::uint32_t kWireNullLength = 0xFFFFFFFF;

// Results of the codec and of the framing.
// A message (or a body to send) longer than kMaxMessageBytes.
inline constexpr HRESULT CALVEX_E_WIRE_TOO_LARGE = make_hresult(0xC0040501);
// The peer ended the stream in order, between two frames.
inline constexpr HRESULT CALVEX_E_WIRE_END_OF_STREAM = make_hresult(0xC0040502);
// The stream ended inside a frame (in its length or its body).
inline constexpr HRESULT CALVEX_E_WIRE_TRUNCATED = make_hresult(0xC0040503);
// The connection was broken (reset by the peer, or written after the peer left).
inline constexpr HRESULT CALVEX_E_WIRE_DISCONNECTED = make_hresult(0xC0040504);
// A message that runs past its end or holds a value that cannot be (an unknown VARTYPE, a
// count beyond what remains, arrays nested too deep).
inline constexpr HRESULT CALVEX_E_WIRE_MALFORMED = make_hresult(0xC0040505);
// A well-formed value this platform cannot hold (an array of more than one dimension).
inline constexpr HRESULT CALVEX_E_WIRE_UNSUPPORTED = make_hresult(0xC0040506);

// Appends values to a message body. Primitives cannot fail (a container that runs out of memory
// throws std::bad_alloc, as the standard containers do); variant() answers an HRESULT.
class WireWriter {
  public:
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    // The bit pattern: NaN payloads and -0.0 are kept.
    void f32(float v);
    void f64(double v);
    void guid(const GUID& g);
    void filetime(FILETIME ft);
    // A zero-terminated string; nullptr is written as the null string.
    void wstring(const char16_t* s);
    // A string that is not null (it may hold zeros).
    void wstring(std::u16string_view s);
    // A BSTR with its SysStringLen characters, zeros included; a null BSTR stays null.
    void bstr(BSTR s);
    // count bytes; p may be nullptr only when count is 0.
    void bytes(const BYTE* p, DWORD count);

    // A VARIANT of a type the server carries (see vartype.h): S_OK. DISP_E_BADVARTYPE for any
    // other type (VT_BYREF, VT_UNKNOWN, VT_DISPATCH, VT_CY, VT_DECIMAL, unknown codes, also
    // inside an array), CALVEX_E_WIRE_UNSUPPORTED for an array that is not a vector,
    // CALVEX_E_WIRE_MALFORMED for arrays nested deeper than kMaxArrayNesting, E_OUTOFMEMORY.
    // On failure the writer holds what it held before the call.
    CALVEX_NODISCARD HRESULT variant(const VARIANT& v);

    const std::vector<std::uint8_t>& data() const { return buf_; }
    std::size_t size() const { return buf_.size(); }
    // True once the content is longer than kMaxMessageBytes, or a string was too long for its
    // length field (it was then left out): the content cannot be sent.
    bool too_large() const { return overflow_ || buf_.size() > kMaxMessageBytes; }
    // Hands the content over and starts empty again.
    std::vector<std::uint8_t> take();

  private:
    void put(const void* p, std::size_t n);
    void units(const char16_t* s, std::size_t n);
    HRESULT value(const VARIANT& v, int arrays_around);
    HRESULT array(VARTYPE element_vt, const SAFEARRAY* psa, int arrays_around);

    std::vector<std::uint8_t> buf_;
    bool overflow_ = false;  // a length that does not fit its field was asked for
};

// Reads values from a message body it does not own (the buffer must outlive the reader).
//
// Failure is sticky: once a read runs past the end or meets a malformed value, ok() is false,
// status() tells why, and every later read answers a zero value (0, an empty or null string, a
// null BSTR, VT_EMPTY) without looking at the data. A count is trusted only as far as the
// bytes that remain can hold it, so what a reader allocates is bounded by the message's size.
class WireReader {
  public:
    WireReader(const void* data, std::size_t size)
        : p_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    explicit WireReader(const std::vector<std::uint8_t>& body)
        : WireReader(body.data(), body.size()) {}

    bool ok() const { return status_ == S_OK; }
    // S_OK, or the first failure: CALVEX_E_WIRE_MALFORMED (past the end, a bad value),
    // CALVEX_E_WIRE_UNSUPPORTED, E_OUTOFMEMORY.
    HRESULT status() const { return status_; }
    // True when every byte was read and nothing failed: a message with bytes left over is
    // malformed too, which the caller decides by asking this.
    bool at_end() const { return ok() && pos_ == size_; }
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return size_ - pos_; }
    // Marks the message malformed (a caller that finds a value it cannot accept).
    void fail(HRESULT why = CALVEX_E_WIRE_MALFORMED);

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    GUID guid();
    FILETIME filetime();
    // A u32 count of elements that take at least min_element_size bytes each (0 counts as 1):
    // fails (and answers 0) when they cannot fit in what remains.
    std::uint32_t count(std::size_t min_element_size);

    // A string; *is_null (when given) tells the null string from the empty one.
    std::u16string wstring(bool* is_null = nullptr);
    // A string in task memory, zero-terminated, for an [out] parameter: the caller frees it
    // with CoTaskMemFree. *out is nullptr for the null string and on failure.
    CALVEX_NODISCARD HRESULT task_wstring(char16_t** out);
    // A BSTR the caller frees (SysFreeString); *out is nullptr for a null BSTR and on failure.
    CALVEX_NODISCARD HRESULT bstr(BSTR* out);
    // A byte block (a block has no null form: its length is a plain count).
    std::vector<BYTE> bytes();

    // A VARIANT into *out, which is treated as uninitialised storage (its old value is not
    // freed). On failure *out is VT_EMPTY and nothing is left allocated. Answers status().
    CALVEX_NODISCARD HRESULT variant(VARIANT* out);

  private:
    // Consumes n bytes and answers where they start, or nullptr (and fails) when they are not
    // there.
    const std::uint8_t* take(std::size_t n);
    // A string's length in code units, after the null marker check; false when null or failed.
    bool string_length(std::uint32_t* n, bool* is_null);
    HRESULT value(VARIANT* out, int arrays_around);
    HRESULT array(VARTYPE element_vt, SAFEARRAY** out, int arrays_around);
    HRESULT elements(SAFEARRAY* psa, int arrays_around);

    const std::uint8_t* p_;
    std::size_t size_;
    std::size_t pos_ = 0;
    HRESULT status_ = S_OK;
};

// Frames over a connected, blocking stream socket: a u32 little-endian body length, then the
// body.
//
// Writes the frame whole, through partial writes and EINTR, without raising SIGPIPE. S_OK;
// CALVEX_E_WIRE_TOO_LARGE (n above kMaxMessageBytes, nothing written); E_POINTER (body nullptr
// with n > 0); CALVEX_E_WIRE_DISCONNECTED (the peer has gone: EPIPE, ECONNRESET); E_FAIL for
// any other error of the socket. A frame cut by an error may have been sent in part: the
// connection is then unusable.
CALVEX_NODISCARD HRESULT write_frame(int fd, const void* body, std::size_t n);
// Reads one frame's body into *body. S_OK; CALVEX_E_WIRE_END_OF_STREAM (the peer ended the
// stream before the first byte of a frame: also what a reader sees after another thread's
// shutdown(fd, SHUT_RDWR)); CALVEX_E_WIRE_TRUNCATED (the stream ended inside the frame);
// CALVEX_E_WIRE_TOO_LARGE (the length is above kMaxMessageBytes: refused before anything is
// allocated, the body is left unread and the stream cannot be resynchronised);
// CALVEX_E_WIRE_DISCONNECTED (ECONNRESET); E_POINTER; E_OUTOFMEMORY; E_FAIL for any other
// error. *body is empty on every failure.
CALVEX_NODISCARD HRESULT read_frame(int fd, std::vector<std::uint8_t>* body);
