#include "opcae/message_format.h"

#include <algorithm>
#include <optional>

namespace {

bool is_digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// A run of decimal digits at `pos`, capped; moves `pos` past it.
std::size_t read_number(std::u16string_view s, std::size_t& pos) {
    std::size_t n = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        n = std::min(n * 10 + static_cast<std::size_t>(s[pos] - u'0'), kMaxMessageFieldWidth);
        ++pos;
    }
    return n;
}

struct Insertion {
    bool left = false;
    std::size_t width = 0;
    std::optional<std::size_t> precision;
};

// The string insertion that starts with the '%' at `start`: flags, width, precision, an
// optional 'l' and 's'. On success `end` is just past the 's'; otherwise it is where the
// sequence stopped being one.
std::optional<Insertion> parse_insertion(std::u16string_view s, std::size_t start,
                                         std::size_t& end) {
    Insertion ins;
    std::size_t pos = start + 1;
    while (pos < s.size() &&
           std::u16string_view(u"-+ #0").find(s[pos]) != std::u16string_view::npos) {
        if (s[pos] == u'-')
            ins.left = true;
        ++pos;
    }
    ins.width = read_number(s, pos);
    if (pos < s.size() && s[pos] == u'.') {
        ++pos;
        ins.precision = read_number(s, pos);
    }
    if (pos < s.size() && s[pos] == u'l')
        ++pos;
    end = pos;
    if (pos < s.size() && s[pos] == u's') {
        end = pos + 1;
        return ins;
    }
    return std::nullopt;
}

// At most `limit` code units of `text`, not splitting a surrogate pair.
std::u16string_view cut(std::u16string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t n = limit;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return text.substr(0, n);
}

void insert(std::u16string& out, const Insertion& ins, std::u16string_view text) {
    const std::u16string_view shown = ins.precision ? cut(text, *ins.precision) : text;
    const std::size_t pad = ins.width > shown.size() ? ins.width - shown.size() : 0;
    if (!ins.left)
        out.append(pad, u' ');
    out.append(shown);
    if (ins.left)
        out.append(pad, u' ');
}

}  // namespace

std::u16string format_alarm_message(std::u16string_view format, std::u16string_view item_text,
                                    std::u16string_view text) {
    std::u16string out;
    out.reserve(format.size() + item_text.size() + text.size());
    int inserted = 0;
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t percent = format.find(u'%', pos);
        if (percent == std::u16string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, percent - pos));
        if (percent + 1 < format.size() && format[percent + 1] == u'%') {
            out.push_back(u'%');
            pos = percent + 2;
            continue;
        }
        std::size_t end = percent + 1;
        if (const auto ins = parse_insertion(format, percent, end)) {
            if (inserted == 0)
                insert(out, *ins, item_text);
            else if (inserted == 1)
                insert(out, *ins, text);
            ++inserted;
        } else {
            // Not an insertion: copied up to where it stopped being one, and the rest is read
            // again from there (so "%5%s" is "%5" and an insertion).
            out.append(format.substr(percent, end - percent));
        }
        pos = end;
    }
    return out;
}
