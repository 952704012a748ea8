/*
 * Allocates, measures and frees BSTRs, each a single malloc block, and implements the Bstr class
 * that owns one. Allocation ends in SysAllocStringLen and freeing in SysFreeString, which keep the
 * live count between them. Bstr's constructors throw when allocation fails, whereas assign and
 * copy_to return an HRESULT.
 */
#include "platform/com/bstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/strings.h"

namespace {

// Longest string we hand out; keeps the byte count well inside 32 bits.
constexpr std::uint32_t kMaxChars = 0x3FFFFFF0u;

// Relaxed order is enough because the counter guards no other data.
std::atomic<std::int64_t> g_live{0};

// Steps back over the 4-byte count to the start of the malloc block; s must not be null.
std::uint32_t* header_of(BSTR s) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(s) - sizeof(std::uint32_t));
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* s, std::uint32_t len) {
    if (len > kMaxChars) {
        return nullptr;
    }
    // For len 3 this is 4 + (3 + 1) * 2 = 12 bytes, and the header stores 6. Widening len first
    // keeps the sum out of 32-bit arithmetic.
    const std::size_t bytes = sizeof(std::uint32_t) + (std::size_t{len} + 1) * sizeof(OLECHAR);
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<std::uint32_t*>(block);
    *header = len * static_cast<std::uint32_t>(sizeof(OLECHAR));
    BSTR text = reinterpret_cast<BSTR>(header + 1);
    if (s != nullptr) {
        std::memcpy(text, s, std::size_t{len} * sizeof(OLECHAR));
    } else {
        std::memset(text, 0, std::size_t{len} * sizeof(OLECHAR));
    }
    text[len] = 0;
    g_live.fetch_add(1, std::memory_order_relaxed);
    return text;
}

BSTR SysAllocString(const OLECHAR* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const std::size_t len = std::char_traits<char16_t>::length(s);
    // Checked before the cast below, which could otherwise cut a huge length down to one that
    // passes the later check.
    if (len > kMaxChars) {
        return nullptr;
    }
    return SysAllocStringLen(s, static_cast<std::uint32_t>(len));
}

void SysFreeString(BSTR s) {
    if (s == nullptr) {
        return;
    }
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(header_of(s));
}

std::uint32_t SysStringByteLen(BSTR s) {
    return s == nullptr ? 0 : *header_of(s);
}

std::uint32_t SysStringLen(BSTR s) {
    return SysStringByteLen(s) / static_cast<std::uint32_t>(sizeof(OLECHAR));
}

BSTR bstr_alloc(std::u16string_view s) {
    if (s.size() > kMaxChars) {
        return nullptr;
    }
    // An empty view may have a null data pointer; SysAllocStringLen then zero-fills nothing.
    return SysAllocStringLen(s.data(), static_cast<std::uint32_t>(s.size()));
}

std::u16string_view bstr_view(BSTR s) {
    return s == nullptr ? std::u16string_view() : std::u16string_view(s, SysStringLen(s));
}

std::int64_t bstr_live_count() {
    return g_live.load(std::memory_order_relaxed);
}

Bstr::Bstr(std::u16string_view s) : s_(bstr_alloc(s)) {
    if (s_ == nullptr) {
        throw std::bad_alloc();
    }
}

Bstr::Bstr(const Bstr& o) {
    // A null source leaves the copy null instead of allocating an empty string.
    if (o.s_ != nullptr) {
        s_ = bstr_alloc(o.view());
        if (s_ == nullptr) {
            throw std::bad_alloc();
        }
    }
}

Bstr& Bstr::operator=(const Bstr& o) {
    if (this != &o) {
        // The copy is made first, so a std::bad_alloc leaves the old text in place.
        Bstr copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Bstr& Bstr::operator=(Bstr&& o) noexcept {
    // Without this test, self-assignment would free the text and leave the string null.
    if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
}

Bstr Bstr::from_utf8(std::string_view s) {
    return Bstr(utf8_to_utf16(s));
}

std::string Bstr::to_utf8() const {
    return utf16_to_utf8(view());
}

void Bstr::reset() {
    // The member is cleared as the pointer is taken, so a repeated reset does nothing.
    SysFreeString(std::exchange(s_, nullptr));
}

HRESULT Bstr::assign(std::u16string_view s) {
    BSTR fresh = bstr_alloc(s);
    if (fresh == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The old text is freed only after the new one exists, so s may be a view into this very
    // string.
    reset();
    s_ = fresh;
    return S_OK;
}

HRESULT Bstr::copy_to(BSTR* out) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (s_ == nullptr) {
        *out = nullptr;
        return S_OK;
    }
    BSTR copy = bstr_alloc(view());
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    *out = copy;
    return S_OK;
}
