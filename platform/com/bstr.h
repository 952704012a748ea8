// BSTR: a length-prefixed UTF-16 string as OLE Automation passes text.
//
// Layout: a 32-bit byte count, then the characters, then a terminating 0 that is not counted.
// The pointer points at the first character, so a BSTR reads as a zero-terminated char16_t
// string, but it may hold embedded zeros: always take its length from SysStringLen.
// A null BSTR is a valid value and means the empty string everywhere.
//
// Code outside platform/com holds strings in `Bstr`, never frees by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/hresult.h"
#include "common/types.h"

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A copy of the zero-terminated text s; nullptr when s is nullptr or memory runs out.
BSTR SysAllocString(const OLECHAR* s);
// A string of len characters copied from s (which may hold zeros); with s == nullptr the
// characters are zero. nullptr when memory runs out or len is beyond 0x3FFFFFF0.
BSTR SysAllocStringLen(const OLECHAR* s, std::uint32_t len);
// Frees a BSTR made by the functions here; nullptr is ignored.
void SysFreeString(BSTR s);
// Number of characters (not counting the terminator); 0 for nullptr.
std::uint32_t SysStringLen(BSTR s);
// Number of bytes of the characters; 0 for nullptr.
std::uint32_t SysStringByteLen(BSTR s);

// Helpers in our own style.
// A BSTR holding the text of s; nullptr when memory runs out (an empty s gives an empty,
// non-null BSTR).
BSTR bstr_alloc(std::u16string_view s);
// The characters of s (empty for nullptr). Valid while s lives.
std::u16string_view bstr_view(BSTR s);
// Live BSTRs made here and not yet freed; lets tests prove that ownership is right.
std::int64_t bstr_live_count();

// Owns one BSTR. Copying copies the text. Constructors that allocate throw std::bad_alloc when
// memory runs out, as the standard containers do; at an interface boundary use assign() or
// the free functions, which answer E_OUTOFMEMORY instead.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(std::u16string_view s);
    explicit Bstr(const char16_t* s) : Bstr(std::u16string_view(s == nullptr ? u"" : s)) {}
    Bstr(const Bstr& o);
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr() { reset(); }
    Bstr& operator=(const Bstr& o);
    Bstr& operator=(Bstr&& o) noexcept;

    // From and to UTF-8 at the edges (files, trace, terminal).
    static Bstr from_utf8(std::string_view s);
    std::string to_utf8() const;

    // Takes ownership of a BSTR (as from an out-parameter).
    static Bstr attach(BSTR s) {
        Bstr b;
        b.s_ = s;
        return b;
    }
    // Hands the BSTR to the caller, who then owns it.
    BSTR detach() { return std::exchange(s_, nullptr); }
    // Frees what is held and gives the slot to an out-parameter.
    BSTR* put() {
        reset();
        return &s_;
    }
    void reset();
    // Replaces the text; E_OUTOFMEMORY (and no change) when memory runs out.
    CALVEX_NODISCARD HRESULT assign(std::u16string_view s);
    // A new BSTR with the same text for a caller's out-parameter; E_POINTER, E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT copy_to(BSTR* out) const;

    BSTR get() const { return s_; }
    std::u16string_view view() const { return bstr_view(s_); }
    std::u16string str() const { return std::u16string(view()); }
    std::size_t length() const { return SysStringLen(s_); }
    bool empty() const { return length() == 0; }

    // Compares text; a null BSTR equals an empty one.
    friend bool operator==(const Bstr& a, const Bstr& b) { return a.view() == b.view(); }
    friend bool operator==(const Bstr& a, std::u16string_view b) { return a.view() == b; }

  private:
    BSTR s_ = nullptr;
};
