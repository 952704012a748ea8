/*
 * Turns the results of item reads and writes into output lines, either one JSON object per line or
 * a padded text table. read_line and result_line build the cells or the JSON object and pass them
 * to print_locked, for the table by way of header and row. The public methods take lock_ and the
 * private ones expect it held: std::mutex is not recursive, so a private method that called print
 * would lock twice.
 */
#include "tools/poll/item_lines.h"

#include <algorithm>
#include <iterator>

#include "platform/com/vartype.h"
#include "tools/common/json.h"
#include "tools/poll/variant_json.h"

namespace poll_tool {

using calvex_tools::Json;

namespace {

const char* quality_word(Quality q) {
    switch (quality_class(q)) {
        case OPC_QUALITY_GOOD:
            return "good";
        case OPC_QUALITY_UNCERTAIN:
            return "uncertain";
        default:
            return "bad";
    }
}

}  // namespace

bool good_read(Quality quality, HRESULT result) {
    return SUCCEEDED(result) && quality_class(quality) == OPC_QUALITY_GOOD;
}

ItemLines::ItemLines(bool json, std::FILE* out, std::size_t item_width)
    : json_(json), out_(out), width_(item_width) {}

void ItemLines::read_line(const std::string& item, const VARIANT& value, Quality quality,
                          FILETIME time, HRESULT result) {
    // Converted before the lock is taken, so a long array does not hold up another thread's line.
    const Json v = variant_json(value);
    const Json t = timestamp_json(time);
    std::lock_guard<std::mutex> guard(lock_);
    if (json_) {
        Json line = Json::object();
        line["item"] = item;
        line["vt"] = value.vt;
        line["value"] = v;
        line["quality"] = quality;
        line["timestamp"] = t;
        line["result"] = result_hex(result);
        print_locked(calvex_tools::json_line(line));
        return;
    }
    header(true);
    char q[24];
    std::snprintf(q, sizeof q, "0x%02X %s", quality, quality_word(quality));
    row({item, vartype_name(value.vt), calvex_tools::json_line(v), q,
         t.is_null() ? "-" : t.get<std::string>(), hresult_text(result)});
}

void ItemLines::result_line(const std::string& item, HRESULT result, bool read) {
    std::lock_guard<std::mutex> guard(lock_);
    if (json_) {
        Json line = Json::object();
        line["item"] = item;
        line["result"] = result_hex(result);
        print_locked(calvex_tools::json_line(line));
        return;
    }
    header(read);
    if (read) {
        row({item, "-", "-", "-", "-", hresult_text(result)});
    } else {
        row({item, hresult_text(result)});
    }
}

void ItemLines::print(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    print_locked(text);
}

void ItemLines::print_locked(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);  // a subscription's lines as they come
}

// The first table line settles the columns: a later call with the other value of `read` gets no
// second header.
void ItemLines::header(bool read) {
    if (header_done_) {
        return;
    }
    header_done_ = true;
    if (read) {
        row({"ITEM", "VT", "VALUE", "QUALITY", "TIMESTAMP", "RESULT"});
    } else {
        row({"ITEM", "RESULT"});
    }
}

void ItemLines::row(const std::vector<std::string>& cells) {
    static const std::size_t kWidths[] = {0, 14, 16, 14, 24};
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        std::string cell = cells[i];
        // Column 0 takes width_, so the leading 0 in kWidths is only a placeholder. The last cell
        // is not padded, which leaves no trailing blanks, and a cell longer than its column is
        // kept whole and pushes the rest of its row to the right.
        const std::size_t w = i == 0 ? width_ : i < std::size(kWidths) ? kWidths[i] : 0;
        if (i + 1 < cells.size()) {
            cell.resize(std::max(cell.size(), w), ' ');
            cell += ' ';
        }
        text += cell;
    }
    print_locked(text);
}

}  // namespace poll_tool
