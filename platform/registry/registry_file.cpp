/*
 * Converts registry export text into a tree of keys and values and back, and implements the
 * lookups and edits on that tree. For reading, parse_registry_text settles the encoding and hands
 * UTF-8 text to a one-pass Parser, which remembers the current key and stores each value there.
 * For writing, format_registry_text walks the tree depth first; text and dword forms are used
 * where they can carry the stored bytes, and hex takes the rest. Both directions depend on
 * RegNode::subkey keeping children sorted, since lookups use binary search and output follows the
 * stored order.
 */
#include "platform/registry/registry_file.h"

#include <algorithm>
#include <cstdio>

#include "common/strings.h"
#include "platform/registry/registry.h"

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Lines are wrapped before this column when hex data is long.
constexpr std::size_t kWrapColumn = 77;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Views are narrowed in place and nothing is copied, so the result is valid only as long as the
// text behind the argument.
std::string_view trim_left(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a'), which is enough for the fixed ASCII
// keywords it is compared with. A match says nothing about what follows the prefix.
bool starts_with_no_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(s[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers must test for the
// negative result before using it in arithmetic.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Valid UTF-8 decodes and encodes back to the same bytes; anything else does not.
bool valid_utf8(std::string_view s) {
    return utf16_to_utf8(utf8_to_utf16(s)) == s;
}

// True when the text has no unpaired surrogate, so it survives the trip through UTF-8.
bool valid_utf16(std::u16string_view s) {
    return utf8_to_utf16(utf16_to_utf8(s)) == s;
}

// Writes the low byte of each unit first whatever the host's byte order: u'A' (0x0041) becomes 41
// 00, and with_nul adds 00 00 after the last unit.
std::vector<BYTE> utf16le_bytes(std::u16string_view s, bool with_nul) {
    std::vector<BYTE> out;
    out.reserve(s.size() * 2 + 2);
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (with_nul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// UTF-16LE bytes (after the byte order mark) to UTF-8; faults name their line.
bool utf16le_to_utf8(std::string_view bytes, std::string* out, RegParseError* error) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    int line = 1;
    // The bound i + 1 < size leaves a lone last byte unread; the size check after the surrogate
    // scan reports it, so a surrogate fault takes precedence over an odd length.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
        units.push_back(c);
    }
    // Surrogates are checked before the conversion because afterwards the position is lost. Line
    // feeds are counted on the way, so the error can name the line in the original text.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        if (c == u'\n') {
            ++line;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            // Steps over the low half of a valid pair; otherwise the next round would see it alone
            // and report it as unpaired.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            *error = {line, "unpaired UTF-16 surrogate in the text"};
            return false;
        }
    }
    if (bytes.size() % 2 != 0) {
        *error = {line, "UTF-16 text ends in the middle of a character (odd number of bytes)"};
        return false;
    }
    *out = utf16_to_utf8(units);
    return true;
}

// Reads a quoted string starting at s[*pos] == '"'. Only \\ and \" are escapes, as in the export
// format; anything else after a backslash is a fault rather than a guess.
bool parse_quoted(std::string_view s, std::size_t* pos, std::string* out, std::string* fault) {
    out->clear();
    std::size_t i = *pos + 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            // Both characters of an escape are consumed together, so an escaped quote cannot close
            // the string and the second backslash of a pair cannot start another escape. The text
            // C:\\Plant yields C:\Plant. A backslash as the very last character is a fault too.
            if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
                out->push_back(s[i + 1]);
                i += 2;
                continue;
            }
            *fault = "a backslash in a quoted string must be written \\\\ (or \\\" for a quote)";
            return false;
        }
        out->push_back(c);
        ++i;
    }
    *fault = "missing closing quote";
    return false;
}

bool parse_hex_bytes(std::string_view list, std::vector<BYTE>* out, std::string* fault) {
    out->clear();
    list = trim_right(trim_left(list));
    // No bytes at all is valid data: "hex:" with nothing after it gives a value of length zero,
    // which is also how format_value writes one.
    if (list.empty()) {
        return true;
    }
    while (true) {
        const std::size_t comma = list.find(',');
        // When no comma is left, find returns npos and substr takes the whole remainder, so the
        // last byte goes through the same path as the others.
        const std::string_view token = trim_right(trim_left(list.substr(0, comma)));
        // One digit counts as a low digit with a high digit of 0, so "a" is 0x0a, while "ff" is 15
        // * 16 + 15 = 255. An empty token, as left by a trailing or doubled comma, or one of three
        // or more characters gives -1 and is refused.
        const int hi = token.size() == 2 ? hex_digit(token[0]) : (token.size() == 1 ? 0 : -1);
        const int lo = token.empty() ? -1 : hex_digit(token.back());
        if (hi < 0 || lo < 0) {
            *fault = "expected hex bytes separated by commas (like 0a,ff), found \"" +
                     std::string(token) + "\"";
            return false;
        }
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

// Good for one run() only, as the read position and line count are not reset. It holds a view of
// the text and bare pointers to the tree and the error, all of which must outlive it.
class Parser {
  public:
    Parser(std::string_view text, RegTree* tree, RegParseError* error)
        : text_(text), tree_(tree), error_(error) {}

    bool run() {
        std::string_view line;
        if (!next_line(&line)) {
            return true;  // an empty file is an empty registry
        }
        // Only trailing blanks are forgiven here: the header must start in the first column and
        // match in case.
        if (trim_right(line) != kHeader) {
            if (trim_right(trim_left(line)).empty() && text_is_blank_from_here()) {
                return true;
            }
            return fail("expected \"" + std::string(kHeader) + "\" on the first line");
        }
        while (next_line(&line)) {
            // Checked before comments are skipped, so bad bytes in a comment are a fault as well.
            // Doing it here lets section() and value() convert names and text to UTF-16 without
            // testing them again.
            if (!valid_utf8(line)) {
                return fail("invalid UTF-8 text (save the file as UTF-8 or UTF-16LE)");
            }
            // Trimming both ends lets the code below judge a line by its first character and lets
            // section() expect the closing bracket as the last one.
            line = trim_right(trim_left(line));
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (line.front() == '[') {
                if (!section(line)) {
                    return false;
                }
            } else if (line.front() == '@' || line.front() == '"') {
                if (!value(line)) {
                    return false;
                }
            } else {
                return fail("expected [key] or \"name\"=value");
            }
        }
        return true;
    }

  private:
    bool next_line(std::string_view* line) {
        if (pos_ >= text_.size()) {
            return false;
        }
        // The last line may lack a line feed. A line feed at the very end does not produce an
        // extra empty line, because pos_ then equals the text size and the next call returns
        // false.
        std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) {
            end = text_.size();
        }
        *line = text_.substr(pos_, end - pos_);
        if (!line->empty() && line->back() == '\r') {
            line->remove_suffix(1);
        }
        // After a last line without a line feed this goes one past the text size, which is why
        // text_is_blank_from_here() clamps pos_ before forming an iterator.
        pos_ = end + 1;
        ++line_no_;
        return true;
    }

    bool text_is_blank_from_here() const {
        return std::all_of(
            text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())), text_.end(),
            [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    }

    // Returns false so that callers can report and leave in one statement. The line recorded is
    // the one last read by next_line().
    bool fail(std::string message) {
        *error_ = {line_no_, std::move(message)};
        return false;
    }

    bool section(std::string_view line) {
        // For a line holding just "[", the last character is the opening bracket, so it fails here
        // and the substr below never gets a size of 1 - 2.
        if (line.back() != ']') {
            return fail("expected ] at the end of the key line");
        }
        std::string_view path = line.substr(1, line.size() - 2);
        if (!path.empty() && path.front() == '-') {
            return fail("removing a key ([-...]) is not supported in the registry file");
        }
        std::vector<std::string_view> parts;
        // Pushes at least one part even for an empty path, so parts[0] below exists; "[]" then
        // fails as an unknown root. Doubled or trailing backslashes leave empty parts, refused
        // further down.
        while (true) {
            const std::size_t sep = path.find('\\');
            parts.push_back(path.substr(0, sep));
            if (sep == std::string_view::npos) {
                break;
            }
            path.remove_prefix(sep + 1);
        }
        RegNode* node = nullptr;
        // The prefix test together with the equal size makes this a whole-name comparison without
        // regard to case; the prefix alone would also accept a longer root name.
        if (starts_with_no_case(parts[0], "HKEY_LOCAL_MACHINE") &&
            parts[0].size() == std::string_view("HKEY_LOCAL_MACHINE").size()) {
            node = &tree_->local_machine;
        } else if (starts_with_no_case(parts[0], "HKEY_CLASSES_ROOT") &&
                   parts[0].size() == std::string_view("HKEY_CLASSES_ROOT").size()) {
            node = &tree_->classes_root;
        } else {
            return fail("unknown root key \"" + std::string(parts[0]) +
                        "\"; expected HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT");
        }
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].empty()) {
                return fail("empty key name in the key path");
            }
            // Creates missing parents along the way and reuses existing ones, so sections may come
            // in any order and a repeated section adds to the same key.
            node = &node->subkey(utf8_to_utf16(parts[i]));
        }
        // Set only once the whole path is accepted. The pointer survives later insertions because
        // each subkey is a separate heap object, and growing the vector moves only the owning
        // pointers.
        current_ = node;
        return true;
    }

    bool value(std::string_view line) {
        if (current_ == nullptr) {
            return fail("value outside a key: a [key] line must come first");
        }
        std::string name;
        std::size_t pos = 1;  // after "@"
        std::string fault;
        // With "@" the name stays empty, which is how the default value is stored. A quoted empty
        // name therefore addresses that same value.
        if (line.front() == '"') {
            pos = 0;
            if (!parse_quoted(line, &pos, &name, &fault)) {
                return fail("value name: " + fault);
            }
        }
        std::u16string name16 = utf8_to_utf16(name);
        std::string_view rest = trim_left(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            return fail("expected \"name\"=value");
        }
        rest = trim_left(rest.substr(1));
        DWORD type = REG_SZ;
        std::vector<BYTE> data;
        if (!rest.empty() && rest.front() == '"') {
            std::string text;
            std::size_t end = 0;
            if (!parse_quoted(rest, &end, &text, &fault)) {
                return fail("value text: " + fault);
            }
            // Nothing but blanks may follow the text, so a trailing ";" remark on a value line is
            // a fault.
            if (!trim_left(rest.substr(end)).empty()) {
                return fail("unexpected text after the closing quote");
            }
            data = utf16le_bytes(utf8_to_utf16(text), true);
        } else if (starts_with_no_case(rest, "dword:")) {
            const std::string_view digits = trim_left(rest.substr(6));
            DWORD v = 0;
            // Eight hex digits are exactly 32 bits, so the limit keeps the accumulation below from
            // overflowing. Shorter numbers are accepted: "1f" is 1 * 16 + 15 = 31.
            if (digits.empty() || digits.size() > 8) {
                return fail("expected 1 to 8 hex digits after dword:");
            }
            for (char c : digits) {
                const int d = hex_digit(c);
                if (d < 0) {
                    return fail("expected 1 to 8 hex digits after dword:");
                }
                v = v * 16 + static_cast<DWORD>(d);
            }
            type = REG_DWORD;
            // Stored low byte first to match the registry's in-memory form: dword:000927c0 becomes
            // c0 27 09 00.
            data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                    static_cast<BYTE>(v >> 24)};
        } else if (starts_with_no_case(rest, "hex")) {
            return hex_value(rest.substr(3), std::move(name16));
        } else if (!rest.empty() && rest.front() == '-') {
            return fail("removing a value (=-) is not supported in the registry file");
        } else {
            return fail("expected \"text\", dword:, hex: or hex(n): after =");
        }
        current_->set_value(name16, type, std::move(data));
        return true;
    }

    // After "hex": ":" (REG_BINARY) or "(n):", then bytes, possibly over several lines joined by a
    // backslash at the end of each line but the last.
    bool hex_value(std::string_view rest, std::u16string name) {
        DWORD type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            const std::string_view digits =
                close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
            // Covers a missing ")" and an empty "()" alike. It must come before the
            // remove_prefix(close + 1) below, since close may be npos at this point.
            if (digits.empty() || digits.size() > 8) {
                return fail("expected hex(n): with n the value type in hex");
            }
            type = 0;
            for (char c : digits) {
                const int d = hex_digit(c);
                if (d < 0) {
                    return fail("expected hex(n): with n the value type in hex");
                }
                type = type * 16 + static_cast<DWORD>(d);
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            return fail("expected : after hex or hex(n)");
        }
        rest.remove_prefix(1);
        // Kept because next_line() advances the count while lines are joined. Once joined, a bad
        // byte can no longer be traced to its own line, so the fault names the line where the
        // value starts.
        const int first_line = line_no_;
        std::string joined(trim_right(rest));
        // Drops the backslash and appends the next line without adding a separator, so the comma
        // must stand before the backslash: "25,00,\" and "50,00" join to 25,00,50,00, while "25\"
        // and "00" would form the faulty token 2500. A blank next line ends the data.
        while (!joined.empty() && joined.back() == '\\') {
            joined.pop_back();
            std::string_view more;
            if (!next_line(&more)) {
                return fail("hex data continued with \\ at the end of the file");
            }
            joined += trim_right(trim_left(more));
        }
        std::vector<BYTE> data;
        std::string fault;
        if (!parse_hex_bytes(joined, &data, &fault)) {
            *error_ = {first_line, fault};
            return false;
        }
        current_->set_value(name, type, std::move(data));
        return true;
    }

    std::string_view text_;
    RegTree* tree_;
    RegParseError* error_;
    std::size_t pos_ = 0;
    int line_no_ = 0;
    RegNode* current_ = nullptr;
};

// The inverse of parse_quoted: the two characters that function unescapes are the two escaped
// here, and the pair must stay in step.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ can be written as "text" when it is UTF-16 text with exactly one NUL at its end and
// no line break; anything else keeps its exact bytes as hex(1).
bool quotable_string(const std::vector<BYTE>& data, std::u16string* text) {
    // Two bytes is the least that can hold the closing NUL. Data of exactly 00 00 passes with
    // empty text and is written as "".
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    text->clear();
    // The bound i + 2 < size stops before the last unit, which is checked separately as the
    // terminator. For 41 00 00 00 the loop sees one unit, and text becomes "A".
    for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0 || c == u'\r' || c == u'\n') {
            return false;
        }
        text->push_back(c);
    }
    // Text with an unpaired surrogate is refused because converting it to UTF-8 for the file would
    // not bring the same units back.
    return data[data.size() - 2] == 0 && data[data.size() - 1] == 0 && valid_utf16(*text);
}

void format_value(const RegValue& v, std::string* out) {
    std::string line = v.name.empty() ? "@" : quote(utf16_to_utf8(v.name));
    line += '=';
    std::u16string text;
    if (v.type == REG_SZ && quotable_string(v.data, &text)) {
        *out += line + quote(utf16_to_utf8(text)) + '\n';
        return;
    }
    char buf[32];
    // A REG_DWORD of any other length cannot be expressed as dword: and falls through to the
    // hex(n) form, which keeps its bytes and its type.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        // The top byte is widened to an unsigned type before the shift; promoted to int, a value
        // of 0x80 or more would be shifted into the sign bit.
        const DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                        (static_cast<DWORD>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        *out += line + buf + '\n';
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        line += buf;
    }
    // Column counted in bytes; good enough to keep lines readable.
    std::size_t column = line.size();
    *out += line;
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        if (i > 0) {
            // Three columns are one comma and two digits. A continuation line starts at column 2
            // and reaches 76 after 25 bytes; another would need 79, so the line breaks after the
            // comma, the form hex_value() joins again.
            if (column + 3 > kWrapColumn) {
                *out += ",\\\n  ";
                column = 2;
            } else {
                *out += ',';
                ++column;
            }
        }
        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
        *out += buf;
        column += 2;
    }
    *out += '\n';
}

void format_node(const RegNode& node, const std::string& path, bool is_root, std::string* out) {
    // A root without values of its own gets no section, since the parser's tree has both roots
    // anyway. Other keys are written even when empty, as the section line is the only record that
    // they exist.
    if (!is_root || !node.values.empty()) {
        *out += '[' + path + "]\n";
        for (const RegValue& v : node.values) {
            format_value(v, out);
        }
        *out += '\n';
    }
    // Parents come before their children, and siblings follow in stored order. Recursion goes as
    // deep as the keys are nested.
    for (const auto& sub : node.subkeys) {
        format_node(*sub, path + '\\' + utf16_to_utf8(sub->name), false, out);
    }
}

// One template serves the const and non-const overloads. The decltype operand is not evaluated, so
// front() is harmless on an empty vector. The search needs subkeys sorted by the same comparison
// that RegNode::subkey() inserts with.
template <typename Node>
auto find_sub(Node& node, std::u16string_view name) -> decltype(node.subkeys.front().get()) {
    auto it = std::lower_bound(
        node.subkeys.begin(), node.subkeys.end(), name,
        [](const auto& k, std::u16string_view n) { return compare_no_case(k->name, n) < 0; });
    if (it != node.subkeys.end() && compare_no_case((*it)->name, name) == 0) {
        return it->get();
    }
    return nullptr;
}

// A linear search, because values stay in the order they were written rather than sorted. The
// returned pointer goes into the vector itself, so adding or removing a value can invalidate it.
template <typename Node>
auto find_val(Node& node, std::u16string_view name) -> decltype(&node.values.front()) {
    for (auto& v : node.values) {
        if (equals_no_case(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

}  // namespace

RegValue* RegNode::find_value(std::u16string_view value_name) {
    return find_val(*this, value_name);
}
const RegValue* RegNode::find_value(std::u16string_view value_name) const {
    return find_val(*this, value_name);
}
RegNode* RegNode::find_subkey(std::u16string_view key_name) {
    return find_sub(*this, key_name);
}
const RegNode* RegNode::find_subkey(std::u16string_view key_name) const {
    return find_sub(*this, key_name);
}

RegNode& RegNode::subkey(std::u16string_view key_name, bool* created) {
    // The same search gives both the match and, failing one, the position where the new key keeps
    // the order. An existing key is returned with the case it already had.
    auto it = std::lower_bound(
        subkeys.begin(), subkeys.end(), key_name,
        [](const auto& k, std::u16string_view n) { return compare_no_case(k->name, n) < 0; });
    const bool exists = it != subkeys.end() && compare_no_case((*it)->name, key_name) == 0;
    if (created != nullptr) {
        *created = !exists;
    }
    if (exists) {
        return **it;
    }
    auto node = std::make_unique<RegNode>();
    node->name = std::u16string(key_name);
    // The returned reference stays good when siblings are added later, since the vector owns the
    // node through a pointer; it ends when the key or one of its parents is removed.
    return **subkeys.insert(it, std::move(node));
}

void RegNode::set_value(std::u16string_view value_name, DWORD type, std::vector<BYTE> data) {
    // Replacing in place means a name occurs at most once per key as long as values are added
    // through this method, and a later line in the file overrides an earlier one.
    if (RegValue* v = find_value(value_name)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    RegValue v{std::u16string(value_name), type, std::move(data)};
    // The default value leads, as in exported files.
    if (value_name.empty()) {
        values.insert(values.begin(), std::move(v));
    } else {
        values.push_back(std::move(v));
    }
}

bool RegNode::remove_value(std::u16string_view value_name) {
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const RegValue& v) { return equals_no_case(v.name, value_name); });
    if (it == values.end()) {
        return false;
    }
    values.erase(it);
    return true;
}

bool RegNode::remove_subkey(std::u16string_view key_name) {
    auto it = std::find_if(subkeys.begin(), subkeys.end(),
                           [&](const auto& k) { return equals_no_case(k->name, key_name); });
    if (it == subkeys.end()) {
        return false;
    }
    // Destroying the owning pointer frees the whole subtree, so pointers or references to this key
    // or to anything below it dangle afterwards. The remaining siblings stay sorted.
    subkeys.erase(it);
    return true;
}

// Any value other than ClassesRoot gives the local machine name, the same fallback RegTree::root()
// uses.
std::u16string_view hive_name(RegHive hive) {
    return hive == RegHive::ClassesRoot ? u"HKEY_CLASSES_ROOT" : u"HKEY_LOCAL_MACHINE";
}

bool parse_registry_text(std::string_view bytes, RegTree* tree, RegParseError* error) {
    *tree = RegTree{};
    // Declared at this level because text, and the Parser built on it, view this buffer when the
    // input was UTF-16.
    std::string decoded;
    std::string_view text = bytes;
    // The mark is removed before decoding, as it would otherwise stand in front of the header and
    // make the first-line comparison fail; the UTF-8 mark is cut off below for the same reason.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (!utf16le_to_utf8(bytes.substr(2), &decoded, error)) {
            return false;
        }
        text = decoded;
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        *error = {1, "UTF-16 big-endian text is not supported; save the file as UTF-8 or UTF-16LE"};
        return false;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    return Parser(text, tree, error).run();
}

// The output has no byte order mark, and the roots come in a fixed order, so equal trees give
// identical text.
std::string format_registry_text(const RegTree& tree) {
    std::string out(kHeader);
    out += "\n\n";
    format_node(tree.classes_root, "HKEY_CLASSES_ROOT", true, &out);
    format_node(tree.local_machine, "HKEY_LOCAL_MACHINE", true, &out);
    return out;
}
