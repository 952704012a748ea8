// The local server's message codec: the input is a message body read as a sequence of values,
// each announced by one byte of the input (its low three bits pick the kind). Every value read
// whole is written again and must give back exactly the bytes it was read from; every VARIANT
// must also read back equal from that writing. A failed VARIANT read must leave VT_EMPTY, and
// a failure must name its cause. ASan's leak check covers what a failed read leaves behind.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/rpc/wire.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The bytes [start, end) of the input must be what the writer made.
void check_same(const std::uint8_t* data, std::size_t start, std::size_t end, const WireWriter& w) {
    check(w.size() == end - start && std::memcmp(w.data().data(), data + start, w.size()) == 0);
}

void variant(WireReader& r, const std::uint8_t* data) {
    const std::size_t start = r.offset();
    VARIANT v;
    const HRESULT hr = r.variant(&v);
    if (FAILED(hr)) {
        check(v.vt == VT_EMPTY && hr == r.status());
        return;
    }
    WireWriter w;
    check(w.variant(v) == S_OK);
    check_same(data, start, r.offset(), w);
    WireReader again(w.data());
    VARIANT back;
    check(again.variant(&back) == S_OK && again.at_end() && variant_equal(v, back));
    check(VariantClear(&v) == S_OK && VariantClear(&back) == S_OK);
}

void strings(WireReader& r, const std::uint8_t* data, std::uint8_t how) {
    const std::size_t start = r.offset();
    WireWriter w;
    switch (how % 3) {
        case 0: {
            bool is_null = false;
            const std::u16string s = r.wstring(&is_null);
            if (!r.ok()) {
                return;
            }
            if (is_null) {
                w.wstring(static_cast<const char16_t*>(nullptr));
            } else {
                w.wstring(std::u16string_view(s));
            }
            break;
        }
        case 1: {
            char16_t* s = nullptr;
            if (FAILED(r.task_wstring(&s))) {
                check(s == nullptr);
                return;
            }
            // Zeros inside the text are kept, so the units are compared with the input's.
            const std::size_t units = (r.offset() - start - 4) / 2;
            if (s == nullptr) {
                w.wstring(static_cast<const char16_t*>(nullptr));
            } else {
                check(s[units] == u'\0');
                w.wstring(std::u16string_view(s, units));
            }
            CoTaskMemFree(s);
            break;
        }
        default: {
            BSTR s = nullptr;
            if (FAILED(r.bstr(&s))) {
                check(s == nullptr);
                return;
            }
            w.bstr(s);
            SysFreeString(s);
            break;
        }
    }
    check_same(data, start, r.offset(), w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WireReader r(data, size);
    while (r.ok() && !r.at_end()) {
        const std::uint8_t op = r.u8();
        const std::size_t start = r.offset();
        WireWriter w;
        switch (op & 7) {
            case 0:
            case 1:
                variant(r, data);
                continue;
            case 2:
                strings(r, data, static_cast<std::uint8_t>(op >> 3));
                continue;
            case 3: {
                // A count of elements of 1 to 32 bytes, which must fit in what remains.
                const std::size_t element = (op >> 3) + 1;
                const std::uint32_t n = r.count(element);
                check(!r.ok() || std::uint64_t{n} * element <= r.remaining());
                w.u32(n);
                break;
            }
            case 4: {
                const std::vector<BYTE> b = r.bytes();
                w.bytes(b.data(), static_cast<DWORD>(b.size()));
                break;
            }
            case 5:
                w.guid(r.guid());
                w.filetime(r.filetime());
                break;
            case 6:
                w.u16(r.u16());
                w.u32(r.u32());
                w.f32(r.f32());
                break;
            default:
                w.u64(r.u64());
                w.f64(r.f64());
                w.i32(r.i32());
                w.i64(r.i64());
                break;
        }
        if (r.ok()) {
            check_same(data, start, r.offset(), w);
        }
    }
    const HRESULT status = r.status();
    check(status == S_OK || status == CALVEX_E_WIRE_MALFORMED ||
          status == CALVEX_E_WIRE_UNSUPPORTED || status == E_OUTOFMEMORY);
    return 0;
}
