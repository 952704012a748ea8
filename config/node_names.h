// Names of the nodes and item IDs: the name character set, the name comparison (case-blind unless
// NamesCaseSensitive) and the split of an item ID into names.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Separator between the names of an item ID.
inline constexpr char16_t kItemIdSeparator = u'.';

// Letters, space, underscore, hyphen, both parentheses and digits.
bool is_name_char(char16_t c);
// Every character is a name character; the empty name is valid. Names outside the set load
// (the item-ID parser splits at "." only) but earn a load warning.
bool is_valid_name(std::u16string_view name);
// The index of the first character outside the set; npos when there is none.
std::size_t first_outside_name_set(std::u16string_view name);
// A node may have the name: any text without the separator ".".
bool can_be_name(std::u16string_view name);
// Names compare case-insensitively (letters folded to lower case) unless NamesCaseSensitive.
int compare_names(std::u16string_view a, std::u16string_view b, bool case_sensitive);
// With the process setting names_case_sensitive().
int compare_names(std::u16string_view a, std::u16string_view b);

// The order of child maps. Takes the setting when the map is made, so a map keeps one order.
struct NameLess {
    bool case_sensitive = false;
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return compare_names(a, b, case_sensitive) < 0;
    }
};

// The names of an item ID, split at every ".". "" gives one empty name.
std::vector<std::u16string_view> split_item_id(std::u16string_view item_id);
