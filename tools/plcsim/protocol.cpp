/*
 * Turns one request frame into reply bytes with release times, using no clock or I/O of its own.
 * Plc::handle() picks the station from the frame, settles which faults apply and hands the frame
 * to serve(), where a short-lived Server reads or writes the station's memory. The reply then gets
 * its delivery faults: the sum is spoilt first, then noise goes in front, and last the bytes are
 * cut into timed chunks. Writes check their fields and range before they touch memory, so a
 * refused request changes nothing. The stations and the noise generator live on in Plc between
 * requests.
 */
#include "tools/plcsim/protocol.h"

#include <cstdio>

namespace plcsim {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Uses the low 8 bits only, so a bad sum of 0xFF + 1 wraps to "00" and still fills two digits.
std::string hex2(unsigned value) {
    return {kHexDigits[(value >> 4) & 0xF], kHexDigits[value & 0xF]};
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

unsigned sum_value(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    return sum & 0xFF;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper_hex(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}
// Needs a character that passed is_upper_hex(): a lowercase 'a' would come out as 42, not 10.
int hex_value(char c) {
    return is_digit(c) ? c - '0' : c - 'A' + 10;
}

// A decimal register number or count: 1 to 6 digits (the master prints at least 2 or 4, more
// for large numbers).
std::optional<std::size_t> parse_decimal(std::string_view text) {
    // Six digits cap the value at 999999, so the later step from word number to bit number (times
    // 16) cannot overflow.
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// Exactly `digits` uppercase hexadecimal digits.
std::optional<unsigned> parse_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (!is_upper_hex(c)) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(hex_value(c));
    }
    return value;
}

// A bit field of a write: "0001" sets, "0000" clears; anything else is malformed.
std::optional<bool> parse_bit_field(std::string_view text) {
    if (text == "0001") {
        return true;
    }
    if (text == "0000") {
        return false;
    }
    return std::nullopt;
}

// Returns at least one part, and keeps empty ones: "1,,2" gives "1", "" and "2". The field parsers
// then reject an empty part as malformed. The parts are views into the text and are valid only as
// long as it is.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string_view leading_letters(std::string_view body) {
    std::size_t n = 0;
    while (n < body.size() && body[n] >= 'A' && body[n] <= 'Z') {
        ++n;
    }
    return body.substr(0, n);
}

// Works on one request for one station. It holds references into the station, which must outlive
// it.
class Server {
  public:
    explicit Server(Station& station) : station_(station), memory_(station.memory) {}

    // The kind doubles as the index into error_codes, so the codes must stay in the order of
    // ErrorKind. The kind is also returned, for the transmit note in handle().
    Served error(ErrorKind kind) const {
        const auto& code = station_.error_codes[static_cast<std::size_t>(kind)];
        return {make_frame(station_.number, station_.error_command, code), kind};
    }

    // Body "D0010,2" asks for D words 10 and 11. Letters are judged before the numbers, and the
    // numbers before the range, which decides the error code when several things are wrong.
    Served read(std::string_view body) const {
        const auto letters = leading_letters(body);
        const auto designator = find_designator(letters, false, station_.plc_type);
        if (!designator) {
            return error(ErrorKind::Designator);
        }
        const auto parts = split_commas(body.substr(letters.size()));
        if (parts.size() != 2) {
            return error(ErrorKind::Format);
        }
        const auto first = parse_decimal(parts[0]);
        const auto count = parse_decimal(parts[1]);
        if (!first || !count || *count == 0) {
            return error(ErrorKind::Format);
        }
        const Bank bank = designator->bank;
        // Must come before the loops below, which dereference the results of word() and status()
        // without a check.
        if (!memory_.in_range(bank, *first, *count)) {
            return error(ErrorKind::Range);
        }
        std::string data;
        for (std::size_t i = 0; i < *count; ++i) {
            data += hex4(*memory_.word(bank, *first + i));
        }
        // Timers and counters add their status bits after the last value, not next to each value:
        // values 5 and 6 with status on and off give "000500060100".
        if (bank == Bank::T || bank == Bank::C) {
            for (std::size_t i = 0; i < *count; ++i) {
                data += *memory_.status(bank, *first + i) ? "01" : "00";
            }
        }
        return {make_frame(station_.number, "DR", data), std::nullopt};
    }

    // Body "D0010,2,1234,ABCD" splits into address, count and two value fields. The address is
    // passed on as text because bit and word writes read its last digit differently.
    Served write(std::string_view body) {
        const auto letters = leading_letters(body);
        const auto designator = find_designator(letters, true, station_.plc_type);
        if (!designator) {
            return error(ErrorKind::Designator);
        }
        const auto parts = split_commas(body.substr(letters.size()));
        // Address, count and at least one value field.
        if (parts.size() < 3) {
            return error(ErrorKind::Format);
        }
        const auto count = parse_decimal(parts[1]);
        if (!count || *count == 0) {
            return error(ErrorKind::Format);
        }
        const std::vector<std::string_view> fields(parts.begin() + 2, parts.end());
        return designator->bit_write ? write_bits(designator->bank, parts[0], *count, fields)
                                     : write_words(designator->bank, parts[0], *count, fields);
    }

  private:
    Served write_bits(Bank bank, std::string_view address, std::size_t count,
                      const std::vector<std::string_view>& fields) {
        // Word number in decimal, then the bit as one hexadecimal digit: Y0012 is word 1, bit 2.
        if (address.size() < 2 || !is_upper_hex(address.back())) {
            return error(ErrorKind::Format);
        }
        // The size check above leaves at least one digit here for the word number.
        const auto word = parse_decimal(address.substr(0, address.size() - 1));
        if (!word || fields.size() != count) {
            return error(ErrorKind::Format);
        }
        // The bits are collected first, so a malformed field late in the list cannot leave a
        // half-done write.
        std::vector<bool> bits;
        for (auto field : fields) {
            const auto bit = parse_bit_field(field);
            if (!bit) {
                return error(ErrorKind::Format);
            }
            bits.push_back(*bit);
        }
        // Bits are numbered through the whole bank. Y0012 is 1 * 16 + 2 = 18; with a count of 20
        // the last bit is 37, in word 2, so words 1 to 2 must be in range. The count is at least 1
        // here, as write() has refused 0, so count - 1 does not wrap.
        const std::size_t first_bit =
            *word * 16 + static_cast<std::size_t>(hex_value(address.back()));
        const std::size_t last_word = (first_bit + count - 1) / 16;
        if (!memory_.in_range(bank, *word, last_word - *word + 1)) {
            return error(ErrorKind::Range);
        }
        for (std::size_t i = 0; i < count; ++i) {
            memory_.set_bit(bank, first_bit + i, bits[i]);
        }
        return status_reply();
    }

    Served write_words(Bank bank, std::string_view address, std::size_t count,
                       const std::vector<std::string_view>& fields) {
        const auto first = parse_decimal(address);
        if (!first) {
            return error(ErrorKind::Format);
        }
        const bool timer_or_counter = bank == Bank::T || bank == Bank::C;
        // T and C: value fields followed by one ",00" per register write values; value fields
        // alone write status bits.
        const bool status_write = timer_or_counter && fields.size() == count;
        // For a count of 2, a timer or counter write has 2 fields (status bits) or 4 (two values,
        // then two trailing fields). Other banks take exactly 2.
        const std::size_t expected = timer_or_counter && !status_write ? 2 * count : count;
        if (fields.size() != expected) {
            return error(ErrorKind::Format);
        }
        // Holds status bits as 0 or 1, or else register values, until the whole request has been
        // checked.
        std::vector<std::uint16_t> values;
        for (std::size_t i = 0; i < count; ++i) {
            if (status_write) {
                const auto bit = parse_bit_field(fields[i]);
                if (!bit) {
                    return error(ErrorKind::Format);
                }
                values.push_back(*bit ? 1 : 0);
            } else {
                const auto value = parse_hex(fields[i], 4);
                if (!value) {
                    return error(ErrorKind::Format);
                }
                values.push_back(static_cast<std::uint16_t>(*value));
            }
        }
        // The trailing fields are checked for shape and then dropped. For other banks and for
        // status writes there are none, and the loop does not run.
        for (std::size_t i = count; i < fields.size(); ++i) {
            if (!parse_hex(fields[i], 2)) {
                return error(ErrorKind::Format);
            }
        }
        // Comes after the field checks, so a malformed field is reported as a format error even
        // when the registers are out of range too.
        if (!memory_.in_range(bank, *first, count)) {
            return error(ErrorKind::Range);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (status_write) {
                memory_.set_status(bank, *first + i, values[i] != 0);
            } else {
                memory_.set_word(bank, *first + i, values[i]);
            }
        }
        return status_reply();
    }

    Served status_reply() const { return {make_frame(station_.number, "ST", ""), std::nullopt}; }

    Station& station_;
    Memory& memory_;
};

std::string join_note(const std::vector<std::string>& parts) {
    std::string note;
    for (const auto& p : parts) {
        if (!note.empty()) {
            note += ',';
        }
        note += p;
    }
    return note;
}

}  // namespace

std::string sum_check(std::string_view bytes) {
    return hex2(sum_value(bytes));
}

// The sum is taken once "&" is in place and before ")" is added. For station 1, "ST" and an empty
// body the bytes "(A01ST&" add up to 0x197, which gives "(A01ST&97)" and CR.
std::string make_frame(int station, std::string_view command, std::string_view body) {
    char head[16];
    std::snprintf(head, sizeof head, "(A%02u", static_cast<unsigned>(station));
    std::string frame = head;
    frame += command;
    frame += body;
    frame += '&';
    frame += sum_check(frame);
    frame += ")\r";
    return frame;
}

const char* error_kind_name(ErrorKind k) {
    // In the order of ErrorKind, whose value is the index.
    static constexpr std::array<const char*, kErrorKindCount> kNames = {
        "sum", "command", "format", "designator", "range", "fault"};
    return kNames[static_cast<std::size_t>(k)];
}

// Searches the names that error_kind_name() gives out, so the two directions cannot drift apart.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kErrorKindCount; ++i) {
        const auto kind = static_cast<ErrorKind>(i);
        if (name == error_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<Designator> find_designator(std::string_view letters, bool write, int plc_type) {
    // Which PlcTypes offer a designator: every type, all but 0, all but 1, only 0, or only the
    // types other than 0 and 1.
    enum class Types { All, Not0, Not1, Only0, Others };
    struct Entry {
        std::string_view letters;
        Bank bank;
        bool bit_write;
        Types types;
    };
    static constexpr Entry kTable[] = {
        // Word designators, for reads and writes.
        {"XW", Bank::X, false, Types::All},
        {"YW", Bank::Y, false, Types::All},
        {"RW", Bank::R, false, Types::All},
        {"SW", Bank::S, false, Types::Not0},
        {"ZW", Bank::Z, false, Types::Only0},  // PlcType 0 calls the Z words ZW ...
        {"W", Bank::Z, false, Types::Others},  // ... the other types W; type 1 has none
        {"LW", Bank::L, false, Types::Others},
        {"D", Bank::D, false, Types::All},
        {"F", Bank::F, false, Types::Others},
        {"T", Bank::T, false, Types::All},
        {"C", Bank::C, false, Types::All},
        // Bit designators, for writes only.
        {"X", Bank::X, true, Types::All},
        {"Y", Bank::Y, true, Types::All},
        {"R", Bank::R, true, Types::All},
        {"S", Bank::S, true, Types::Not0},
        {"Z", Bank::Z, true, Types::Not1},
        {"L", Bank::L, true, Types::Others},
    };
    // Tells whether the station's type has the entry: type 0 finds its Z words under "ZW", type 2
    // under "W", and type 1 under neither.
    const auto offered = [plc_type](Types t) {
        switch (t) {
            case Types::All:
                return true;
            case Types::Not0:
                return plc_type != 0;
            case Types::Not1:
                return plc_type != 1;
            case Types::Only0:
                return plc_type == 0;
            case Types::Others:
                return plc_type != 0 && plc_type != 1;
        }
        return false;
    };
    for (const auto& e : kTable) {
        // The letters must match as a whole, so "X" never finds "XW". Reads skip the bit entries;
        // writes may use both sorts, and the entry found decides between write_bits() and
        // write_words().
        if (letters == e.letters && (write || !e.bit_write) && offered(e.types)) {
            return Designator{e.bank, e.bit_write};
        }
    }
    return std::nullopt;
}

// Checks shape, then sum, then command, so a damaged command is reported as a sum error rather
// than an unknown command. The first four bytes are not looked at again: handle() has already read
// the station from them.
Served serve(Station& station, std::string_view request) {
    Server server(station);
    const auto n = request.size();
    // "(A01" + command + "&" + sum + ")" + CR is the shortest frame there is.
    if (n < 11 || request[n - 1] != '\r' || request[n - 2] != ')' || request[n - 5] != '&') {
        return server.error(ErrorKind::Format);
    }
    // The last four bytes are two sum digits, ")" and CR, so the sum covers the n - 4 bytes
    // through "&". The digits are compared as text, and lowercase ones do not match.
    if (sum_check(request.substr(0, n - 4)) != request.substr(n - 4, 2)) {
        return server.error(ErrorKind::Sum);
    }
    const auto command = request.substr(4, 2);
    // Six bytes come before the body and five after it; the shortest frame, n = 11, has an empty
    // body.
    const auto body = request.substr(6, n - 11);
    if (command == "DR") {
        return server.read(body);
    }
    if (command == "DW") {
        return server.write(body);
    }
    return server.error(ErrorKind::Command);
}

std::string Outcome::line_bytes() const {
    std::string bytes;
    for (const auto& c : chunks) {
        bytes += c.bytes;
    }
    return bytes;
}

// The frame has two digits for the station, hence the limit of 99. A station that exists keeps its
// memory, error codes and faults.
bool Plc::add_station(int number, int plc_type) {
    if (number < 0 || number > 99) {
        return false;
    }
    auto& s = stations_[number];
    s.number = number;
    s.plc_type = plc_type;
    return true;
}

// Null for an unknown number. The pointer stays good when more stations are added, because
// std::map does not move its elements.
Station* Plc::station(int number) {
    const auto it = stations_.find(number);
    return it == stations_.end() ? nullptr : &it->second;
}

// Rejected bytes are drawn again, so the length is exactly count. The generator runs on from call
// to call, and a count of 0 leaves it as it is.
std::string Plc::make_noise(unsigned count) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string noise;
    while (noise.size() < count) {
        const char c = static_cast<char>(byte(rng_));
        // A "(" would start a frame of its own and a CR could end one: never part of the noise.
        if (c != '(' && c != '\r') {
            noise += c;
        }
    }
    return noise;
}

Outcome Plc::handle(std::string_view request, std::int64_t char_time_ns) {
    Outcome out;
    // These four characters are enough to find the station; the rest of the frame is left to
    // serve(). On failure out.station stays -1.
    if (request.size() < 4 || request[0] != '(' || request[1] != 'A' || !is_digit(request[2]) ||
        !is_digit(request[3])) {
        out.rx_note = "unaddressed";
        return out;
    }
    out.station = (request[2] - '0') * 10 + (request[3] - '0');
    Station* st = station(out.station);
    if (st == nullptr) {
        out.rx_note = "not-served";
        return out;
    }

    // The copy lets the last counted request still feel the faults: with remaining at 1 the
    // station is reset here, yet f applies below. Requests swallowed by no_reply count as well,
    // while a station without active faults does not count down.
    const Faults f = st->faults;
    if (st->faults.any() && st->faults.remaining > 0 && --st->faults.remaining == 0) {
        st->faults = Faults{};
    }
    if (f.no_reply) {
        out.rx_note = "noreply";
        return out;
    }

    std::vector<std::string> notes;
    // The injected error skips serve(), so the request is neither checked nor carried out.
    Served served = f.error ? Server(*st).error(ErrorKind::Fault) : serve(*st, request);
    if (served.error) {
        notes.push_back(std::string("error=") + error_kind_name(*served.error));
    }
    if (f.bad_sum) {
        auto& r = served.reply;
        // The sum digits start four bytes before the end. Adding one to the right sum makes the
        // frame wrong for certain, even at 0xFF, where it wraps to 00.
        r.replace(r.size() - 4, 2,
                  hex2(sum_value(std::string_view(r).substr(0, r.size() - 4)) + 1));
        notes.emplace_back("badsum");
    }
    out.reply = served.reply;

    const std::string bytes = make_noise(f.noise) + out.reply;
    std::int64_t at = static_cast<std::int64_t>(f.late_ms) * 1'000'000;
    // No more pieces than bytes, so no chunk is empty.
    const std::size_t pieces =
        f.split_pieces > 1 ? std::min<std::size_t>(f.split_pieces, bytes.size()) : 1;
    // The first pieces take the remainder: 11 bytes in 3 pieces have base 3 and extra 2, giving 4,
    // 4 and 3.
    const std::size_t base = bytes.size() / pieces;
    const std::size_t extra = bytes.size() % pieces;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t len = base + (i < extra ? 1 : 0);
        // The pause lies between pieces, so the first one has only the late time before it. The
        // time adds up in `at`, which never goes back, and the chunks stay in order.
        if (i > 0) {
            at += static_cast<std::int64_t>(f.split_pause_ms) * 1'000'000;
        }
        if (f.pace) {
            // A byte is released once its last bit has passed on the line.
            for (std::size_t j = 0; j < len; ++j) {
                at += char_time_ns;
                out.chunks.push_back({at, bytes.substr(pos + j, 1)});
            }
        } else {
            out.chunks.push_back({at, bytes.substr(pos, len)});
        }
        pos += len;
    }

    if (f.late_ms != 0) {
        notes.push_back("late=" + std::to_string(f.late_ms));
    }
    if (f.noise != 0) {
        notes.push_back("noise=" + std::to_string(f.noise));
    }
    // Notes the number of pieces really sent, which can be lower than the number set.
    if (pieces > 1) {
        notes.push_back("split=" + std::to_string(pieces) + "/" + std::to_string(f.split_pause_ms));
    }
    if (f.pace) {
        notes.emplace_back("pace");
    }
    out.tx_note = join_note(notes);
    return out;
}

}  // namespace plcsim
