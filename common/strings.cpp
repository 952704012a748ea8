/*
 * Converts between UTF-8 and UTF-16 and compares UTF-16 text without regard to case. Both
 * converters walk the input one character at a time and put U+FFFD in place of what they cannot
 * decode, so they never fail on bad text. Comparison folds one unit to one unit, without locale or
 * allocation.
 */
#include "common/strings.h"

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out(s.size(), u'\0');
    // The buffer starts at the upper bound of one unit per byte and is cut to what was written.
    out.resize(utf8_to_utf16(s, out.data()));
    return out;
}

std::size_t utf8_to_utf16(std::string_view s, char16_t* out) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // The defaults cover a bad byte: one U+FFFD, and a step of one byte.
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b0 < 0x80) {
            cp = b0;
        } else {
            std::size_t need = 0;
            // The smallest code point that needs this length. Overlong forms fall below it: C0 80
            // decodes to 0, under 0x80, and is refused.
            char32_t min = 0;
            if ((b0 & 0xE0) == 0xC0) {
                need = 1, cp = b0 & 0x1F, min = 0x80;
            } else if ((b0 & 0xF0) == 0xE0) {
                need = 2, cp = b0 & 0x0F, min = 0x800;
            } else if ((b0 & 0xF8) == 0xF0) {
                need = 3, cp = b0 & 0x07, min = 0x10000;
            }
            bool ok = need > 0;
            for (std::size_t k = 1; ok && k <= need; ++k) {
                if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                    ok = false;
                } else {
                    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
                }
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                // Only a valid sequence is skipped whole. E2 82 41 gives U+FFFD twice and then
                // 'A', since decoding resumes right after the bad lead byte.
                len = need + 1;
            } else {
                cp = 0xFFFD;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
    }
    return n;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // The low surrogate is already used up and must not be read again as an unpaired one.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

char16_t fold_lower(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return static_cast<char16_t>(c + 32);
    if (c < 0xC0)
        return c;
    // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<char16_t>(c + 32);
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs upper/lower on even/odd, except a few shifted runs.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            // In these runs the upper-case letter is the odd one: 0x139 folds to 0x13A.
            return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
        }
        // Without this exception the even codes 0x130 and 0x138 would move to 0x131 and 0x139.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F)
        return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F)
        return static_cast<char16_t>(c + 80);
    return c;
}

int compare_no_case(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = fold_lower(a[i]);
        const char16_t y = fold_lower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // When one text is the start of the other, the shorter sorts first.
    return a.size() < b.size() ? -1 : 1;
}

bool equals_no_case(std::u16string_view a, std::u16string_view b) {
    // Folding never changes the length, so unequal sizes settle it without a scan.
    return a.size() == b.size() && compare_no_case(a, b) == 0;
}
