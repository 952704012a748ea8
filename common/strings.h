// Text at the edges: the server keeps UTF-16 (char16_t) inside and converts to UTF-8 for
// files, trace and terminal.
#pragma once

#include <string>
#include <string_view>

// Malformed UTF-8 input becomes U+FFFD per bad byte; nothing is dropped silently.
std::u16string utf8_to_utf16(std::string_view s);
// The same into a caller's buffer, which must hold at least s.size() units (no character
// takes more UTF-16 units than UTF-8 bytes). Returns the number of units written.
std::size_t utf8_to_utf16(std::string_view s, char16_t* out);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// Lower-case folding as the original platform's case-insensitive comparisons do it: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters fold to lower case; others stay.
char16_t fold_lower(char16_t c);
// <0, 0, >0 comparing after folding each character to lower case.
int compare_no_case(std::u16string_view a, std::u16string_view b);
bool equals_no_case(std::u16string_view a, std::u16string_view b);
