// The item lines of calvex-poll --config and calvex-opc (read, write, subscribe, monitor): one
// JSON line per item, or a readable table with a header. Lines may come from callback threads:
// each is printed whole, one at a time, and flushed as it comes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/quality.h"
#include "platform/com/variant.h"

namespace poll_tool {

// A read whose result succeeded with good quality.
bool good_read(Quality quality, HRESULT result);

class ItemLines {
  public:
    // `item_width`: the first column's width in the table (the longest item ID).
    ItemLines(bool json, std::FILE* out, std::size_t item_width);

    void read_line(const std::string& item, const VARIANT& value, Quality quality, FILETIME time,
                   HRESULT result);
    // A write, or an item that could not be read at all (`read`: in the read table's columns).
    void result_line(const std::string& item, HRESULT result, bool read);
    void print(const std::string& text);

    // The width for items read and items written (anything with an `item` member).
    template <class Writes>
    static std::size_t width_of(const std::vector<std::string>& items, const Writes& writes) {
        std::size_t width = 4;
        for (const std::string& id : items) {
            width = std::max(width, id.size());
        }
        for (const auto& w : writes) {
            width = std::max(width, w.item.size());
        }
        return width;
    }

  private:
    void print_locked(const std::string& text);
    void header(bool read);
    void row(const std::vector<std::string>& cells);

    const bool json_;
    std::FILE* const out_;
    const std::size_t width_;
    std::mutex lock_;  // a leaf
    bool header_done_ = false;
};

}  // namespace poll_tool
