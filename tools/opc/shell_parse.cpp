/*
 * Turns one line of shell text into a ShellParse, either a filled ShellCall or an error text with
 * a column. It is a recursive descent parser: a single cursor moves forward over the line, line()
 * settles the command and its arguments, and value() reads each argument and calls itself for
 * arrays and records. Helpers return false on failure and their callers pass that straight up, so
 * parsing stops at the first error that is not taken back. Nothing is looked up here: names,
 * interfaces and references stay as text in the result.
 */
#include "tools/opc/shell_parse.h"

#include <charconv>
#include <cstdlib>

#include "common/allocation.h"

namespace opc_tool {

namespace {

// The ranges are spelled out in ASCII, so the result does not depend on the locale and bytes above
// 0x7F never belong to a name.
bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Picks the shortest UTF-8 form for the code point, with six payload bits in each trailing byte.
// U+20AC takes the three-byte branch and becomes E2 82 AC. The caller replaces surrogates before
// it gets here, so none is encoded.
void append_utf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Good for one run() only, since the cursor and the error are never reset. It keeps a view of the
// line, which must outlive the parser, while the result owns copies of its text.
class Parser {
  public:
    explicit Parser(std::string_view line) : s_(line) {}

    ShellParse run() {
        ShellParse result;
        if (!line(&result.call)) {
            result.error = error_;
            // The cursor counts from 0 and the column from 1, so an error on the first character
            // reports column 1. The half-filled call is dropped below, so a failed parse never
            // hands out part of a command.
            result.column = error_at_ + 1;
            result.call = ShellCall{};
            return result;
        }
        result.ok = true;
        return result;
    }

  private:
    // Records the cursor as the error position, so a caller that wants the column elsewhere must
    // move i_ before calling. Only the first error is kept; it always returns false so that
    // callers can return its result directly.
    bool fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
            error_at_ = i_;
        }
        return false;
    }

    bool end() const { return i_ >= s_.size(); }
    // Gives a NUL at the end of the line, which matches no token, so callers can compare without a
    // bounds check. Where the end has its own meaning they ask end() instead.
    char peek() const { return end() ? '\0' : s_[i_]; }

    void skip_space() {
        while (!end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
            ++i_;
        }
    }

    // Reads the longest run of name characters. Dots, colons and brackets are not among them,
    // which is what lets callers split "a.b" or "$a[0]". On failure the cursor stays put and
    // `what` completes the message.
    bool name(std::string* out, const char* what) {
        if (!name_start(peek())) {
            return fail(std::string("expected ") + what);
        }
        const std::size_t start = i_;
        while (!end() && name_char(s_[i_])) {
            ++i_;
        }
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    // Accepts a blank line, a # comment, wait, release, or a call in the form
    // target.Interface::Method NAME=VALUE, where target and interface are optional.
    bool line(ShellCall* call) {
        skip_space();
        if (end() || peek() == '#') {
            call->kind = ShellCall::Kind::Empty;
            return true;
        }
        std::string first;
        if (!name(&first, "a method, wait or release")) {
            return false;
        }
        // The word counts as the command only with a blank after it. A bare "wait" or "wait.x"
        // falls through and is read as a call, and the same goes for release below.
        if (first == "wait" && (peek() == ' ' || peek() == '\t')) {
            skip_space();
            const std::size_t start = i_;
            std::uint64_t ms = 0;
            while (!end() && digit(s_[i_])) {
                ms = ms * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
                // Tested after every digit, so ms stays far below the 64-bit limit however long
                // the number is, and the cast to 32 bits further down loses nothing. The cursor
                // still stands on the digit that went over.
                if (ms > 0x7FFFFFFF) {
                    return fail("wait: at most 2147483647 ms");
                }
                ++i_;
            }
            if (i_ == start) {
                return fail("wait needs a number of milliseconds");
            }
            call->kind = ShellCall::Kind::Wait;
            call->wait_ms = static_cast<std::uint32_t>(ms);
            return rest_empty();
        }
        if (first == "release" && (peek() == ' ' || peek() == '\t')) {
            skip_space();
            if (!name(&call->target, "the name to release")) {
                return false;
            }
            call->kind = ShellCall::Kind::Release;
            return rest_empty();
        }
        call->kind = ShellCall::Kind::Call;
        // The first name is taken as the method until a "." or "::" shows otherwise. For
        // "g.IFoo::Bar", g becomes the target, then IFoo is read as the method, moved to the
        // interface by the "::", and Bar ends up as the method.
        std::string method = first;
        if (peek() == '.') {
            ++i_;
            call->target = first;
            if (!name(&method, "a method after \".\"")) {
                return false;
            }
        }
        // substr throws only when its start lies past the end; i_ never exceeds the length, so
        // this also works at the end of the line.
        if (s_.substr(i_, 2) == "::") {
            i_ += 2;
            call->interface = method;
            if (!name(&method, "a method after \"::\"")) {
                return false;
            }
        }
        call->method = method;
        if (!end() && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\r' && s_[i_] != '\n') {
            return fail("expected a space after the method");
        }
        for (;;) {
            skip_space();
            if (end()) {
                return true;
            }
            ShellArg arg;
            const std::size_t arg_start = i_;
            if (!name(&arg.name, "an argument NAME=VALUE")) {
                return false;
            }
            // Holds only while no argument has been stored. An as= before it does not count,
            // because as= goes to call->as and not to args. Stored under riid, the word also makes
            // a later riid= fail as a duplicate.
            if (peek() != '=' && call->method == "QueryInterface" && call->args.empty() &&
                arg.name != "as") {
                // "QueryInterface IOPCAsyncIO2": the interface asked for, without riid=.
                arg.value.kind = ShellValue::Kind::Word;
                arg.value.text = std::move(arg.name);
                arg.name = "riid";
                call->args.push_back(std::move(arg));
                continue;
            }
            if (peek() != '=') {
                return fail("expected \"=\" after the argument name");
            }
            ++i_;
            // The name for the result is kept apart from the arguments, so a method parameter
            // called "as" cannot be passed.
            if (arg.name == "as") {
                if (!call->as.empty()) {
                    i_ = arg_start;
                    return fail("as= is given twice");
                }
                if (!name(&call->as, "a NAME after as=")) {
                    return false;
                }
            } else {
                for (const ShellArg& a : call->args) {
                    if (a.name == arg.name) {
                        // The cursor goes back to the start of the argument so that the column
                        // points at the repeated name and not behind its "=".
                        i_ = arg_start;
                        return fail("the argument " + arg.name + " is given twice");
                    }
                }
                if (!value(&arg.value, 0)) {
                    return false;
                }
                call->args.push_back(std::move(arg));
            }
            if (!end() && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\r' && s_[i_] != '\n') {
                return fail("expected a space after the value");
            }
        }
    }

    bool rest_empty() {
        skip_space();
        return end() || fail("unexpected text after the command");
    }

    // Expects the cursor on the first character of the value; no blanks are skipped here, so "a=
    // 1" is an error. The depth grows by one for each array or record around the value, and the
    // limit bounds the recursion on input such as a long run of "[".
    bool value(ShellValue* v, int depth) {
        if (depth >= kShellMaxDepth) {
            return fail("values nest too deep");
        }
        const char c = peek();
        if (c == '"') {
            v->kind = ShellValue::Kind::String;
            return string(&v->text);
        }
        if (c == '[') {
            v->kind = ShellValue::Kind::Array;
            ++i_;
            skip_space();
            // The empty array is handled before the loop because the loop demands a value after
            // each "[" or ",". That is also why "[1,]" fails.
            if (peek() == ']') {
                ++i_;
                return true;
            }
            for (;;) {
                skip_space();
                ShellValue item;
                if (!value(&item, depth + 1)) {
                    return false;
                }
                v->items.push_back(std::move(item));
                skip_space();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() == ']') {
                    ++i_;
                    return true;
                }
                return fail("expected \",\" or \"]\" in the array");
            }
        }
        if (c == '{') {
            v->kind = ShellValue::Kind::Record;
            ++i_;
            for (;;) {
                // Commas and blanks are interchangeable between fields and may repeat, so {a=1
                // b=2}, {a=1,b=2} and {a=1,,b=2,} all parse alike. An empty {} ends here too.
                while (!end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ',')) {
                    ++i_;
                }
                if (peek() == '}') {
                    ++i_;
                    return true;
                }
                std::string field;
                const std::size_t field_start = i_;
                if (!name(&field, "a field NAME=VALUE or \"}\"")) {
                    return false;
                }
                if (peek() != '=') {
                    return fail("expected \"=\" after the field name");
                }
                ++i_;
                for (const auto& f : v->fields) {
                    if (f.first == field) {
                        i_ = field_start;
                        return fail("the field " + field + " is given twice");
                    }
                }
                ShellValue fv;
                if (!value(&fv, depth + 1)) {
                    return false;
                }
                v->fields.emplace_back(std::move(field), std::move(fv));
            }
        }
        // A reference is a name followed by any number of steps, kept in order: "$r.items[2].x"
        // gives the text r and the path items, 2, x. With no steps the path is empty.
        if (c == '$') {
            ++i_;
            v->kind = ShellValue::Kind::Ref;
            if (!name(&v->text, "a bound NAME after \"$\"")) {
                return false;
            }
            for (;;) {
                if (peek() == '.') {
                    ++i_;
                    RefStep step;
                    if (!name(&step.field, "a field after \".\"")) {
                        return false;
                    }
                    v->path.push_back(std::move(step));
                } else if (peek() == '[') {
                    ++i_;
                    RefStep step;
                    step.is_index = true;
                    const std::size_t start = i_;
                    while (!end() && digit(s_[i_])) {
                        // Checks the value before the next digit is added, which keeps the
                        // multiplication by ten within 64 bits. The last digit is not checked
                        // again, so an index up to 42949672959 can come out.
                        if (step.index > 0xFFFFFFFF) {
                            return fail("the index is too large");
                        }
                        step.index = step.index * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
                        ++i_;
                    }
                    if (i_ == start || peek() != ']') {
                        return fail("expected an index and \"]\"");
                    }
                    ++i_;
                    v->path.push_back(std::move(step));
                } else {
                    return true;
                }
            }
        }
        if (digit(c) || c == '-' || c == '+' || c == '.') {
            return number(v);
        }
        if (name_start(c)) {
            const std::size_t start = i_;
            // Taking "|" into the word keeps a combination such as A|B as one text. Only the exact
            // word null becomes Null; "null|A" stays a Word.
            while (!end() && (name_char(s_[i_]) || s_[i_] == '|')) {
                ++i_;
            }
            v->text = std::string(s_.substr(start, i_ - start));
            v->kind = v->text == "null" ? ShellValue::Kind::Null : ShellValue::Kind::Word;
            if (v->kind == ShellValue::Kind::Null) {
                v->text.clear();
            }
            return true;
        }
        return fail(end() ? "a value is missing" : "expected a value");
    }

    // Takes the whole token first and converts it afterwards, so "12ab" is refused as one piece
    // instead of being read as 12 with text left over. Each conversion must consume the token to
    // its end.
    bool number(ShellValue* v) {
        const std::size_t start = i_;
        while (!end() && (name_char(s_[i_]) || s_[i_] == '.' || s_[i_] == '-' || s_[i_] == '+')) {
            // An exponent's sign belongs to the number; any other sign only leads.
            if ((s_[i_] == '-' || s_[i_] == '+') && i_ != start && s_[i_ - 1] != 'e' &&
                s_[i_ - 1] != 'E') {
                break;
            }
            ++i_;
        }
        std::string_view t = s_.substr(start, i_ - start);
        const bool negative = !t.empty() && t[0] == '-';
        std::string_view digits = t;
        // from_chars does not accept a leading plus, so the sign is cut off here. A minus is put
        // back for signed and real values by passing t.
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            digits.remove_prefix(1);
        }
        // Hexadecimal comes before the test for a real number, because e is a hex digit: 0x1e is
        // 30, not an exponent.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            std::uint64_t x = 0;
            const std::string_view hex = digits.substr(2);
            // This `end` is the pointer where the conversion stopped, and it hides the member
            // function end() for the rest of the block.
            const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), x, 16);
            if (ec != std::errc{} || end != hex.data() + hex.size()) {
                i_ = start;
                return fail("\"" + std::string(t) + "\" is not a number");
            }
            v->kind = ShellValue::Kind::Integer;
            // Keeps the 64-bit pattern: 0xFFFFFFFFFFFFFFFF is stored as -1, and -0x10 wraps
            // through unsigned arithmetic to -16.
            v->integer = static_cast<std::int64_t>(negative ? 0 - x : x);
            return true;
        }
        const bool real = digits.find_first_of(".eE") != std::string_view::npos;
        if (!real) {
            std::int64_t x = 0;
            const std::string_view text = negative ? t : digits;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
            if (ec == std::errc{} && end == text.data() + text.size()) {
                v->kind = ShellValue::Kind::Integer;
                v->integer = x;
                return true;
            }
            // Beyond 64 bits signed: a DWORD64 written in decimal.
            std::uint64_t u = 0;
            const auto [uend, uec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), u);
            if (!negative && uec == std::errc{} && uend == digits.data() + digits.size()) {
                v->kind = ShellValue::Kind::Integer;
                // 18446744073709551615 is stored as -1, the same bits as its hexadecimal form.
                // Negative numbers below the signed range do not get this second try and are
                // refused.
                v->integer = static_cast<std::int64_t>(u);
                return true;
            }
            i_ = start;
            return fail("\"" + std::string(t) + "\" is not a number");
        }
        double d = 0;
        const std::string_view text = negative ? t : digits;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // Also refuses a value out of range for a double, such as 1e999, and leftovers as in
        // 1.5.2.
        if (ec != std::errc{} || end != text.data() + text.size()) {
            i_ = start;
            return fail("\"" + std::string(t) + "\" is not a number");
        }
        v->kind = ShellValue::Kind::Real;
        v->real = d;
        return true;
    }

    // Expects the cursor on the opening quote and appends the decoded text to `out`. Bytes outside
    // escapes are copied as they are, without any check of their encoding.
    bool string(std::string* out) {
        ++i_;  // the opening quote
        while (!end()) {
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\') {
                out->push_back(c);
                ++i_;
                continue;
            }
            ++i_;
            // A backslash as the last character leaves the loop and is reported as a missing
            // closing quote.
            if (end()) {
                break;
            }
            const char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(&cp)) {
                        return false;
                    }
                    // A surrogate pair makes one character; a lone surrogate is U+FFFD.
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                        const std::size_t back = i_;
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (hex4(&low) && low >= 0xDC00 && low < 0xE000) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            error_.clear();
                            i_ = back;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Steps back so that the column names the character after the backslash.
                    --i_;
                    return fail(std::string("unknown escape \\") + e);
            }
        }
        return fail("the string has no closing quote");
    }

    // Reads exactly four digits and moves the cursor only on success. The length test comes first
    // because from_chars is given a fixed end four bytes on.
    bool hex4(std::uint32_t* cp) {
        if (i_ + 4 > s_.size()) {
            return fail("\\u needs four hexadecimal digits");
        }
        const std::string_view h = s_.substr(i_, 4);
        const auto [end, ec] = std::from_chars(h.data(), h.data() + 4, *cp, 16);
        if (ec != std::errc{} || end != h.data() + 4) {
            return fail("\\u needs four hexadecimal digits");
        }
        i_ += 4;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;
    std::size_t error_at_ = 0;
};

}  // namespace

// When the allocation attempt fails, anything partly built is replaced by a fresh result that
// carries only the message, with no column set for it.
ShellParse parse_shell_line(std::string_view line) {
    ShellParse out;
    if (!try_allocation([&] { out = Parser(line).run(); })) {
        out = ShellParse{};
        out.error = "out of memory";
    }
    return out;
}

}  // namespace opc_tool
