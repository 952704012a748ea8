/*
 * Tests node names against a fixed character set, orders two names and cuts an item ID into names.
 * The validity test is built on the search for the first outside character, so both follow one
 * definition of the set. The split returns views into the caller's text, which must outlive them.
 */
#include "config/node_names.h"

#include <algorithm>

#include "common/process_settings.h"
#include "common/strings.h"

// ---------------------------------------------------------------------------------------------
// Names.

bool is_name_char(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u' ' || c == u'_' || c == u'-' || c == u'(' || c == u')';
}

bool is_valid_name(std::u16string_view name) {
    return first_outside_name_set(name) == std::u16string_view::npos;
}

std::size_t first_outside_name_set(std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_name_char(name[i])) {
            return i;
        }
    }
    return std::u16string_view::npos;
}

bool can_be_name(std::u16string_view name) {
    return name.find(kItemIdSeparator) == std::u16string_view::npos;
}

int compare_names(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
    if (case_sensitive) {
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Equal characters fold alike, and ASCII letters fold by one bit: only other characters
    // need the general folding (names of one branch often share most of their characters, and
    // a child map compares a new name some seventeen times at 100,000 children).
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x == y) {
            continue;
        }
        if (x >= 0x80 || y >= 0x80) {
            // Everything before i matched after folding, so the tails alone decide the order.
            return compare_no_case(a.substr(i), b.substr(i));
        }
        // The direction of the fold affects the order: "_" (0x5F) sorts before "A", which counts
        // as "a" (0x61).
        if (x >= u'A' && x <= u'Z') {
            x = static_cast<char16_t>(x + 32);
        }
        if (y >= u'A' && y <= u'Z') {
            y = static_cast<char16_t>(y + 32);
        }
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // One name is a prefix of the other, and the shorter comes first: "Tag" before "TAG1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_names(std::u16string_view a, std::u16string_view b) {
    return compare_names(a, b, names_case_sensitive());
}

std::vector<std::u16string_view> split_item_id(std::u16string_view item_id) {
    std::vector<std::u16string_view> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = item_id.find(kItemIdSeparator, start);
        if (dot == std::u16string_view::npos) {
            // Also reached with start at the end of the text: "a." gives "a" and an empty name.
            // The result therefore has at least one entry, which resolve_leaf needs for
            // names.back().
            names.push_back(item_id.substr(start));
            return names;
        }
        names.push_back(item_id.substr(start, dot - start));
        start = dot + 1;
    }
}
