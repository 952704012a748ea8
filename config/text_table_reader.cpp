#include "config/text_table_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

constexpr char16_t kCR = 0x000D;
constexpr char16_t kQuote = u'"';
constexpr char16_t kComma = u',';

// Windows-1252 0x80..0x9F; the five unassigned bytes map to the C1 control of the same value,
// as Windows itself converts them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::u16string upper_ascii(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

// Opens the file read-only with read sharing only. S_OK with *fd and *path set; E_HANDLE with
// *detail set otherwise.
HRESULT open_file(std::u16string_view file_name, UniqueFd* fd, std::string* path,
                  std::string* detail) {
    *path = utf16_to_utf8(text_file_name(file_name));
    if (path->empty() || path->find('\0') != std::string::npos) {
        *detail = "\"" + *path + "\" is not a valid file name";
        return E_HANDLE;
    }
    UniqueFd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) {
        *detail = "cannot open " + *path + ": " + std::strerror(errno);
        return E_HANDLE;
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        *detail = "cannot open " + *path + ": not a file";
        return E_HANDLE;
    }
    // Read sharing only: a writer that holds an exclusive lock keeps us out.
    if (::flock(f.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *detail = "cannot open " + *path + ": locked by another process";
        return E_HANDLE;
    }
    *fd = std::move(f);
    return S_OK;
}

// Reads up to `size` bytes, fewer only at the end of the file. -1 on a read error.
ssize_t read_full(int fd, BYTE* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, buffer + got, size - got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Checks UTF-8 a byte at a time across block boundaries, by the rules utf8_to_utf16 decodes
// with (no overlong forms, no surrogates, nothing above U+10FFFF).
class Utf8Check {
  public:
    // False when the byte makes the text invalid.
    bool next(BYTE b) {
        if (need_ == 0) {
            if (b < 0x80) {
                return true;
            }
            if ((b & 0xE0) == 0xC0) {
                need_ = 1, cp_ = b & 0x1F, min_ = 0x80;
            } else if ((b & 0xF0) == 0xE0) {
                need_ = 2, cp_ = b & 0x0F, min_ = 0x800;
            } else if ((b & 0xF8) == 0xF0) {
                need_ = 3, cp_ = b & 0x07, min_ = 0x10000;
            } else {
                return false;
            }
            return true;
        }
        if ((b & 0xC0) != 0x80) {
            need_ = 0;
            return false;
        }
        cp_ = (cp_ << 6) | (b & 0x3F);
        if (--need_ == 0) {
            return cp_ >= min_ && cp_ <= 0x10FFFF && !(cp_ >= 0xD800 && cp_ <= 0xDFFF);
        }
        return true;
    }
    // The same for a run of bytes; runs of ASCII are passed over eight bytes at a time.
    bool run(const BYTE* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (need_ == 0 && n - i >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, p + i, 8);
                if ((word & 0x8080808080808080ULL) == 0) {
                    i += 8;
                    continue;
                }
            }
            if (!next(p[i++])) {
                return false;
            }
        }
        return true;
    }
    // False when the text ends inside a character (and, between bytes, true when the next
    // byte starts one).
    bool end() const { return need_ == 0; }

  private:
    int need_ = 0;
    char32_t cp_ = 0;
    char32_t min_ = 0;
};

// True when every byte is below 0x80.
bool all_ascii(const BYTE* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        const auto* v = reinterpret_cast<const __m128i*>(p + i);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                         _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
        if (_mm_movemask_epi8(any) != 0) {
            return false;
        }
    }
#endif
    for (; i < n; ++i) {
        if (p[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_code_page(std::string_view text, CodePage* out) {
    const std::string t = lower_ascii(text);
    if (t == "auto") {
        *out = CodePage::Auto;
        return true;
    }
    if (t == "65001" || t == "utf-8" || t == "utf8") {
        *out = CodePage::Utf8;
        return true;
    }
    if (t == "1252" || t == "windows-1252" || t == "cp1252") {
        *out = CodePage::Windows1252;
        return true;
    }
    return false;
}

const char* code_page_name(CodePage cp) {
    switch (cp) {
        case CodePage::Auto:
            return "auto";
        case CodePage::Utf8:
            return "utf-8";
        case CodePage::Windows1252:
            return "windows-1252";
    }
    return "auto";
}

CodePage default_code_page() {
    CodePage cp = CodePage::Auto;
    if (const char* env = std::getenv("CALVEX_CONFIG_CODE_PAGE"); env != nullptr) {
        parse_code_page(env, &cp);
    }
    return cp;
}

std::u16string text_file_name(std::u16string_view configured_name) {
    const std::size_t dot = configured_name.rfind(u'.');
    if (dot != std::u16string_view::npos &&
        configured_name.find_first_of(u"\\/", dot) == std::u16string_view::npos) {
        return std::u16string(configured_name.substr(0, dot)) + u".txt";
    }
    return std::u16string(configured_name) + u".txt";
}

// ---------------------------------------------------------------------------------------------

namespace {

// Section names longer than this, or not ASCII, are not indexed: the reader searches for them
// from the top instead.
constexpr std::size_t kIndexedNameLength = 63;

bool indexable(std::u16string_view name) {
    if (name.size() > kIndexedNameLength) {
        return false;
    }
    for (char16_t c : name) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

HRESULT TextFileIndex::build(std::u16string_view file_name, CodePage requested,
                             std::initializer_list<std::u16string_view> table_names) {
    return build(file_name, requested, table_names.begin(), table_names.size());
}

HRESULT TextFileIndex::build(std::u16string_view file_name, CodePage requested,
                             const std::u16string_view* table_names, std::size_t count) {
    detail_.clear();
    utf16_ = false;
    code_page_ = requested == CodePage::Windows1252 ? CodePage::Windows1252 : CodePage::Utf8;
    first_non_utf8_line_ = 0;
    first_too_long_line_ = 0;
    section_count_ = 0;
    if (count > kMaxTables) {
        detail_ = "more than " + std::to_string(kMaxTables) + " tables to index";
        return E_FAIL;
    }
    HRESULT hr = guard_allocation([&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (indexable(table_names[i])) {
                sections_[section_count_++] = Section{upper_ascii(table_names[i]), 0, 0, 0};
            }
        }
    });
    if (FAILED(hr)) {
        return hr;
    }
    UniqueFd file;
    std::string path;
    hr = open_file(file_name, &file, &path, &detail_);
    if (FAILED(hr)) {
        return hr;
    }
    const int fd = file.get();
    std::vector<BYTE> block;
    hr = guard_allocation([&] { block.resize(TextTableReader::kBlockSize); });
    if (FAILED(hr)) {
        return hr;
    }
    ssize_t n = read_full(fd, block.data(), block.size());
    if (n < 0) {
        detail_ = "cannot read " + path + ": " + std::strerror(errno);
        return E_HANDLE;
    }
    std::size_t pos = 0;
    if (n >= 2 && block[0] == 0xFF && block[1] == 0xFE) {
        utf16_ = true;
        pos = 2;
    } else if (n >= 3 && block[0] == 0xEF && block[1] == 0xBB && block[2] == 0xBF) {
        code_page_ = CodePage::Utf8;
        pos = 3;
    }
    const bool check_utf8 = !utf16_ && pos == 0 && requested == CodePage::Auto;
    const std::size_t max = utf16_ ? TextTableReader::kMaxLine16 : TextTableReader::kMaxLine8;

    // The line rules of the reader: a line ends at CR, the unit after the CR is consumed unseen,
    // text after the last CR is not a line (but can be too long).
    std::array<char16_t, kIndexedNameLength + 1> head{};  // the first units of the line
    std::size_t line = 1;
    std::size_t length = 0;
    std::uint64_t base = 0;  // file offset of block[0]
    std::uint64_t line_start = pos;
    bool skip = false;
    Utf8Check utf8;
    bool utf8_ok = true;
    Section* open_section = nullptr;  // the section whose lines are being counted
    const auto close_section = [&]() {
        if (open_section != nullptr) {
            open_section->lines = line - open_section->line - 1;
            open_section = nullptr;
        }
    };
    const auto end_line = [&]() {
        if (length == 0 || head[0] != u'#') {
            return;
        }
        // Any line that starts with "#" ends the rows of a section, as it does for the reader.
        close_section();
        if (length > head.size()) {
            return;
        }
        const std::u16string_view name(head.data() + 1, length - 1);
        for (std::size_t i = 0; i < section_count_; ++i) {
            Section& s = sections_[i];
            if (s.line == 0 && s.name == name) {
                s.line = line;
                s.offset = line_start;
                open_section = &s;
            }
        }
    };
    const auto unit = [&](char16_t c, std::uint64_t next_offset) {
        if (skip) {
            skip = false;
            line_start = next_offset;
            return;
        }
        if (c == 0x000D) {
            end_line();
            ++line;
            length = 0;
            skip = true;
            line_start = next_offset;
            return;
        }
        if (length < head.size()) {
            head[length] = c;
        }
        if (++length > max && first_too_long_line_ == 0) {
            first_too_long_line_ = line;
        }
    };
    for (;;) {
        const BYTE* b = block.data();
        const std::size_t end = static_cast<std::size_t>(n);
        if (utf16_) {
            // Blocks are even and start at even offsets: a unit never straddles two; an odd last
            // byte is not a character.
            for (; pos + 1 < end; pos += 2) {
                unit(static_cast<char16_t>(b[pos] | (b[pos + 1] << 8)), base + pos + 2);
            }
        } else {
            // A line at a time: up to the next CR, the bytes only count and, at the start of a
            // line, may be a section line; UTF-8 is checked where the bytes are not ASCII. A
            // block of ASCII that starts between characters (most blocks) is valid as a whole,
            // and its lines need no check of their own.
            const bool check =
                check_utf8 && utf8_ok && !(utf8.end() && all_ascii(b + pos, end - pos));
            while (pos < end) {
                if (skip) {
                    if (check && utf8_ok && !utf8.next(b[pos])) {
                        utf8_ok = false;
                        first_non_utf8_line_ = line;
                    }
                    unit(b[pos], base + pos + 1);
                    ++pos;
                    continue;
                }
                const auto* cr = static_cast<const BYTE*>(std::memchr(b + pos, 0x0D, end - pos));
                const std::size_t stop = cr != nullptr ? static_cast<std::size_t>(cr - b) : end;
                if (check && utf8_ok && !utf8.run(b + pos, stop - pos)) {
                    utf8_ok = false;
                    first_non_utf8_line_ = line;
                }
                const std::size_t count = stop - pos;
                // Only a line that starts with "#" needs its first units (every other line
                // copied 64 bytes for nothing).
                if (count > 0 && length == 0) {
                    head[0] = b[pos];
                }
                if (count > 0 && head[0] == u'#') {
                    for (std::size_t k = 0; k < count && length + k < head.size(); ++k) {
                        head[length + k] = b[pos + k];
                    }
                }
                length += count;
                if (length > max && first_too_long_line_ == 0) {
                    first_too_long_line_ = line;
                }
                pos = stop;
                if (cr != nullptr) {
                    if (check && utf8_ok && !utf8.next(0x0D)) {
                        utf8_ok = false;
                        first_non_utf8_line_ = line;
                    }
                    unit(0x000D, base + pos + 1);
                    ++pos;
                }
            }
        }
        base += end;
        n = read_full(fd, block.data(), block.size());
        if (n < 0) {
            detail_ = "cannot read " + path + ": " + std::strerror(errno);
            return E_FAIL;
        }
        if (n == 0) {
            break;
        }
        pos = 0;
    }
    // Text after the last CR is not a line: `line` is one past the last line here.
    close_section();
    if (check_utf8) {
        if (utf8_ok && !utf8.end()) {
            utf8_ok = false;
            first_non_utf8_line_ = line;
        }
        code_page_ = utf8_ok ? CodePage::Utf8 : CodePage::Windows1252;
    }
    return S_OK;
}

const TextFileIndex::Section* TextFileIndex::find(std::u16string_view table_name) const {
    const std::u16string name = upper_ascii(table_name);
    for (std::size_t i = 0; i < section_count_; ++i) {
        if (sections_[i].name == name) {
            return &sections_[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

HRESULT TextTableReader::open(std::u16string_view table_name, std::u16string_view file_name,
                              const TextFileIndex* index) {
    // Names, paths and details allocate; out of memory half way, the reader is left closed.
    const HRESULT hr = guard_allocation([&] { return open_steps(table_name, file_name, index); });
    if (hr == E_OUTOFMEMORY && fd_.valid() && !in_rows_) {
        (void)close();  // open: close() cannot fail here
    }
    return hr;
}

HRESULT TextTableReader::open_steps(std::u16string_view table_name, std::u16string_view file_name,
                                    const TextFileIndex* index) {
    HRESULT hr = prepare(table_name);
    if (FAILED(hr)) {
        return hr;
    }
    // Without an index of its own file, the reader makes one for its table: one pass decides
    // the code page and finds the section.
    TextFileIndex own;
    if (index == nullptr) {
        const std::u16string_view names[] = {table_};
        hr = own.build(file_name, code_page_, names, 1);
        if (FAILED(hr)) {
            detail_ = own.detail();
            return hr;
        }
        index = &own;
    }
    std::string path;
    hr = open_descriptor(file_name, &path);
    if (FAILED(hr)) {
        return hr;
    }
    if (!utf16_ && !utf8_bom_) {
        code_page_ = index->code_page();
    }
    bool found = false;
    hr = seek_indexed_section(*index, path, &found);
    if (SUCCEEDED(hr) && !found) {
        hr = search_section(path);
    }
    if (SUCCEEDED(hr)) {
        hr = skip_header_line(path);
    }
    if (SUCCEEDED(hr)) {
        in_rows_ = true;
    }
    return hr;
}

HRESULT TextTableReader::prepare(std::u16string_view table_name) {
    detail_.clear();
    if (fd_.valid()) {
        detail_ = "the reader is already open";
        return E_FAIL;
    }
    return guard_allocation([&] {
        table_ = upper_ascii(table_name);
        if (!block_) {
            block_ = std::make_unique<BYTE[]>(kBlockSize);
        }
    });
}

HRESULT TextTableReader::open_descriptor(std::u16string_view file_name, std::string* path) {
    const HRESULT hr = open_file(file_name, &fd_, path, &detail_);
    if (FAILED(hr)) {
        return hr;
    }
    in_rows_ = ended_ = has_row_ = split_ = false;
    if (!rewind()) {
        detail_ = "cannot read " + *path + ": " + std::strerror(errno);
        (void)close();  // open a moment ago: close() cannot fail here
        return E_HANDLE;
    }
    return S_OK;
}

// Straight to the section line the index found. Where the index knows of no section, or of a
// too long line before it, and should the file have changed since the index was made, *found
// stays false and the search goes from the top after all, meeting what the file holds now.
HRESULT TextTableReader::seek_indexed_section(const TextFileIndex& index, const std::string& path,
                                              bool* found) {
    *found = false;
    const TextFileIndex::Section* section = utf16_ == index.utf16() ? index.find(table_) : nullptr;
    const std::size_t too_long = index.first_too_long_line();
    if (section == nullptr || section->line == 0 || (too_long != 0 && too_long <= section->line) ||
        ::lseek(fd_.get(), static_cast<off_t>(section->offset), SEEK_SET) < 0) {
        return S_OK;
    }
    block_pos_ = block_len_ = 0;
    file_end_ = false;
    line_number_ = section->line - 1;
    *found = read_line() == LineResult::Line && is_section_line();
    if (!*found && !rewind()) {
        detail_ = "cannot read " + path + ": " + std::strerror(errno);
        (void)close();  // open: close() cannot fail here
        return E_FAIL;
    }
    return S_OK;
}

// The column header line: skipped whatever it holds, but a too long one is still too long.
HRESULT TextTableReader::skip_header_line(const std::string& path) {
    switch (const LineResult r = read_line()) {
        case LineResult::Line:
            break;
        case LineResult::End:
            ended_ = true;
            break;
        case LineResult::TooLong:
        case LineResult::ReadError:
            return line_failure(r, path);
    }
    return S_OK;
}

bool TextTableReader::rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) {
        return false;
    }
    utf16_ = utf8_bom_ = false;
    line_number_ = 0;
    block_pos_ = block_len_ = 0;
    file_end_ = false;
    line_length_ = 0;
    // Encoding from the first two bytes (a fresh file position, so the first block is there).
    bool eof = false;
    if (!fill(&eof)) {
        return eof;
    }
    if (block_len_ >= 2 && block_[0] == 0xFF && block_[1] == 0xFE) {
        utf16_ = true;
        block_pos_ = 2;
    } else if (block_len_ >= 3 && block_[0] == 0xEF && block_[1] == 0xBB && block_[2] == 0xBF) {
        utf8_bom_ = true;
        code_page_ = CodePage::Utf8;
        block_pos_ = 3;
    }
    return true;
}

bool TextTableReader::is_section_line() const {
    const std::u16string_view l = line();
    return l.size() == table_.size() + 1 && l[0] == u'#' && l.substr(1) == table_;
}

HRESULT TextTableReader::search_section(const std::string& path) {
    for (;;) {
        const LineResult r = read_line(true);
        if (r != LineResult::Line) {
            return line_failure(r, path);
        }
        if (is_section_line()) {
            return S_OK;
        }
    }
}

HRESULT TextTableReader::line_failure(LineResult r, const std::string& path) {
    switch (r) {
        case LineResult::End:
            detail_ = "section line #" + utf16_to_utf8(table_) + " not found in " + path;
            break;
        case LineResult::TooLong:
            detail_ = "line " + std::to_string(line_number_) + " of " + path +
                      " is too long (more than " +
                      (utf16_ ? std::to_string(kMaxLine16) + " characters)"
                              : std::to_string(kMaxLine8) + " bytes)");
            break;
        case LineResult::ReadError:
        case LineResult::Line:
            detail_ = "cannot read " + path + ": " + std::strerror(errno);
            break;
    }
    (void)close();  // the reader was open: close() cannot fail here
    return E_FAIL;
}

HRESULT TextTableReader::move_next() {
    detail_.clear();
    has_row_ = split_ = false;
    if (!fd_.valid() || !in_rows_) {
        detail_ = "the reader is not open";
        return E_FAIL;
    }
    if (ended_) {
        return S_FALSE;
    }
    switch (read_line()) {
        case LineResult::End:
            ended_ = true;
            return S_FALSE;
        case LineResult::TooLong:
            detail_ = "line " + std::to_string(line_number_) +
                      (utf16_ ? " is too long (more than 2047 characters)"
                              : " is too long (more than 4095 bytes)");
            return E_FAIL;
        case LineResult::ReadError:
            detail_ =
                "line " + std::to_string(line_number_) + " cannot be read: " + std::strerror(errno);
            return E_FAIL;
        case LineResult::Line:
            break;
    }
    if (line_length_ > 0 && line_[0] == u'#') {
        ended_ = true;
        return S_FALSE;
    }
    has_row_ = true;
    return S_OK;
}

namespace {

// Finds commas and quotes in a line 64 characters at a time: one bit per character, made with
// SSE2 where there is SSE2 (always on x86-64). Positions only ever grow during a split, so one
// chunk's masks are kept and the next chunk is made when a search reaches it. Nothing past the
// line's end is read.
class SeparatorScan {
  public:
    SeparatorScan(const char16_t* text, std::size_t n) : text_(text), n_(n) {}

    // The first comma or quote at or after pos; n when there is none.
    std::size_t next_separator(std::size_t pos) { return next(pos, true); }
    // The first quote at or after pos; n when there is none.
    std::size_t next_quote(std::size_t pos) { return next(pos, false); }

    // The commas at or after pos (pos < n) in its chunk that come before the chunk's next
    // quote, as bits of the chunk that starts at *base.
    std::uint64_t commas_before_quote(std::size_t pos, std::size_t* base) {
        const std::size_t chunk = pos / 64;
        if (chunk != chunk_) {
            load(chunk);
        }
        *base = chunk * 64;
        const std::uint64_t rest = ~0ULL << (pos % 64);
        const std::uint64_t quotes = quotes_ & rest;
        // All bits below the first quote (all bits when there is none).
        const std::uint64_t before = quotes == 0 ? ~0ULL : (quotes & (0 - quotes)) - 1;
        return commas_ & rest & before;
    }

  private:
    std::size_t next(std::size_t pos, bool commas) {
        while (pos < n_) {
            const std::size_t chunk = pos / 64;
            if (chunk != chunk_) {
                load(chunk);
            }
            const std::uint64_t m = ((commas ? commas_ : 0) | quotes_) & (~0ULL << (pos % 64));
            if (m != 0) {
                return chunk * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
            }
            pos = (chunk + 1) * 64;
        }
        return n_;
    }

    void load(std::size_t chunk) {
        chunk_ = chunk;
        commas_ = quotes_ = 0;
        const char16_t* p = text_ + chunk * 64;
        const std::size_t count = std::min<std::size_t>(64, n_ - chunk * 64);
        std::size_t k = 0;
#if defined(__SSE2__)
        // 16 units a time, narrowed with unsigned saturation: a unit above 0xFF becomes 0x00 or
        // 0xFF, never a comma or a quote.
        const __m128i comma = _mm_set1_epi8(',');
        const __m128i quote = _mm_set1_epi8('"');
        for (; k + 16 <= count; k += 16) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 8));
            const __m128i bytes = _mm_packus_epi16(lo, hi);
            const auto c =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)));
            const auto q =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)));
            commas_ |= std::uint64_t{c} << k;
            quotes_ |= std::uint64_t{q} << k;
        }
#endif
        for (; k < count; ++k) {
            commas_ |= std::uint64_t{p[k] == kComma} << k;
            quotes_ |= std::uint64_t{p[k] == kQuote} << k;
        }
    }

    const char16_t* text_;
    std::size_t n_;
    std::size_t chunk_ = SIZE_MAX;
    std::uint64_t commas_ = 0;
    std::uint64_t quotes_ = 0;
};

// The general rules of split_fields for one field from text[i] on, its characters copied into
// values from w on: what a field with a quote inside it needs. Returns the end of the field (a
// comma or n) and advances *w.
std::size_t split_general(const char16_t* text, std::size_t n, std::size_t i, bool in_quote,
                          char16_t* values, std::size_t* w) {
    for (; i < n; ++i) {
        const char16_t c = text[i];
        if (in_quote) {
            if (c == kQuote) {
                in_quote = false;
            } else {
                values[(*w)++] = c;
            }
        } else if (c == kComma) {
            break;
        } else {
            // A quote outside a quoted stretch is kept and opens a new stretch, so "" inside a
            // quoted field gives one quote.
            values[(*w)++] = c;
            if (c == kQuote) {
                in_quote = true;
            }
        }
    }
    return i;
}

}  // namespace

void TextTableReader::split_fields(std::u16string_view line, std::u16string* scratch,
                                   std::vector<SplitField>* out) {
    if (scratch->size() < line.size()) {
        scratch->resize(line.size());
    }
    out->resize(line.size() + 1);
    std::size_t cut = 0;
    out->resize(split_line(line, scratch->data(), out->data(), false, &cut));
}

std::size_t TextTableReader::split_line(std::u16string_view line, char16_t* values, SplitField* out,
                                        bool views_into_line, std::size_t* cut) {
    // Most values are a stretch of the line itself: a field without quotes, or one quoted
    // stretch that the comma or the line's end follows. Where the line outlives the fields
    // (the reader's own line) they are views into it; other values are copied into `values`,
    // never more than the line holds.
    const std::size_t n = line.size();
    const char16_t* const text = line.data();
    std::size_t count = 0;
    SeparatorScan scan(text, n);
    std::size_t i = 0;
    std::size_t w = 0;
    *cut = 0;
    for (;;) {
        // The common run first: fields that a comma ends before any quote of the chunk, one
        // bit each, neither quoted nor long enough to be cut.
        if (i < n) {
            std::size_t base = 0;
            for (std::uint64_t m = scan.commas_before_quote(i, &base); m != 0; m &= m - 1) {
                const std::size_t stop = base + static_cast<std::size_t>(__builtin_ctzll(m));
                SplitField f;
                f.value = std::u16string_view(text + i, stop - i);
                if (!views_into_line && stop != i) {
                    std::copy(text + i, text + stop, values + w);
                    f.value = std::u16string_view(values + w, stop - i);
                    w += stop - i;
                }
                out[count++] = f;
                i = stop + 1;
            }
        }
        SplitField f;
        const char16_t* value = text + i;
        std::size_t length = 0;
        if (i < n && text[i] == kQuote) {
            f.quoted = true;
            const std::size_t close = scan.next_quote(i + 1);
            if (close == n || close + 1 == n || text[close + 1] == kComma) {
                value = text + i + 1;
                length = close - i - 1;
                i = close == n ? n : close + 1;
                if (!views_into_line && length != 0) {
                    std::memcpy(values + w, value, length * sizeof(char16_t));
                    value = values + w;
                    w += length;
                }
            } else {
                const std::size_t start = w;
                i = split_general(text, n, i + 1, true, values, &w);
                value = values + start;
                length = w - start;
            }
        } else {
            const std::size_t stop = scan.next_separator(i);
            if (stop == n || text[stop] == kComma) {
                length = stop - i;
                i = stop;
                if (!views_into_line && length != 0) {
                    std::memcpy(values + w, value, length * sizeof(char16_t));
                    value = values + w;
                    w += length;
                }
            } else {
                const std::size_t start = w;
                std::copy(text + i, text + stop, values + w);
                w += stop - i;
                i = split_general(text, n, stop, false, values, &w);
                value = values + start;
                length = w - start;
            }
        }
        if (length > kMaxFieldLength) {
            f.cut_from = length;
            length = kMaxFieldLength;
            // Never keep half of a surrogate pair.
            const char16_t last = value[length - 1];
            if (last >= 0xD800 && last <= 0xDBFF) {
                --length;
            }
        }
        f.value = std::u16string_view(value, length);
        *cut += f.cut_from != 0 ? 1 : 0;
        out[count++] = f;
        if (i >= n) {
            return count;
        }
        ++i;  // the comma
    }
}

void TextTableReader::split_current() {
    if (split_) {
        return;
    }
    // The line stays until the next move_next, as the fields do: values may be views into it.
    // Room for the most fields and values the line can hold, kept from row to row.
    if (scratch_.size() < line_length_) {
        scratch_.resize(line_length_);
    }
    if (fields_.size() < line_length_ + 1) {
        fields_.resize(line_length_ + 1);
    }
    std::size_t cut = 0;
    field_count_ = split_line(line(), scratch_.data(), fields_.data(), true, &cut);
    cut_fields_.clear();
    for (std::size_t i = 0; cut != 0 && i < field_count_; ++i) {
        if (fields_[i].cut_from != 0) {
            cut_fields_.emplace_back(i, fields_[i].cut_from);
        }
    }
    split_ = true;
}

HRESULT TextTableReader::split_row(std::span<const SplitField>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (!has_row_) {
        return E_FAIL;
    }
    if (const HRESULT hr = guard_allocation([&] { split_current(); }); FAILED(hr)) {
        return hr;
    }
    *out = std::span<const SplitField>(fields_.data(), field_count_);
    return S_OK;
}

HRESULT TextTableReader::get_fields(SafeArray* out) {
    std::span<const SplitField> fields;
    if (out == nullptr) {
        return E_POINTER;
    }
    if (const HRESULT hr = split_row(&fields); FAILED(hr)) {
        return hr;
    }
    SafeArray array;
    HRESULT hr = SafeArray::create(VT_VARIANT, static_cast<ULONG>(fields.size()), 0, &array);
    if (FAILED(hr)) {
        return E_OUTOFMEMORY;
    }
    {
        SafeArrayAccess<VARIANT> elements(array.get());
        if (FAILED(elements.hr())) {
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const SplitField& f = fields[i];
            if (!f.quoted && f.value.empty()) {
                continue;  // VT_EMPTY
            }
            BSTR s = bstr_alloc(f.value);
            if (s == nullptr) {
                return E_OUTOFMEMORY;
            }
            elements.span()[i].vt = VT_BSTR;
            elements.span()[i].bstrVal = s;
        }
    }
    *out = std::move(array);
    return S_OK;
}

HRESULT TextTableReader::close() {
    if (!fd_.valid()) {
        return E_FAIL;
    }
    fd_.reset();
    in_rows_ = has_row_ = false;
    ended_ = true;
    return S_OK;
}

bool TextTableReader::fill(bool* eof) {
    if (file_end_) {
        *eof = true;
        return false;
    }
    const ssize_t got = read_full(fd_.get(), block_.get(), kBlockSize);
    if (got < 0) {
        *eof = false;
        return false;
    }
    if (static_cast<std::size_t>(got) < kBlockSize) {
        file_end_ = true;
    }
    block_len_ = static_cast<std::size_t>(got);
    block_pos_ = 0;
    if (got == 0) {
        *eof = true;
        return false;
    }
    return true;
}

bool TextTableReader::next_byte(BYTE* b, bool* eof) {
    if (block_pos_ >= block_len_ && !fill(eof)) {
        return false;
    }
    *b = block_[block_pos_++];
    return true;
}

bool TextTableReader::next_unit(char16_t* unit, bool* eof) {
    BYTE lo = 0;
    if (!next_byte(&lo, eof)) {
        return false;
    }
    if (!utf16_) {
        *unit = lo;
        return true;
    }
    BYTE hi = 0;
    if (!next_byte(&hi, eof)) {
        return false;  // an odd last byte is not a character
    }
    *unit = static_cast<char16_t>(lo | (hi << 8));
    return true;
}

TextTableReader::LineResult TextTableReader::read_line(bool section_lines_only) {
    if (!utf16_) {
        return read_line_8bit(section_lines_only);
    }
    std::size_t length = 0;
    line_length_ = 0;
    ++line_number_;
    for (;;) {
        char16_t c = 0;
        bool eof = false;
        if (!next_unit(&c, &eof)) {
            // Text after the last CR is not a line.
            return eof ? LineResult::End : LineResult::ReadError;
        }
        if (c == kCR) {
            char16_t ignored = 0;
            if (!next_unit(&ignored, &eof) && !eof) {
                return LineResult::ReadError;
            }
            break;
        }
        if (length == kMaxLine16) {
            return LineResult::TooLong;
        }
        line_[length++] = c;
    }
    line_length_ = length;
    return LineResult::Line;
}

// The same rules as for UTF-16, a block at a time: up to the next CR is copied whole.
TextTableReader::LineResult TextTableReader::read_line_8bit(bool section_lines_only) {
    std::size_t length = 0;
    line_length_ = 0;
    ++line_number_;
    for (;;) {
        bool eof = false;
        if (block_pos_ >= block_len_ && !fill(&eof)) {
            // Text after the last CR is not a line.
            return eof ? LineResult::End : LineResult::ReadError;
        }
        const BYTE* start = block_.get() + block_pos_;
        const std::size_t available = block_len_ - block_pos_;
        const auto* cr = static_cast<const BYTE*>(std::memchr(start, 0x0D, available));
        const std::size_t chunk = cr != nullptr ? static_cast<std::size_t>(cr - start) : available;
        if (length + chunk > kMaxLine8) {
            return LineResult::TooLong;
        }
        if (length == 0 && cr != nullptr && block_pos_ + chunk + 1 < block_len_) {
            // The whole line and the character after its CR are in the block (most lines):
            // decoded from there, without the copy into the line's byte buffer.
            block_pos_ += chunk + 2;
            if (!section_lines_only || (chunk > 0 && start[0] == '#')) {
                decode_8bit(start, chunk);
            }
            return LineResult::Line;
        }
        std::memcpy(raw_.data() + length, start, chunk);
        length += chunk;
        block_pos_ += chunk;
        if (cr != nullptr) {
            ++block_pos_;
            BYTE ignored = 0;  // the character after the CR, unseen
            if (!next_byte(&ignored, &eof) && !eof) {
                return LineResult::ReadError;
            }
            break;
        }
    }
    if (!section_lines_only || (length > 0 && raw_[0] == '#')) {
        decode_8bit(raw_.data(), length);
    }
    return LineResult::Line;
}

void TextTableReader::decode_8bit(const BYTE* raw, std::size_t bytes) {
    std::size_t out = 0;
    if (code_page_ == CodePage::Windows1252) {
        for (std::size_t i = 0; i < bytes; ++i) {
            const BYTE b = raw[i];
            line_[out++] = (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : char16_t{b};
        }
        line_length_ = out;
        return;
    }
    // UTF-8; a malformed byte becomes U+FFFD, one per byte, as everywhere else in the server.
    // Each character takes at least as many bytes as UTF-16 units, so the line buffer holds it.
    // Lines are mostly ASCII: that run is widened as it is (a byte is its own character), and
    // decoding starts at the first other byte, which starts a character.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (bytes - out >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + out));
        if (_mm_movemask_epi8(v) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line_.data() + out),
                         _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line_.data() + out + 8),
                         _mm_unpackhi_epi8(v, zero));
        out += 16;
    }
#endif
    while (bytes - out >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, raw + out, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            break;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            line_[out + k] = raw[out + k];
        }
        out += 8;
    }
    while (out < bytes && raw[out] < 0x80) {
        line_[out] = raw[out];
        ++out;
    }
    out += utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(raw + out), bytes - out),
                         line_.data() + out);
    line_length_ = out;
}
