// A configuration text split into its sections, to be changed by a test and written back: the
// fixture plant.txt is the starting point of most loader tests.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config_test_support.h"

namespace config_test {

inline std::string fixture_path(const std::string& name) {
    return std::string(CALVEX_CONFIG_FIXTURES) + "/" + name;
}

class ConfigText {
  public:
    struct Section {
        std::string line;                // "#PORTS"
        std::vector<std::string> lines;  // the header line first, then the rows
    };

    // Splits an 8-bit CR LF text at its section lines; text before the first one is kept.
    static ConfigText parse(const std::string& text) {
        ConfigText c;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                break;
            }
            std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            if (!line.empty() && line[0] == '#') {
                c.sections_.push_back({line, {}});
            } else if (c.sections_.empty()) {
                c.prefix_.push_back(line);
            } else {
                c.sections_.back().lines.push_back(line);
            }
        }
        return c;
    }
    static ConfigText fixture() { return parse(read_bytes(fixture_path("plant.txt"))); }

    Section& section(const std::string& line) {
        for (auto& s : sections_) {
            if (s.line == line) {
                return s;
            }
        }
        sections_.push_back({line, {"header"}});
        return sections_.back();
    }
    // The rows of a section (everything after its header line).
    std::vector<std::string> rows(const std::string& line) {
        Section& s = section(line);
        return {s.lines.begin() + 1, s.lines.end()};
    }
    ConfigText& set_rows(const std::string& line, const std::vector<std::string>& rows) {
        Section& s = section(line);
        s.lines.resize(1);
        s.lines.insert(s.lines.end(), rows.begin(), rows.end());
        return *this;
    }
    ConfigText& add_row(const std::string& line, const std::string& row) {
        section(line).lines.push_back(row);
        return *this;
    }
    ConfigText& remove(const std::string& line) {
        sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                       [&](const Section& s) { return s.line == line; }),
                        sections_.end());
        return *this;
    }
    ConfigText& rename(const std::string& line, const std::string& to) {
        section(line).line = to;
        return *this;
    }
    ConfigText& reverse() {
        std::reverse(sections_.begin(), sections_.end());
        return *this;
    }

    std::string text() const {
        std::string out;
        for (const auto& l : prefix_) {
            out += l + "\r\n";
        }
        for (const auto& s : sections_) {
            out += s.line + "\r\n";
            for (const auto& l : s.lines) {
                out += l + "\r\n";
            }
        }
        return out;
    }
    // Writes the text (8-bit, or UTF-16LE with its byte order mark) and answers the path.
    std::string write(const TempDir& dir, const std::string& name = "plant.txt",
                      bool utf16 = false) const {
        const std::string p = dir.file(name);
        write_bytes(p, utf16 ? utf16le_with_bom(text()) : text());
        return p;
    }

  private:
    std::vector<std::string> prefix_;
    std::vector<Section> sections_;
};

// A data item row of 38 columns: fields by column number, the rest 0 or empty (text columns).
inline std::string item_row(std::initializer_list<std::pair<int, std::string>> fields) {
    std::vector<std::string> row(38, "0");
    for (int text_column : {2, 11, 14, 15, 16, 17, 18, 22, 23, 24, 25, 34}) {
        row[text_column] = "";
    }
    for (const auto& [c, v] : fields) {
        row[c] = v;
    }
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        out += (i == 0 ? "" : ",") + row[i];
    }
    return out;
}

}  // namespace config_test
