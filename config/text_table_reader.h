// TextTableReader: reads one table (one section) of the configuration text file.
//
// The file holds every table of the configuration, each in a section that starts with a line
// "#" + the table name in capitals. A reader opens the file for one table, searches it from the
// top for the section line, skips the column header line after it and then yields the rows up to
// the next line that starts with "#" or the end of the file.
//
// Lexical rules:
// - Encoding, decided from the first two bytes: FF FE is UTF-16 little-endian (the two bytes are
//   a byte order mark); anything else is 8-bit text in the configured code page. The default,
//   auto, reads an 8-bit file as UTF-8 when all its bytes are valid UTF-8 and as Windows-1252
//   otherwise, decided once for the whole file by a first pass over its bytes (a file written
//   by a Windows tool in its ANSI code page is then read as it was meant, not with U+FFFD for
//   every accented letter). A setting can force UTF-8 or Windows-1252. A UTF-8 byte order mark
//   (EF BB BF) at the start of an 8-bit file is skipped and the file is then read as UTF-8
//   whatever the setting.
// - A line ends at CR; the one character after the CR is consumed unseen (it is expected to be
//   LF). Text after the last CR is not a line. A line longer than 4,095 bytes (8-bit) or 2,047
//   characters (UTF-16), CR not counted, is E_FAIL wherever it is met, also in an unterminated
//   tail: the reader cannot know that no CR will follow.
// - Fields are split at commas outside quoted stretches (see split_fields). A field value longer
//   than 248 characters is cut to 248; the cut is reported through cut_fields().
//
// Memory does not grow with the file: the file is read in blocks of kBlockSize bytes into a
// fixed buffer and each line is assembled in a fixed line buffer. One reader per table; not
// shared between threads.
//
// Speed: a TextFileIndex made by one pass over the file finds every wanted section line and
// decides the code page; readers opened with it start at their section instead of searching
// the whole file from the top, eighteen times per load. A row is split with one bit per comma
// and quote, 64 characters at a time, and fields without inner quotes are views into the line
// rather than copies (a split costs about a nanosecond per field).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/safearray.h"

// The 8-bit code page of configuration files that do not start with FF FE.
enum class CodePage : std::uint8_t {
    Auto,         // the default: UTF-8 when the whole file is valid UTF-8, else Windows-1252
    Utf8,         // 65001: operators here write UTF-8
    Windows1252,  // 1252, Western European text written by Windows tools
};

// "auto", "65001", "utf-8", "utf8", "1252", "windows-1252", "cp1252" (any case); false
// otherwise.
bool parse_code_page(std::string_view text, CodePage* out);
// "auto", "utf-8" or "windows-1252".
const char* code_page_name(CodePage cp);
// The code page named by the environment variable CALVEX_CONFIG_CODE_PAGE, auto when it is
// not set or names no known code page.
CodePage default_code_page();

// The file that is actually read for a configured name: the extension (the text from the last
// "." that no "\" or "/" follows) is replaced by ".txt"; without one ".txt" is appended.
std::u16string text_file_name(std::u16string_view configured_name);

// One field of a row: its value, whether it started with a quote (a quoted field is a text even
// when it is empty), and its original length when the value was cut to 248 characters.
struct SplitField {
    std::u16string_view value;  // into the scratch buffer (or, for the reader's rows, its line)
    bool quoted = false;
    std::size_t cut_from = 0;  // original length when the value was cut, else 0
};

// What one pass over a configuration file finds out: its encoding, the code page of an 8-bit
// file (auto decided), the first line that is not UTF-8, the first too long line, and where the
// first section line of each wanted table stands. Memory is fixed: a block buffer during the
// pass and one entry per wanted table.
class TextFileIndex {
  public:
    static constexpr std::size_t kMaxTables = 32;

    struct Section {
        std::u16string name;       // in capitals, without "#"
        std::size_t line = 0;      // 1-based line of the section line; 0: not in the file
        std::uint64_t offset = 0;  // byte offset of the section line
        // Lines after the section line up to the next line that starts with "#" or the end of
        // the file, the column header line included: no more rows than that can follow (the
        // loader sizes its ID maps by it).
        std::size_t lines = 0;
    };

    // Reads the whole file (the ".txt" rule applies) once. `requested` is the code page setting;
    // auto is decided here. S_OK; E_HANDLE when the file cannot be opened; E_FAIL when it cannot
    // be read or more than kMaxTables names are given (detail() says which).
    CALVEX_NODISCARD HRESULT build(std::u16string_view file_name, CodePage requested,
                                   std::initializer_list<std::u16string_view> table_names);
    CALVEX_NODISCARD HRESULT build(std::u16string_view file_name, CodePage requested,
                                   const std::u16string_view* table_names, std::size_t count);

    bool utf16() const { return utf16_; }
    // Utf8 or Windows1252 for an 8-bit file (never auto); Utf8 after a UTF-8 byte order mark.
    CodePage code_page() const { return code_page_; }
    // The first line holding bytes that are not UTF-8 (0: none, or not an 8-bit file). Only
    // looked for when the requested code page is auto.
    std::size_t first_non_utf8_line() const { return first_non_utf8_line_; }
    // The first line longer than the reader takes (0: none).
    std::size_t first_too_long_line() const { return first_too_long_line_; }
    // The section of a table (name compared in capitals); nullptr when it is not one of the
    // names the index was built for.
    const Section* find(std::u16string_view table_name) const;
    const std::string& detail() const { return detail_; }

  private:
    bool utf16_ = false;
    CodePage code_page_ = CodePage::Utf8;
    std::size_t first_non_utf8_line_ = 0;
    std::size_t first_too_long_line_ = 0;
    std::array<Section, kMaxTables> sections_{};
    std::size_t section_count_ = 0;
    std::string detail_;
};

// A file descriptor owned by one object: closed when the owner goes or takes another.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds fd.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

class TextTableReader {
  public:
    // Fixed, and large enough that reading costs few system calls.
    static constexpr std::size_t kBlockSize = 16384;
    static constexpr std::size_t kLineBufferBytes = 4096;
    static constexpr std::size_t kMaxLine8 = 4095;   // bytes, CR not counted
    static constexpr std::size_t kMaxLine16 = 2047;  // UTF-16 units, CR not counted
    static constexpr std::size_t kMaxFieldLength = 248;

    TextTableReader() = default;
    explicit TextTableReader(CodePage code_page) : code_page_(code_page) {}
    TextTableReader(const TextTableReader&) = delete;
    TextTableReader& operator=(const TextTableReader&) = delete;

    // Opens file_name (the ".txt" rule applies) read-only and positions on the first row of the
    // section of table_name (the name is compared in capitals, exactly, with the whole line
    // after "#"). S_OK; E_HANDLE when the file cannot be opened (missing, a directory, locked
    // by another process with an exclusive lock, not a valid name); E_FAIL when the section is
    // missing or a line on the way to it is too long (detail() says which); E_FAIL when the
    // reader is already open.
    // With an index of this file that was built for table_name, the search starts at the
    // section line the index found (and falls back to a search from the top when that line is
    // not the section line any more), and the 8-bit code page is the index's. Without one the
    // reader makes its own index first.
    CALVEX_NODISCARD HRESULT open(std::u16string_view table_name, std::u16string_view file_name,
                                  const TextFileIndex* index = nullptr);
    // S_OK when a row line was read; S_FALSE at a section line or the end of the file (and on
    // every call after that); E_FAIL for a too long line or a read error.
    CALVEX_NODISCARD HRESULT move_next();
    // The current row as a one-dimensional array of VARIANTs (lower bound 0), one per field:
    // VT_EMPTY for an empty field, VT_BSTR otherwise. E_OUTOFMEMORY when it cannot be made;
    // E_FAIL when there is no current row.
    CALVEX_NODISCARD HRESULT get_fields(SafeArray* out);
    // The current row split into fields, as get_fields gives them but without making
    // VARIANTs (an unquoted empty field is VT_EMPTY there). The views stay valid until the next
    // move_next. E_FAIL when there is no current row.
    CALVEX_NODISCARD HRESULT split_row(std::span<const SplitField>* out);
    // E_FAIL when the reader was not open.
    CALVEX_NODISCARD HRESULT close();

    bool is_open() const { return fd_.valid(); }
    bool is_utf16() const { return utf16_; }
    // The code page 8-bit lines are decoded in (auto decided at open).
    CodePage code_page() const { return code_page_; }
    // 1-based number of the current line in the file (the row after move_next).
    std::size_t line_number() const { return line_number_; }
    // The current row's raw text, decoded.
    std::u16string_view line() const { return {line_.data(), line_length_}; }
    // Fields of the current row that get_fields cut to kMaxFieldLength: (field index, original
    // length).
    const std::vector<std::pair<std::size_t, std::size_t>>& cut_fields() const {
        return cut_fields_;
    }
    // What went wrong in the last failing call, for people: "line 12 is longer than 4095
    // bytes", "section line #PORTS not found". Empty after success.
    const std::string& detail() const { return detail_; }

    // Splits a line into fields: at every comma outside a quoted stretch. A field that starts
    // with a quote starts inside a stretch (that quote is not kept); inside a stretch a quote
    // ends it and a comma is ordinary; outside, a quote is kept and opens a stretch. Nothing is
    // trimmed. scratch receives the values and must outlive the views in out.
    static void split_fields(std::u16string_view line, std::u16string* scratch,
                             std::vector<SplitField>* out);

  private:
    enum class LineResult { Line, End, TooLong, ReadError };
    // The steps of open().
    CALVEX_NODISCARD HRESULT open_steps(std::u16string_view table_name,
                                        std::u16string_view file_name, const TextFileIndex* index);
    CALVEX_NODISCARD HRESULT prepare(std::u16string_view table_name);
    CALVEX_NODISCARD HRESULT open_descriptor(std::u16string_view file_name, std::string* path);
    CALVEX_NODISCARD HRESULT seek_indexed_section(const TextFileIndex& index,
                                                  const std::string& path, bool* found);
    CALVEX_NODISCARD HRESULT skip_header_line(const std::string& path);
    bool rewind();
    CALVEX_NODISCARD HRESULT search_section(const std::string& path);
    CALVEX_NODISCARD HRESULT line_failure(LineResult r, const std::string& path);
    bool is_section_line() const;
    // With section_lines_only, an 8-bit line that does not start with "#" is not decoded
    // (line() is empty then): all a search for the section line needs.
    LineResult read_line(bool section_lines_only = false);
    LineResult read_line_8bit(bool section_lines_only);
    bool fill(bool* eof);
    bool next_unit(char16_t* unit, bool* eof);
    bool next_byte(BYTE* b, bool* eof);
    // Decodes `bytes` bytes of an 8-bit line (in the block or in raw_) into line_.
    void decode_8bit(const BYTE* raw, std::size_t bytes);
    void split_current();
    // split_fields into out, which has room for line.size() + 1 fields, and values, which
    // has room for line.size() units. With views_into_line the values may also be views into
    // `line`, which must then outlive them as well. Returns the number of fields; *cut
    // receives the number of them that were cut.
    static std::size_t split_line(std::u16string_view line, char16_t* values, SplitField* out,
                                  bool views_into_line, std::size_t* cut);

    CodePage code_page_ = default_code_page();
    UniqueFd fd_;
    bool utf16_ = false;
    bool utf8_bom_ = false;
    bool in_rows_ = false;
    bool ended_ = false;  // S_FALSE given: a section line or the end was met
    bool has_row_ = false;
    std::size_t line_number_ = 0;
    std::string detail_;
    std::u16string table_;

    std::unique_ptr<BYTE[]> block_;  // kBlockSize bytes, made at the first open
    std::size_t block_pos_ = 0;
    std::size_t block_len_ = 0;
    bool file_end_ = false;

    std::array<BYTE, kLineBufferBytes> raw_{};       // 8-bit line before decoding
    std::array<char16_t, kLineBufferBytes> line_{};  // decoded line
    std::size_t line_length_ = 0;

    std::u16string scratch_;
    std::vector<SplitField> fields_;  // room for the longest row yet; field_count_ used
    std::size_t field_count_ = 0;
    bool split_ = false;  // fields_ hold the current row
    std::vector<std::pair<std::size_t, std::size_t>> cut_fields_;
};
