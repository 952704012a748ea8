// GUID with parse and format in the braced registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    std::array<BYTE, 8> Data4{};

    friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

namespace guid_detail {
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
constexpr std::optional<std::uint64_t> hex_field(std::string_view s, std::size_t pos,
                                                 std::size_t len) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const int d = hex_digit(s[pos + i]);
        if (d < 0)
            return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}
}  // namespace guid_detail

// Accepts the braced form and the same without braces; case of the digits is free.
constexpr std::optional<GUID> guid_parse(std::string_view s) {
    if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}')
            return std::nullopt;
        s = s.substr(1, 36);
    }
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
        return std::nullopt;
    }
    GUID g;
    const auto d1 = guid_detail::hex_field(s, 0, 8);
    const auto d2 = guid_detail::hex_field(s, 9, 4);
    const auto d3 = guid_detail::hex_field(s, 14, 4);
    if (!d1 || !d2 || !d3)
        return std::nullopt;
    g.Data1 = static_cast<DWORD>(*d1);
    g.Data2 = static_cast<WORD>(*d2);
    g.Data3 = static_cast<WORD>(*d3);
    constexpr std::size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto b = guid_detail::hex_field(s, kBytePos[i], 2);
        if (!b)
            return std::nullopt;
        g.Data4[i] = static_cast<BYTE>(*b);
    }
    return g;
}

// For identifiers written in the source: a malformed literal does not compile.
consteval GUID make_guid(std::string_view s) {
    const auto g = guid_parse(s);
    if (!g)
        throw "malformed GUID literal";
    return *g;
}

// Upper-case braced form, as the registry stores it.
std::string guid_format(const GUID& g);
