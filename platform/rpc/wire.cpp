/*
 * Turns values into little-endian bytes and back, and moves finished messages over a stream
 * socket. WireWriter appends to one growing buffer; WireReader walks a byte range from front to
 * back, so reads must come in the order of the writes. The reader's first failure stays in status_
 * and later reads give zero or empty results, which lets a caller check once at the end. VARIANTs
 * recurse through value and array in both classes, with arrays_around limiting the depth.
 * write_frame and read_frame put a four-byte length before the body, so the receiver knows where
 * it ends.
 */
#include "platform/rpc/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/allocation.h"
#include "platform/com/safearray.h"
#include "platform/com/unknown.h"

namespace {

// The fewest bytes one element of an array takes on the wire: what bounds a count.
std::size_t wire_element_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_BOOL:
        case VT_I2:
        case VT_UI2:
        case VT_VARIANT:  // its VARTYPE
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_BSTR:  // its length
            return 4;
        // A type added to the accepted array elements needs its own case unless it takes 8 bytes:
        // the fixed-size loops copy exactly this many bytes per element.
        default:  // VT_I8, VT_UI8, VT_R8, VT_DATE
            return 8;
    }
}

// Goes from the last byte to the first, so each shift makes room for a less significant one: the
// bytes 34 12 give 0x12, then 0x1234. n may be at most 8.
std::uint64_t load_le(const std::uint8_t* b, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i > 0; --i) {
        v = (v << 8) | b[i - 1];
    }
    return v;
}

// Byte i takes bits 8*i to 8*i+7, lowest first: 0x1234 with n = 2 is stored as 34 12. Bits beyond
// n bytes are dropped.
void store_le(std::uint8_t* b, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// ---- WireWriter ------------------------------------------------------------------------------

void WireWriter::put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
}

void WireWriter::u8(std::uint8_t v) {
    buf_.push_back(v);
}

void WireWriter::u16(std::uint16_t v) {
    std::uint8_t b[2];
    store_le(b, v, 2);
    put(b, 2);
}

void WireWriter::u32(std::uint32_t v) {
    std::uint8_t b[4];
    store_le(b, v, 4);
    put(b, 4);
}

void WireWriter::u64(std::uint64_t v) {
    std::uint8_t b[8];
    store_le(b, v, 8);
    put(b, 8);
}

// The bit pattern is sent, not a converted number, so the sign of a zero is kept.
void WireWriter::f32(float v) {
    u32(std::bit_cast<std::uint32_t>(v));
}

void WireWriter::f64(double v) {
    u64(std::bit_cast<std::uint64_t>(v));
}

// The integer fields go little-endian, but Data4 goes as raw bytes in array order;
// WireReader::guid splits it the same way.
void WireWriter::guid(const GUID& g) {
    u32(g.Data1);
    u16(g.Data2);
    u16(g.Data3);
    put(g.Data4.data(), g.Data4.size());
}

void WireWriter::filetime(FILETIME ft) {
    // The cast keeps the low 32 bits, so ticks of 0x100000002 are written as 2 and then 1.
    u32(static_cast<std::uint32_t>(ft.ticks));  // dwLowDateTime
    u32(static_cast<std::uint32_t>(ft.ticks >> 32));
}

// The length counts 16-bit units, not bytes, and no terminator is written: u"ab" becomes 02 00 00
// 00 61 00 62 00. Length 0 is an empty string, distinct from the null marker.
void WireWriter::units(const char16_t* s, std::size_t n) {
    if (n >= kWireNullLength) {
        // Cannot be told apart from the null marker, and far beyond any message anyway.
        overflow_ = true;
        // Nothing is appended, so the message now lacks this field; only overflow_ tells that the
        // buffer is incomplete.
        return;
    }
    u32(static_cast<std::uint32_t>(n));
    const std::size_t at = buf_.size();
    buf_.resize(at + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        store_le(&buf_[at + 2 * i], s[i], 2);
    }
}

void WireWriter::wstring(const char16_t* s) {
    if (s == nullptr) {
        u32(kWireNullLength);
        return;
    }
    units(s, std::char_traits<char16_t>::length(s));
}

// A view has no null form here: one with a null data pointer and size 0 is written as an empty
// string.
void WireWriter::wstring(std::u16string_view s) {
    units(s.data(), s.size());
}

void WireWriter::bstr(BSTR s) {
    if (s == nullptr) {
        u32(kWireNullLength);
        return;
    }
    // Uses the BSTR's stored length rather than a search for a terminator, so zeros inside the
    // string are kept.
    units(s, SysStringLen(s));
}

void WireWriter::bytes(const BYTE* p, DWORD count) {
    u32(count);
    if (count > 0) {
        put(p, count);
    }
}

std::vector<std::uint8_t> WireWriter::take() {
    // The flag is cleared along with the buffer so that the writer can start a new message; an
    // overflow has to be looked at before this call.
    overflow_ = false;
    return std::exchange(buf_, {});
}

HRESULT WireWriter::variant(const VARIANT& v) {
    // value() writes the type before it knows whether the payload can be written, and an array may
    // fail at a late element. Cutting back to this size removes the partial bytes and leaves
    // earlier fields in place.
    const std::size_t before = buf_.size();
    const HRESULT hr = guard_allocation([&] { return value(v, 0); });
    if (FAILED(hr)) {
        buf_.resize(before);  // shrinking does not allocate
    }
    return hr;
}

HRESULT WireWriter::value(const VARIANT& v, int arrays_around) {
    if ((v.vt & VT_ARRAY) != 0) {
        const VARTYPE element_vt = v.vt & VT_TYPEMASK;
        // Bits outside the array flag and the type mask, such as VT_BYREF, are refused: they would
        // change what the payload pointer means.
        if ((v.vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || !vartype_is_array_element(element_vt)) {
            return DISP_E_BADVARTYPE;
        }
        // The outermost VARIANT comes with 0 and each array adds 1 for its elements, so at most
        // kMaxArrayNesting arrays lie inside one another. This also ends the recursion for an
        // array that contains itself.
        if (arrays_around >= kMaxArrayNesting) {
            return CALVEX_E_WIRE_MALFORMED;  // a reader would refuse it
        }
        u16(v.vt);
        return array(element_vt, v.parray, arrays_around + 1);
    }
    if (!vartype_is_supported_scalar(v.vt)) {
        return DISP_E_BADVARTYPE;
    }
    u16(v.vt);
    // Types of equal width share a case because the union members overlay the same bytes: a VT_I4
    // of -1 is written through ulVal as 0xFFFFFFFF, and the reader puts the same bits back.
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_ERROR:
            i32(v.scode);
            break;
        case VT_BOOL:
            u16(static_cast<std::uint16_t>(v.boolVal));  // the bits as they are
            break;
        case VT_I1:
        case VT_UI1:
            u8(v.bVal);
            break;
        case VT_I2:
        case VT_UI2:
            u16(v.uiVal);
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            u32(v.ulVal);
            break;
        case VT_R4:
            f32(v.fltVal);
            break;
        case VT_I8:
        case VT_UI8:
            u64(v.ullVal);
            break;
        case VT_R8:
        case VT_DATE:
            f64(v.dblVal);
            break;
        case VT_BSTR:
            bstr(v.bstrVal);
            break;
        default:
            return DISP_E_BADVARTYPE;  // a supported scalar without a case here
    }
    return S_OK;
}

HRESULT WireWriter::array(VARTYPE element_vt, const SAFEARRAY* psa, int arrays_around) {
    if (psa == nullptr) {
        // A dimension count of 0 stands for a null pointer. An array without elements still writes
        // its dimensions, a count of 0 and its lower bound, so the two stay apart.
        u16(0);  // no array
        return S_OK;
    }
    if (psa->vt != element_vt) {
        return DISP_E_BADVARTYPE;  // the VARIANT's type does not describe its array
    }
    if (psa->cDims != kWireArrayDims) {
        return CALVEX_E_WIRE_UNSUPPORTED;
    }
    const ULONG n = psa->rgsabound[0].cElements;
    u16(psa->cDims);
    u32(n);
    i32(psa->rgsabound[0].lLbound);
    const auto* data = static_cast<const std::uint8_t*>(psa->pvData);
    switch (element_vt) {
        case VT_BSTR:
            for (ULONG i = 0; i < n; ++i) {
                bstr(reinterpret_cast<const BSTR*>(data)[i]);
            }
            return S_OK;
        case VT_VARIANT:
            for (ULONG i = 0; i < n; ++i) {
                // Each element writes its own VARTYPE, so the types may differ within one array.
                // arrays_around already includes this array and is passed on unchanged.
                const HRESULT hr = value(reinterpret_cast<const VARIANT*>(data)[i], arrays_around);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            return S_OK;
        default: {
            // Fixed-size elements: the wire size is the element's size.
            const std::size_t size = wire_element_size(element_vt);
            // The buffer grows once for the whole block and is then filled in place: 3 elements of
            // VT_I4 add 12 bytes.
            const std::size_t at = buf_.size();
            buf_.resize(at + std::size_t{n} * size);
            for (ULONG i = 0; i < n; ++i) {
                std::uint64_t bits = 0;
                std::memcpy(&bits, data + std::size_t{i} * size, size);  // little-endian host
                store_le(&buf_[at + std::size_t{i} * size], bits, size);
            }
            return S_OK;
        }
    }
}

// ---- WireReader ------------------------------------------------------------------------------

void WireReader::fail(HRESULT why) {
    // Keeps the first error, so that failures which merely follow from it cannot hide the cause.
    if (status_ == S_OK) {
        status_ = why;
    }
}

const std::uint8_t* WireReader::take(std::size_t n) {
    static constexpr std::uint8_t kNothing = 0;
    if (!ok()) {
        return nullptr;
    }
    // Comparing with what remains, rather than adding n to pos_, cannot overflow for a huge n. On
    // failure the position does not move.
    if (n > remaining()) {
        fail();
        return nullptr;
    }
    // Callers take null for failure, so a read of 0 bytes from a reader without a buffer needs
    // some other pointer; with n = 0 nothing is read through it.
    const std::uint8_t* at = p_ == nullptr ? &kNothing : p_ + pos_;
    pos_ += n;
    return at;
}

std::uint8_t WireReader::u8() {
    const std::uint8_t* b = take(1);
    return b == nullptr ? 0 : b[0];
}

std::uint16_t WireReader::u16() {
    const std::uint8_t* b = take(2);
    return b == nullptr ? 0 : static_cast<std::uint16_t>(load_le(b, 2));
}

std::uint32_t WireReader::u32() {
    const std::uint8_t* b = take(4);
    return b == nullptr ? 0 : static_cast<std::uint32_t>(load_le(b, 4));
}

std::uint64_t WireReader::u64() {
    const std::uint8_t* b = take(8);
    return b == nullptr ? 0 : load_le(b, 8);
}

float WireReader::f32() {
    return std::bit_cast<float>(u32());
}

double WireReader::f64() {
    return std::bit_cast<double>(u64());
}

GUID WireReader::guid() {
    GUID g;
    g.Data1 = u32();
    g.Data2 = u16();
    g.Data3 = u16();
    const std::uint8_t* b = take(g.Data4.size());
    if (b != nullptr) {
        std::memcpy(g.Data4.data(), b, g.Data4.size());
    }
    // A GUID cut short comes back as all zeros, not as a mix of read and missing fields.
    return ok() ? g : GUID{};
}

FILETIME WireReader::filetime() {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return FILETIME{ok() ? (high << 32) | low : 0};
}

// Checks a count before a caller loops or reserves by it: with 10 bytes left and 4 per element, 2
// passes and 3 fails. A minimum of 0 is taken as 1, which avoids a division by zero.
std::uint32_t WireReader::count(std::size_t min_element_size) {
    const std::uint32_t n = u32();
    const std::size_t size = min_element_size == 0 ? 1 : min_element_size;
    if (n > remaining() / size) {  // n * size > remaining, without overflow
        fail();
    }
    return ok() ? n : 0;
}

// Has three outcomes: true with *n set, false with *is_null set for the null marker, or false with
// a failed status. *n is written only in the first.
bool WireReader::string_length(std::uint32_t* n, bool* is_null) {
    *is_null = false;
    const std::uint32_t length = u32();
    if (!ok()) {
        return false;
    }
    // Has to come before the size check, which would take the marker for a length.
    if (length == kWireNullLength) {
        *is_null = true;
        return false;
    }
    // Two bytes per unit: with 5 bytes left, 5 / 2 = 2, so a length of 3 is refused. Dividing
    // avoids an overflow in 2 * length.
    if (length > remaining() / 2) {
        fail();
        return false;
    }
    *n = length;
    return true;
}

std::u16string WireReader::wstring(bool* is_null) {
    bool null = false;
    std::uint32_t n = 0;
    // A null string, an empty one and a failed read all return an empty string; is_null and ok()
    // tell them apart. Once this returns true, the take() below cannot fail, as the bytes were
    // checked.
    const bool present = string_length(&n, &null);
    if (is_null != nullptr) {
        *is_null = null;
    }
    if (!present) {
        return {};
    }
    const std::uint8_t* b = take(std::size_t{n} * 2);
    std::u16string s(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i) {
        s[i] = static_cast<char16_t>(load_le(b + 2 * std::size_t{i}, 2));
    }
    return s;
}

HRESULT WireReader::task_wstring(char16_t** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    bool null = false;
    std::uint32_t n = 0;
    // A null string leaves here too: status_ is then still S_OK and *out stays null, so success
    // does not promise a string.
    if (!string_length(&n, &null)) {
        return status_;
    }
    // One unit more than the wire carries, for the terminator. The caller owns the block and frees
    // it with CoTaskMemFree.
    auto* s = static_cast<char16_t*>(CoTaskMemAlloc((std::size_t{n} + 1) * sizeof(char16_t)));
    if (s == nullptr) {
        fail(E_OUTOFMEMORY);
        return status_;
    }
    const std::uint8_t* b = take(std::size_t{n} * 2);  // there: string_length checked
    for (std::uint32_t i = 0; i < n; ++i) {
        s[i] = static_cast<char16_t>(load_le(b + 2 * std::size_t{i}, 2));
    }
    s[n] = u'\0';
    *out = s;
    return S_OK;
}

HRESULT WireReader::bstr(BSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    bool null = false;
    std::uint32_t n = 0;
    // As in task_wstring, the null marker gives S_OK with a null *out.
    if (!string_length(&n, &null)) {
        return status_;
    }
    // The explicit length keeps zeros inside the string. The caller owns the result and frees it
    // with SysFreeString.
    BSTR s = SysAllocStringLen(nullptr, n);
    if (s == nullptr) {
        fail(E_OUTOFMEMORY);
        return status_;
    }
    const std::uint8_t* b = take(std::size_t{n} * 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        s[i] = static_cast<char16_t>(load_le(b + 2 * std::size_t{i}, 2));
    }
    *out = s;
    return S_OK;
}

std::vector<BYTE> WireReader::bytes() {
    const std::uint32_t n = u32();
    // take() compares n with what remains before anything is allocated. An empty block and a
    // failure both give an empty vector; ok() tells which it was.
    const std::uint8_t* b = take(n);
    if (b == nullptr) {
        return {};
    }
    return std::vector<BYTE>(b, b + n);
}

HRESULT WireReader::variant(VARIANT* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Overwrites *out without freeing what it held, so a caller with a live value has to clear it
    // first.
    VariantInit(out);
    return value(out, 0);
}

// *out is VT_EMPTY here and stays so unless the whole value was read.
HRESULT WireReader::value(VARIANT* out, int arrays_around) {
    const VARTYPE vt = u16();
    if (!ok()) {
        return status_;
    }
    if ((vt & VT_ARRAY) != 0) {
        const VARTYPE element_vt = vt & VT_TYPEMASK;
        // The writer's rules, applied to input: the depth test keeps a message of arrays within
        // arrays from driving the recursion deeper than kMaxArrayNesting.
        if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || !vartype_is_array_element(element_vt) ||
            arrays_around >= kMaxArrayNesting) {
            fail();
            return status_;
        }
        SAFEARRAY* psa = nullptr;
        if (FAILED(array(element_vt, &psa, arrays_around + 1))) {
            return status_;
        }
        // psa may be null here, for an array type sent without an array. From now on *out owns it.
        out->parray = psa;
        out->vt = vt;
        return S_OK;
    }
    if (!vartype_is_supported_scalar(vt)) {
        fail();
        return status_;
    }
    VARIANT v;
    v.vt = vt;
    // Clears the full 8 bytes, so a narrow type leaves no undefined bytes beside its value when v
    // is copied to *out.
    v.ullVal = 0;
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_ERROR:
            v.scode = i32();
            break;
        case VT_BOOL:
            v.boolVal = static_cast<VARIANT_BOOL>(u16());
            break;
        case VT_I1:
        case VT_UI1:
            v.bVal = u8();
            break;
        case VT_I2:
        case VT_UI2:
            v.uiVal = u16();
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            v.ulVal = u32();
            break;
        case VT_R4:
            v.fltVal = f32();
            break;
        case VT_I8:
        case VT_UI8:
            v.ullVal = u64();
            break;
        case VT_R8:
        case VT_DATE:
            v.dblVal = f64();
            break;
        case VT_BSTR:
            (void)bstr(&v.bstrVal);  // the status is checked below
            break;
        default:
            fail();
            break;
    }
    if (!ok()) {
        return status_;  // nothing was allocated: a BSTR is made only when it was read whole
    }
    *out = v;
    return S_OK;
}

HRESULT WireReader::array(VARTYPE element_vt, SAFEARRAY** out, int arrays_around) {
    *out = nullptr;
    const std::uint16_t dims = u16();
    if (!ok()) {
        return status_;
    }
    if (dims == 0) {
        return S_OK;  // a VARIANT of array type without an array
    }
    if (dims != kWireArrayDims) {
        fail(CALVEX_E_WIRE_UNSUPPORTED);
        return status_;
    }
    const std::uint32_t n = u32();
    const std::int32_t lbound = i32();
    if (!ok()) {
        return status_;
    }
    // The last index must be a LONG too; and the elements must fit in what remains.
    if ((n > 0 && std::int64_t{lbound} + n - 1 > std::numeric_limits<LONG>::max()) ||
        n > remaining() / wire_element_size(element_vt)) {
        // A lower bound of 2147483647 allows one element, but with two the last index would be
        // 2147483648. The sum is made in 64 bits and so cannot wrap.
        fail();
        return status_;
    }
    // SafeArrayCreateVector zero-fills the elements, so when reading stops halfway the holder
    // finds null BSTRs or VT_EMPTY VARIANTs past that point and can free the array as usual.
    SafeArray holder = SafeArray::attach(SafeArrayCreateVector(element_vt, lbound, n));
    if (!holder) {
        fail(E_OUTOFMEMORY);
        return status_;
    }
    if (FAILED(elements(holder.get(), arrays_around))) {
        return status_;  // the holder frees what was read so far
    }
    *out = holder.detach();
    return S_OK;
}

HRESULT WireReader::elements(SAFEARRAY* psa, int arrays_around) {
    const ULONG n = psa->rgsabound[0].cElements;
    auto* data = static_cast<std::uint8_t*>(psa->pvData);
    switch (psa->vt) {
        case VT_BSTR:
            // array() counted only the minimum per element, 4 bytes for a BSTR and 2 for a
            // VARIANT, so the input can still run out midway. Testing ok() ends the loop there.
            for (ULONG i = 0; i < n && ok(); ++i) {
                (void)bstr(&reinterpret_cast<BSTR*>(data)[i]);  // the status is answered below
            }
            return status_;
        case VT_VARIANT:
            for (ULONG i = 0; i < n && ok(); ++i) {
                (void)value(&reinterpret_cast<VARIANT*>(data)[i], arrays_around);
            }
            return status_;
        default: {
            const std::size_t size = wire_element_size(psa->vt);
            // For these types the wire size is exact, so the whole block is taken in one step
            // after the check in array().
            const std::uint8_t* b = take(std::size_t{n} * size);
            if (b == nullptr) {
                return status_;
            }
            for (ULONG i = 0; i < n; ++i) {
                const std::uint64_t bits = load_le(b + std::size_t{i} * size, size);
                std::memcpy(data + std::size_t{i} * size, &bits, size);  // little-endian host
            }
            return S_OK;
        }
    }
}

// ---- Frames ----------------------------------------------------------------------------------

namespace {

static_assert(std::endian::native == std::endian::little,
              "array elements are copied as the host stores them");

// A peer that has gone shows as either error, depending on the call and the moment; both become
// one code, so callers need not tell them apart.
HRESULT socket_error(int error) {
    return error == EPIPE || error == ECONNRESET ? CALVEX_E_WIRE_DISCONNECTED : E_FAIL;
}

// Reads exactly n bytes. *got counts what arrived; S_FALSE when the stream ended first.
HRESULT receive_all(int fd, std::uint8_t* p, std::size_t n, std::size_t* got) {
    *got = 0;
    while (*got < n) {
        // A stream may deliver less than asked for: if the first call brings 4 of 10 bytes, the
        // next asks for 6 at p + 4.
        const ssize_t r = ::recv(fd, p + *got, n - *got, 0);
        // The loop condition keeps the requested length above 0, so a result of 0 means the end of
        // the stream.
        if (r == 0) {
            return S_FALSE;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return socket_error(errno);
        }
        *got += static_cast<std::size_t>(r);
    }
    return S_OK;
}

}  // namespace

// An error can come after part of the frame has gone out. The receiver would then take the bytes
// of a further frame for the rest of this one, so the socket cannot carry more frames.
HRESULT write_frame(int fd, const void* body, std::size_t n) {
    if (n > kMaxMessageBytes) {
        return CALVEX_E_WIRE_TOO_LARGE;
    }
    if (body == nullptr && n > 0) {
        return E_POINTER;
    }
    std::uint8_t header[4];
    store_le(header, n, 4);
    const std::size_t total = sizeof header + n;
    std::size_t sent = 0;
    while (sent < total) {
        iovec parts[2];
        int count = 0;
        // Header and body go out together as long as header bytes are left. With n = 10 the total
        // is 14; if the first call sends 6, done is 2 and the next sends 8 bytes from body + 2.
        if (sent < sizeof header) {
            parts[count++] = {header + sent, sizeof header - sent};
            if (n > 0) {
                parts[count++] = {const_cast<void*>(body), n};
            }
        } else {
            const std::size_t done = sent - sizeof header;
            parts[count++] = {static_cast<std::uint8_t*>(const_cast<void*>(body)) + done, n - done};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL: a peer that left gives EPIPE here rather than SIGPIPE to the process.
        const ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return socket_error(errno);
        }
        sent += static_cast<std::size_t>(r);
    }
    return S_OK;
}

HRESULT read_frame(int fd, std::vector<std::uint8_t>* body) {
    if (body == nullptr) {
        return E_POINTER;
    }
    body->clear();
    std::uint8_t header[4];
    std::size_t got = 0;
    HRESULT hr = receive_all(fd, header, sizeof header, &got);
    // S_FALSE is a success code, so FAILED() would let it pass; it is tested first.
    if (hr == S_FALSE) {
        // An end before the first header byte falls between frames and is an orderly close; after
        // 2 of the 4 bytes it cuts a frame short.
        return got == 0 ? CALVEX_E_WIRE_END_OF_STREAM : CALVEX_E_WIRE_TRUNCATED;
    }
    if (FAILED(hr)) {
        return hr;
    }
    const std::uint64_t n = load_le(header, 4);
    // The body stays unread in the socket, so a further read_frame on it would take body bytes for
    // a header.
    if (n > kMaxMessageBytes) {
        return CALVEX_E_WIRE_TOO_LARGE;
    }
    hr = guard_allocation([&] { body->resize(static_cast<std::size_t>(n)); });
    if (FAILED(hr)) {
        return hr;
    }
    hr = receive_all(fd, body->data(), body->size(), &got);
    // Compares with S_OK to catch the short stream as well. The body was already sized to n, so it
    // is cleared lest its unfilled tail pass for data.
    if (hr != S_OK) {
        body->clear();
        return hr == S_FALSE ? CALVEX_E_WIRE_TRUNCATED : hr;
    }
    return S_OK;
}
