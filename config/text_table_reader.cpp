#include "config/text_table_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

bool parse_code_page(std::string_view text, CodePage* out) {
    const std::string t = lower_ascii(text);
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
    return cp == CodePage::Windows1252 ? "windows-1252" : "utf-8";
}

CodePage default_code_page() {
    CodePage cp = CodePage::Utf8;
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

TextTableReader::~TextTableReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

HRESULT TextTableReader::open(std::u16string_view table_name, std::u16string_view file_name) {
    detail_.clear();
    if (fd_ >= 0) {
        detail_ = "the reader is already open";
        return E_FAIL;
    }
    const std::string path = utf16_to_utf8(text_file_name(file_name));
    if (path.empty() || path.find('\0') != std::string::npos) {
        detail_ = "\"" + path + "\" is not a valid file name";
        return E_HANDLE;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        detail_ = "cannot open " + path + ": " + std::strerror(errno);
        return E_HANDLE;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        detail_ = "cannot open " + path + ": not a file";
        ::close(fd);
        return E_HANDLE;
    }
    // Read sharing only: a writer that holds an exclusive lock keeps us out.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        detail_ = "cannot open " + path + ": locked by another process";
        ::close(fd);
        return E_HANDLE;
    }
    fd_ = fd;
    utf16_ = false;
    in_rows_ = ended_ = has_row_ = false;
    line_number_ = 0;
    block_pos_ = block_len_ = 0;
    file_end_ = false;
    line_length_ = 0;

    // Encoding from the first two bytes (a fresh file position, so the first block is there).
    BYTE b0 = 0;
    bool eof = false;
    if (next_byte(&b0, &eof)) {
        if (block_len_ >= 2 && block_[0] == 0xFF && block_[1] == 0xFE) {
            utf16_ = true;
            block_pos_ = 2;
        } else if (block_len_ >= 3 && block_[0] == 0xEF && block_[1] == 0xBB && block_[2] == 0xBF) {
            code_page_ = CodePage::Utf8;
            block_pos_ = 3;
        } else {
            block_pos_ = 0;
        }
    } else if (!eof) {
        detail_ = "cannot read " + path + ": " + std::strerror(errno);
        close();
        return E_HANDLE;
    }

    table_.clear();
    for (char16_t c : table_name) {
        table_.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c);
    }
    const std::string section = "#" + utf16_to_utf8(table_);
    for (;;) {
        switch (read_line()) {
            case LineResult::End:
                detail_ = "section line " + section + " not found in " + path;
                close();
                return E_FAIL;
            case LineResult::TooLong:
                detail_ = "line " + std::to_string(line_number_) + " of " + path +
                          " is too long (more than " +
                          (utf16_ ? std::to_string(kMaxLine16) + " characters)"
                                  : std::to_string(kMaxLine8) + " bytes)");
                close();
                return E_FAIL;
            case LineResult::ReadError:
                detail_ = "cannot read " + path + ": " + std::strerror(errno);
                close();
                return E_FAIL;
            case LineResult::Line:
                break;
        }
        const std::u16string_view l = line();
        if (l.size() == table_.size() + 1 && l[0] == u'#' && l.substr(1) == table_) {
            break;
        }
    }
    // The column header line: skipped whatever it holds, but a too long one is still too long.
    switch (read_line()) {
        case LineResult::Line:
            break;
        case LineResult::End:
            ended_ = true;
            break;
        case LineResult::TooLong:
            detail_ = "line " + std::to_string(line_number_) + " of " + path +
                      (utf16_ ? " is too long (more than 2047 characters)"
                              : " is too long (more than 4095 bytes)");
            close();
            return E_FAIL;
        case LineResult::ReadError:
            detail_ = "cannot read " + path + ": " + std::strerror(errno);
            close();
            return E_FAIL;
    }
    in_rows_ = true;
    return S_OK;
}

HRESULT TextTableReader::move_next() {
    detail_.clear();
    has_row_ = false;
    if (fd_ < 0 || !in_rows_) {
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

void TextTableReader::split_fields(std::u16string_view line, std::u16string* scratch,
                                   std::vector<SplitField>* out) {
    scratch->clear();
    scratch->reserve(line.size());  // values never outgrow the line: views stay valid
    out->clear();
    const std::size_t n = line.size();
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = scratch->size();
        SplitField f;
        bool in_quote = false;
        if (i < n && line[i] == kQuote) {
            f.quoted = in_quote = true;
            ++i;
        }
        for (; i < n; ++i) {
            const char16_t c = line[i];
            if (in_quote) {
                if (c == kQuote) {
                    in_quote = false;
                } else {
                    scratch->push_back(c);
                }
            } else if (c == kComma) {
                break;
            } else {
                // A quote outside a quoted stretch is kept and opens a new stretch, so "" inside
                // a quoted field gives one quote.
                scratch->push_back(c);
                if (c == kQuote) {
                    in_quote = true;
                }
            }
        }
        std::size_t length = scratch->size() - start;
        if (length > kMaxFieldLength) {
            f.cut_from = length;
            length = kMaxFieldLength;
            // Never keep half of a surrogate pair.
            const char16_t last = (*scratch)[start + length - 1];
            if (last >= 0xD800 && last <= 0xDBFF) {
                --length;
            }
        }
        f.value = std::u16string_view(scratch->data() + start, length);
        out->push_back(f);
        if (i >= n) {
            break;
        }
        ++i;  // the comma
    }
}

HRESULT TextTableReader::get_fields(SafeArray* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (!has_row_) {
        return E_FAIL;
    }
    split_fields(line(), &scratch_, &fields_);
    cut_fields_.clear();
    SafeArray array;
    HRESULT hr = SafeArray::create(VT_VARIANT, static_cast<ULONG>(fields_.size()), 0, &array);
    if (FAILED(hr)) {
        return E_OUTOFMEMORY;
    }
    {
        SafeArrayAccess<VARIANT> elements(array.get());
        if (FAILED(elements.hr())) {
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const SplitField& f = fields_[i];
            if (f.cut_from != 0) {
                cut_fields_.emplace_back(i, f.cut_from);
            }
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
    if (fd_ < 0) {
        return E_FAIL;
    }
    ::close(fd_);
    fd_ = -1;
    in_rows_ = has_row_ = false;
    ended_ = true;
    return S_OK;
}

bool TextTableReader::next_byte(BYTE* b, bool* eof) {
    if (block_pos_ >= block_len_) {
        if (file_end_) {
            *eof = true;
            return false;
        }
        std::size_t got = 0;
        while (got < kBlockSize) {
            const ssize_t r = ::read(fd_, block_.data() + got, kBlockSize - got);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *eof = false;
                return false;
            }
            if (r == 0) {
                file_end_ = true;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        block_len_ = got;
        block_pos_ = 0;
        if (got == 0) {
            *eof = true;
            return false;
        }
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

TextTableReader::LineResult TextTableReader::read_line() {
    const std::size_t max = utf16_ ? kMaxLine16 : kMaxLine8;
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
        if (length == max) {
            return LineResult::TooLong;
        }
        if (utf16_) {
            line_[length] = c;
        } else {
            raw_[length] = static_cast<BYTE>(c);
        }
        ++length;
    }
    if (utf16_) {
        line_length_ = length;
    } else {
        decode_8bit(length);
    }
    return LineResult::Line;
}

void TextTableReader::decode_8bit(std::size_t bytes) {
    std::size_t out = 0;
    if (code_page_ == CodePage::Windows1252) {
        for (std::size_t i = 0; i < bytes; ++i) {
            const BYTE b = raw_[i];
            line_[out++] = (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : char16_t{b};
        }
        line_length_ = out;
        return;
    }
    // UTF-8; a malformed byte becomes U+FFFD, one per byte, as everywhere else in the server.
    // Each character takes at least as many bytes as UTF-16 units, so the line buffer holds it.
    out = utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(raw_.data()), bytes),
                        line_.data());
    line_length_ = out;
}
