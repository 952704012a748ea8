/*
 * Answers one line of control text with one reply, and moves register contents between the
 * simulated stations and image files. Control::execute splits the line into words and gives them
 * to a short-lived Executor, whose run picks a handler by the first word. Handlers find the
 * station, check the arguments, then read or change the Plc. The set command and load_image both
 * go through apply_set, so an image line is a set command without its first word, and save_image
 * writes that form. Helpers that return a string use "" for success and leave it to their caller
 * to prefix a message.
 */
#include "tools/plcsim/control.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace plcsim {

// The names, limits and defaults here restate checks made in the code below, such as the 1000 in
// get, so a change to one needs the other. The help command doesn't send this text, because a
// reply is a single line.
const char* const kControlHelp =
    "  help                          list the commands on one line\n"
    "  ping                          answer \"ok\" (synchronises: every frame sent before is "
    "logged)\n"
    "  stations                      list the stations as NN:PLCTYPE\n"
    "  station N TYPE                serve station N (0-99) as PlcType TYPE, or change its type\n"
    "  set N MEM ADDR VALUE...       write registers from ADDR on\n"
    "  get N MEM ADDR [COUNT]        read COUNT (default 1, at most 1000) registers\n"
    "  range N MEM [SIZE]            show or set how many registers (words) MEM answers for\n"
    "  fault N none                  switch every fault of station N off\n"
    "  fault N noreply on|off        ignore requests (no reply, memory untouched)\n"
    "  fault N late MS               reply MS milliseconds after the request (0 = at once)\n"
    "  fault N badsum on|off         reply with a wrong sum check (writes still take effect)\n"
    "  fault N error on|off          answer every request with the error reply of kind fault\n"
    "  fault N noise COUNT           send COUNT noise bytes before \"(\" (never \"(\" or CR)\n"
    "  fault N split PIECES MS       send the reply in PIECES pieces, MS ms apart (1 = whole)\n"
    "  fault N pace on|off           send at the line's character time for its baud rate\n"
    "  fault N for COUNT             switch all faults off after COUNT more requests (0 = never)\n"
    "  faults N                      show the faults of station N\n"
    "  errcmd N [CC]                 show or set the command field of error replies (default CE)\n"
    "  errcode N KIND [CODE]         show or set the 4-character code of an error kind:\n"
    "                                sum 0001, command 0002, format 0003, designator 0004,\n"
    "                                range 0005, fault 0006 (the defaults)\n"
    "  load FILE                     apply a register image file\n"
    "  save FILE                     write every non-zero register to a register image file\n"
    "  stats                         frames received, sent and ignored, byte runs discarded,\n"
    "                                bytes of a request not yet ended by CR\n"
    "  quit                          exit (as end of input does)\n"
    "  # TEXT                        a comment: answered with \"ok\", nothing else\n"
    "  N is a station number; fault, errcmd and errcode also take * for every station.\n"
    "  MEM: XW YW RW SW ZW (or W) LW D F T C address words, VALUEs in hexadecimal (1-4 digits);\n"
    "  X Y R S Z L address single bits (bit n is bit n mod 16 of word n div 16) and TS CS the\n"
    "  status bits of T and C registers, VALUEs 0 or 1. get prints words as four digits.\n";

namespace {

// The words are views into line, not copies, so the caller's text must outlive them and stay
// unchanged while they are used. A blank line gives an empty vector. Carriage returns count as
// space, so lines ending in CR LF split the same way.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        // The cast matters: std::isspace is undefined for a negative char, which a byte above 0x7F
        // can be.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        const auto start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Accepts plain decimal digits only, with no sign or spaces, and gives nullopt for anything else
// or for a value above max. Leading zeros are allowed, so "07" is 7.
std::optional<std::size_t> to_number(std::string_view text, std::size_t max) {
    // Nine digits reach at most 999999999, which fits even a 32-bit size_t, so the loop can't
    // overflow before the check against max. A larger max would need a longer limit here.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > max) {
        return std::nullopt;
    }
    return value;
}

// Reads hexadecimal in either case without a prefix: "1a" gives 1 * 16 + 10 = 26. Four digits
// reach at most FFFF, so the final narrowing to 16 bits loses nothing.
std::optional<std::uint16_t> to_word(std::string_view text) {
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        const auto u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (u >= '0' && u <= '9') {
            value = value * 16 + static_cast<unsigned>(u - '0');
        } else if (u >= 'A' && u <= 'F') {
            value = value * 16 + static_cast<unsigned>(u - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::string upper(std::string_view text) {
    std::string u(text);
    for (auto& c : u) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return u;
}

// A memory name of the control channel and the register image.
struct MemRef {
    // How an address is counted. Word and Status take one address per register, while Bit takes
    // sixteen per word: bit 35 is bit 3 of word 2.
    enum class Access { Word, Bit, Status };
    Bank bank;
    Access access;
};

// Matches without regard to case, unlike command names and fault kinds, which must be lower case.
// Several names can reach the same bank: "X" and "XW" differ only in access, and "W" is another
// name for "ZW".
std::optional<MemRef> find_memory(std::string_view name) {
    using A = MemRef::Access;
    struct Entry {
        const char* name;
        MemRef ref;
    };
    // "T" and "C" mean the register words, and the status bits need "TS" and "CS". So a bare
    // letter is bit access for X, Y, R, S, Z and L, but word access for W, D, F, T and C.
    static const Entry kTable[] = {
        {"XW", {Bank::X, A::Word}},   {"YW", {Bank::Y, A::Word}}, {"RW", {Bank::R, A::Word}},
        {"SW", {Bank::S, A::Word}},   {"ZW", {Bank::Z, A::Word}}, {"W", {Bank::Z, A::Word}},
        {"LW", {Bank::L, A::Word}},   {"D", {Bank::D, A::Word}},  {"F", {Bank::F, A::Word}},
        {"T", {Bank::T, A::Word}},    {"C", {Bank::C, A::Word}},  {"X", {Bank::X, A::Bit}},
        {"Y", {Bank::Y, A::Bit}},     {"R", {Bank::R, A::Bit}},   {"S", {Bank::S, A::Bit}},
        {"Z", {Bank::Z, A::Bit}},     {"L", {Bank::L, A::Bit}},   {"TS", {Bank::T, A::Status}},
        {"CS", {Bank::C, A::Status}},
    };
    const auto u = upper(name);
    for (const auto& e : kTable) {
        if (u == e.name) {
            return e.ref;
        }
    }
    return std::nullopt;
}

// The name under which save_image writes a bank's words.
const char* word_name(Bank b) {
    // Indexed by the Bank value, so the order must follow the enum. Each name must also be one
    // that find_memory maps back to the same bank with word access, or a saved image would not
    // load into the same registers.
    static constexpr const char* kNames[kBankCount] = {"XW", "YW", "RW", "SW", "ZW",
                                                       "LW", "D",  "F",  "T",  "C"};
    return kNames[static_cast<std::size_t>(b)];
}

// Needs the exact length and printable ASCII without space. Bytes above 0x7F are refused whether
// char is signed or not: as negative values they fall under the first test, as positive ones under
// the second.
bool valid_field_text(std::string_view text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        // Printable and not "(": the master would take a "(" for the start of the reply.
        if (c <= 0x20 || c >= 0x7F || c == '(') {
            return false;
        }
    }
    return true;
}

// Three outcomes: true, false, or nullopt for any other text. Callers must test the optional
// itself, since "off" is a valid answer that holds false.
std::optional<bool> on_off(std::string_view text) {
    if (text == "on") {
        return true;
    }
    if (text == "off") {
        return false;
    }
    return std::nullopt;
}

const char* on_off_text(bool on) {
    return on ? "on" : "off";
}

std::string error(const std::string& message) {
    return "error: " + message;
}

// Writes registers: all values are checked before any is written.
std::string set_registers(Station& st, const MemRef& mem, std::size_t addr,
                          const std::vector<std::string_view>& values) {
    // Returns "" or a message without the "error: " prefix. One bad value or an address out of
    // range leaves every register as it was. Values must not be empty, because the bit check below
    // subtracts 1 from their count; apply_set ensures this.
    std::vector<std::uint16_t> parsed;
    for (auto v : values) {
        if (mem.access == MemRef::Access::Word) {
            const auto w = to_word(v);
            if (!w) {
                return "bad value '" + std::string(v) + "' (1 to 4 hexadecimal digits)";
            }
            parsed.push_back(*w);
        } else {
            // Bit and status values are compared as text, so "01" is refused even though it would
            // be a valid word value.
            if (v != "0" && v != "1") {
                return "bad value '" + std::string(v) + "' (0 or 1)";
            }
            parsed.push_back(v == "1" ? 1 : 0);
        }
    }
    const auto& m = st.memory;
    // Bit addresses are turned into word numbers before they are compared with the bank's size,
    // and both ends of the run are checked. Four values from bit 30 cover bits 30 to 33, so words
    // 1 and 2 must exist. Word and status addresses already count registers and go to in_range
    // directly.
    const bool fits =
        mem.access == MemRef::Access::Bit
            ? addr / 16 < m.size(mem.bank) && (addr + parsed.size() - 1) / 16 < m.size(mem.bank)
            : m.in_range(mem.bank, addr, parsed.size());
    if (!fits) {
        return "address out of range";
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        switch (mem.access) {
            case MemRef::Access::Word:
                st.memory.set_word(mem.bank, addr + i, parsed[i]);
                break;
            case MemRef::Access::Bit:
                st.memory.set_bit(mem.bank, addr + i, parsed[i] != 0);
                break;
            case MemRef::Access::Status:
                st.memory.set_status(mem.bank, addr + i, parsed[i] != 0);
                break;
        }
    }
    return "";
}

// Parses "N MEM ADDR VALUE..." and writes; "" or a message.
std::string apply_set(Plc& plc, const std::vector<std::string_view>& args) {
    // Three words name the place and at least one value must follow. This is what lets
    // set_registers rely on a non-empty list.
    if (args.size() < 4) {
        return "expected STATION MEMORY ADDRESS VALUE...";
    }
    const auto n = to_number(args[0], 99);
    if (!n) {
        return "bad station '" + std::string(args[0]) + "'";
    }
    // The station must already be served: set and load never create one. To restore an image, add
    // its stations first.
    Station* st = plc.station(static_cast<int>(*n));
    if (st == nullptr) {
        return "station " + std::to_string(*n) + " is not served";
    }
    const auto mem = find_memory(args[1]);
    if (!mem) {
        return "unknown memory '" + std::string(args[1]) + "'";
    }
    // The limit is wide enough for the bit addresses of the largest bank. For word and status
    // access it is only a first filter, and set_registers makes the exact check against the bank's
    // current size.
    const auto addr = to_number(args[2], kMaxBankSize * 16);
    if (!addr) {
        return "bad address '" + std::string(args[2]) + "'";
    }
    return set_registers(*st, *mem, *addr, {args.begin() + 3, args.end()});
}

// Lives for one command and holds only references, so everything that lasts is in the Plc and the
// Stats. The Stats are read here and not changed.
class Executor {
  public:
    Executor(Plc& plc, const Stats& stats) : plc_(plc), stats_(stats) {}

    // Needs at least one word, which execute has checked. Command names match exactly and in lower
    // case. Commands that take no arguments, such as ping and stats, ignore extra words.
    Control::Result run(const std::vector<std::string_view>& w) {
        const auto cmd = w[0];
        const std::vector<std::string_view> args(w.begin() + 1, w.end());
        if (cmd == "help") {
            return ok(
                "commands: help ping stations station set get range fault faults errcmd "
                "errcode load save stats quit (see --help)");
        }
        if (cmd == "ping") {
            return ok("");
        }
        if (cmd == "quit") {
            // The only result whose second member is true. All others, errors included, carry
            // false, so a bad command doesn't end the session.
            return {"ok bye", true};
        }
        if (cmd == "stations") {
            return stations();
        }
        if (cmd == "station") {
            return station(args);
        }
        if (cmd == "set") {
            // apply_set's message comes without a prefix because load_image uses it too and puts
            // the file name and line number in front. Here fail adds "error: ".
            const auto message = apply_set(plc_, args);
            return message.empty() ? ok("") : fail(message);
        }
        if (cmd == "get") {
            return get(args);
        }
        if (cmd == "range") {
            return range(args);
        }
        if (cmd == "fault") {
            return fault(args);
        }
        if (cmd == "faults") {
            if (args.size() != 1) {
                return fail("expected: faults STATION");
            }
            Station* st = find(args[0]);
            // find gives nullptr both for a malformed number and for a station that isn't served;
            // station_error parses the text again to tell which.
            return st == nullptr ? fail(station_error(args[0])) : ok(describe_faults(st->faults));
        }
        if (cmd == "errcmd") {
            return errcmd(args);
        }
        if (cmd == "errcode") {
            return errcode(args);
        }
        if (cmd == "load" || cmd == "save") {
            if (args.size() != 1) {
                return fail("expected: " + std::string(cmd) + " FILE");
            }
            const std::string path(args[0]);
            const auto message = cmd == "load" ? load_image(plc_, path) : save_image(plc_, path);
            return message.empty() ? ok((cmd == "load" ? "loaded " : "saved ") + path)
                                   : fail(message);
        }
        if (cmd == "stats") {
            return ok("rx=" + std::to_string(stats_.rx_frames) +
                      " tx=" + std::to_string(stats_.tx_frames) +
                      " ignored=" + std::to_string(stats_.ignored) +
                      " discarded=" + std::to_string(stats_.discarded) +
                      " pending=" + std::to_string(stats_.pending));
        }
        return fail("unknown command '" + std::string(cmd) + "' (try help)");
    }

  private:
    // An empty text gives "ok" alone, without a trailing space.
    static Control::Result ok(const std::string& text) {
        return {text.empty() ? "ok" : "ok " + text, false};
    }
    static Control::Result fail(const std::string& message) { return {error(message), false}; }

    // Gives nullptr for text that isn't a number from 0 to 99 as well as for a station that isn't
    // served. Callers must check the result before using it.
    Station* find(std::string_view text) {
        const auto n = to_number(text, 99);
        return n ? plc_.station(static_cast<int>(*n)) : nullptr;
    }
    // Meant for use after find has failed. It doesn't look the station up, so for a served station
    // it would still say that it is not served.
    std::string station_error(std::string_view text) {
        const auto n = to_number(text, 99);
        return n ? "station " + std::to_string(*n) + " is not served"
                 : "bad station '" + std::string(text) + "'";
    }

    // The stations a command names: one, or all for "*".
    std::vector<Station*> targets(std::string_view text) {
        // The list is empty when the station can't be found, and also for "*" when no station is
        // served. Callers treat an empty list as an error, so a command that would reach nothing
        // doesn't answer "ok".
        std::vector<Station*> list;
        if (text == "*") {
            for (const auto& [n, s] : plc_.stations()) {
                list.push_back(plc_.station(n));
            }
        } else if (Station* st = find(text)) {
            list.push_back(st);
        }
        return list;
    }

    Control::Result stations() {
        std::string text;
        for (const auto& [n, s] : plc_.stations()) {
            char item[32];
            // The separator goes before each item but the first, so no space trails. Stations 5
            // and 12 of types 3 and 7 give "05:3 12:7".
            std::snprintf(item, sizeof item, "%s%02d:%d", text.empty() ? "" : " ", n, s.plc_type);
            text += item;
        }
        return ok(text);
    }

    Control::Result station(const std::vector<std::string_view>& args) {
        if (args.size() != 2) {
            return fail("expected: station N TYPE");
        }
        // Both numbers are parsed before either is tested, but nothing is added until both are
        // good.
        const auto n = to_number(args[0], 99);
        const auto type = to_number(args[1], 65535);
        if (!n) {
            return fail("bad station '" + std::string(args[0]) + "' (0 to 99)");
        }
        if (!type) {
            return fail("bad PlcType '" + std::string(args[1]) + "' (0 to 65535)");
        }
        plc_.add_station(static_cast<int>(*n), static_cast<int>(*type));
        char text[48];
        std::snprintf(text, sizeof text, "station %02zu type %zu", *n, *type);
        return ok(text);
    }

    Control::Result get(const std::vector<std::string_view>& args) {
        if (args.size() != 3 && args.size() != 4) {
            return fail("expected: get STATION MEMORY ADDRESS [COUNT]");
        }
        Station* st = find(args[0]);
        if (st == nullptr) {
            return fail(station_error(args[0]));
        }
        const auto mem = find_memory(args[1]);
        if (!mem) {
            return fail("unknown memory '" + std::string(args[1]) + "'");
        }
        const auto addr = to_number(args[2], kMaxBankSize * 16);
        // Without a COUNT the count is 1, which passes the test below. The message there can
        // therefore use args[3], since it is reached only when a fourth argument was given.
        const auto count = args.size() == 4 ? to_number(args[3], 1000) : std::size_t{1};
        if (!addr) {
            return fail("bad address '" + std::string(args[2]) + "'");
        }
        if (!count || *count == 0) {
            return fail("bad count '" + std::string(args[3]) + "' (1 to 1000)");
        }
        std::string text;
        for (std::size_t i = 0; i < *count; ++i) {
            // Collects all three kinds of access in one type, with no value meaning that the
            // address is outside the bank.
            std::optional<unsigned> v;
            switch (mem->access) {
                case MemRef::Access::Word:
                    if (const auto w = st->memory.word(mem->bank, *addr + i)) {
                        v = *w;
                    }
                    break;
                case MemRef::Access::Bit:
                    if (const auto b = st->memory.bit(mem->bank, *addr + i)) {
                        v = *b ? 1 : 0;
                    }
                    break;
                case MemRef::Access::Status:
                    if (const auto b = st->memory.status(mem->bank, *addr + i)) {
                        v = *b ? 1 : 0;
                    }
                    break;
            }
            // The range is checked register by register, not up front. A run that crosses the end
            // of the bank fails as a whole and the text gathered so far is dropped, so a reply
            // never holds fewer values than asked for.
            if (!v) {
                return fail("address out of range");
            }
            char item[8];
            std::snprintf(item, sizeof item, mem->access == MemRef::Access::Word ? "%04X" : "%u",
                          *v);
            if (!text.empty()) {
                text += ' ';
            }
            text += item;
        }
        return ok(text);
    }

    Control::Result range(const std::vector<std::string_view>& args) {
        if (args.size() != 2 && args.size() != 3) {
            return fail("expected: range STATION MEMORY [SIZE]");
        }
        Station* st = find(args[0]);
        if (st == nullptr) {
            return fail(station_error(args[0]));
        }
        // Only the bank counts here, not the access. "range 1 X 64" sets the same size as "range 1
        // XW 64", in words rather than bits, and the reply names the bank XW in both cases.
        const auto mem = find_memory(args[1]);
        if (!mem) {
            return fail("unknown memory '" + std::string(args[1]) + "'");
        }
        if (args.size() == 3) {
            const auto size = to_number(args[2], kMaxBankSize);
            if (!size) {
                return fail("bad size '" + std::string(args[2]) + "' (0 to 65536)");
            }
            st->memory.resize(mem->bank, *size);
        }
        return ok(std::string(word_name(mem->bank)) + " " +
                  std::to_string(st->memory.size(mem->bank)));
    }

    Control::Result fault(const std::vector<std::string_view>& args) {
        if (args.size() < 2) {
            return fail("expected: fault STATION KIND [VALUE...]");
        }
        // Works in two stages: the kind and its values are first turned into a single change,
        // which is then applied to every target. A bad value is therefore reported before any
        // station is touched. For "fault * late 250", count checks 250 against 600000 and builds a
        // change that stores it in late_ms, and the loop at the end runs that on each station.
        const auto list = targets(args[0]);
        if (list.empty()) {
            return fail(args[0] == "*" ? std::string("no station is served")
                                       : station_error(args[0]));
        }
        const auto kind = args[1];
        const std::vector<std::string_view> values(args.begin() + 2, args.end());
        // Stays empty unless the arguments were good. Each path below sets either change or
        // message, and a new kind must do the same, or the user would get an error without text.
        std::function<void(Faults&)> change;
        std::string message;
        // Requires exactly n values and otherwise leaves the message for the caller to return
        // with. The form text completes the usage line, so it starts with the kind's name.
        const auto want = [&](std::size_t n, const char* form) {
            if (values.size() != n) {
                message = std::string("expected: fault STATION ") + form;
                return false;
            }
            return true;
        };
        // Takes a pointer to a member, so one lambda serves all on/off faults. The resulting
        // change holds its own copy of the value, since it runs after this lambda has returned and
        // its locals are gone.
        const auto flag = [&](bool Faults::*member, const char* form) {
            if (!want(1, form)) {
                return;
            }
            const auto on = on_off(values[0]);
            if (!on) {
                message = "expected on or off, not '" + std::string(values[0]) + "'";
                return;
            }
            change = [member, v = *on](Faults& f) { f.*member = v; };
        };
        // The numeric counterpart of flag. Every max passed in must fit in unsigned, because the
        // value is narrowed to that type after the check.
        const auto count = [&](unsigned Faults::*member, const char* form, std::size_t max) {
            if (!want(1, form)) {
                return;
            }
            const auto v = to_number(values[0], max);
            if (!v) {
                message = "bad number '" + std::string(values[0]) + "' (0 to " +
                          std::to_string(max) + ")";
                return;
            }
            change = [member, v = static_cast<unsigned>(*v)](Faults& f) { f.*member = v; };
        };
        if (kind == "none") {
            if (want(0, "none")) {
                // Assigns a fresh Faults, so the counter set by "for" and the split settings go
                // back to their defaults along with the switches.
                change = [](Faults& f) { f = Faults{}; };
            }
        } else if (kind == "noreply") {
            flag(&Faults::no_reply, "noreply on|off");
        } else if (kind == "badsum") {
            flag(&Faults::bad_sum, "badsum on|off");
        } else if (kind == "error") {
            flag(&Faults::error, "error on|off");
        } else if (kind == "pace") {
            flag(&Faults::pace, "pace on|off");
        } else if (kind == "late") {
            count(&Faults::late_ms, "late MS", 600000);
        } else if (kind == "noise") {
            count(&Faults::noise, "noise COUNT", 4096);
        } else if (kind == "for") {
            count(&Faults::remaining, "for COUNT", 1000000);
        } else if (kind == "split") {
            // Two values have to change together, so this kind doesn't use count. Both are parsed
            // before either is stored, and a bad pause leaves the piece count alone.
            if (want(2, "split PIECES MS")) {
                const auto pieces = to_number(values[0], 4096);
                const auto pause = to_number(values[1], 600000);
                if (!pieces || !pause) {
                    message = "bad split '" + std::string(values[0]) + " " +
                              std::string(values[1]) + "' (PIECES 0 to 4096, MS 0 to 600000)";
                } else {
                    change = [p = static_cast<unsigned>(*pieces),
                              ms = static_cast<unsigned>(*pause)](Faults& f) {
                        f.split_pieces = p;
                        f.split_pause_ms = ms;
                    };
                }
            }
        } else {
            message = "unknown fault '" + std::string(kind) +
                      "' (none noreply late badsum error noise split pace for)";
        }
        if (!change) {
            return fail(message);
        }
        for (Station* st : list) {
            change(st->faults);
        }
        // The full settings are returned only when one station was changed. For several, the reply
        // is a bare "ok", as one description couldn't stand for all of them.
        return ok(list.size() == 1 ? describe_faults(list[0]->faults) : std::string());
    }

    Control::Result errcmd(const std::vector<std::string_view>& args) {
        if (args.size() != 1 && args.size() != 2) {
            return fail("expected: errcmd STATION [CC]");
        }
        const auto list = targets(args[0]);
        if (list.empty()) {
            return fail(station_error(args[0]));
        }
        if (args.size() == 2) {
            // Checked once before the loop, so either all the named stations get the new text or
            // none does. The text can't contain a space, because the line was split at spaces.
            if (!valid_field_text(args[1], 2)) {
                return fail("bad command field '" + std::string(args[1]) +
                            "' (two printable characters, not '(')");
            }
            for (Station* st : list) {
                st->error_command = std::string(args[1]);
            }
        }
        return ok(list.size() == 1 ? list[0]->error_command : std::string());
    }

    Control::Result errcode(const std::vector<std::string_view>& args) {
        if (args.size() != 2 && args.size() != 3) {
            return fail("expected: errcode STATION KIND [CODE]");
        }
        const auto list = targets(args[0]);
        if (list.empty()) {
            return fail(station_error(args[0]));
        }
        const auto kind = error_kind_from_name(args[1]);
        if (!kind) {
            return fail("unknown error kind '" + std::string(args[1]) +
                        "' (sum command format designator range fault)");
        }
        // The kind's numeric value is the position in each station's error_codes, so the enum and
        // that array must keep the same order.
        const auto i = static_cast<std::size_t>(*kind);
        if (args.size() == 3) {
            if (!valid_field_text(args[2], 4)) {
                return fail("bad error code '" + std::string(args[2]) +
                            "' (four printable characters, not '(')");
            }
            for (Station* st : list) {
                st->error_codes[i] = std::string(args[2]);
            }
        }
        return ok(list.size() == 1 ? list[0]->error_codes[i] : std::string());
    }

    Plc& plc_;
    const Stats& stats_;
};

}  // namespace

// Drops the access part: "X" and "XW" give the same bank, as do "T" and "TS". A caller that needs
// to tell words from bits can't learn it from this result.
std::optional<Bank> memory_bank(std::string_view name) {
    const auto mem = find_memory(name);
    return mem ? std::optional<Bank>(mem->bank) : std::nullopt;
}

// One line of name=value pairs separated by spaces, fit for use as a reply. The two split settings
// share one pair, so 3 pieces 20 ms apart appear as "split=3/20".
std::string describe_faults(const Faults& f) {
    return std::string("noreply=") + on_off_text(f.no_reply) +
           " late=" + std::to_string(f.late_ms) + " badsum=" + on_off_text(f.bad_sum) +
           " error=" + on_off_text(f.error) + " noise=" + std::to_string(f.noise) +
           " split=" + std::to_string(f.split_pieces) + "/" + std::to_string(f.split_pause_ms) +
           " pace=" + on_off_text(f.pace) + " for=" + std::to_string(f.remaining);
}

Control::Result Control::execute(std::string_view line) {
    const auto words = split_words(line);
    if (words.empty()) {
        return {"error: empty command (try help)", false};
    }
    // Only a "#" at the start of the first word makes a comment. Later in a command it is an
    // ordinary word: "set 1 D 0 12 # note" fails on the value "#", whereas load_image would cut
    // the line there.
    if (words[0].front() == '#') {
        // Scripts fed to the control channel may carry comments; each still gets its line.
        return {"ok", false};
    }
    return Executor(plc_, stats_).run(words);
}

// Applies each line as it is read and stops at the first bad one, so lines before it keep their
// effect. Registers that the file doesn't mention keep their values, so loading adds to the
// present memory and doesn't clear it first.
std::string load_image(Plc& plc, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return path + ": cannot open: " + std::strerror(errno);
    }
    std::string line;
    // Counts every line, blank and comment lines included, so that the number in a message matches
    // what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        const auto words = split_words(line);
        if (words.empty()) {
            continue;
        }
        const auto message = apply_set(plc, words);
        if (!message.empty()) {
            return path + ":" + std::to_string(number) + ": " + message;
        }
    }
    // getline ends the loop both at the end of the file and on a failed read. Only bad() tells the
    // two apart, and without it a file read in part would count as loaded.
    if (in.bad()) {
        return path + ": read error";
    }
    return "";
}

std::string save_image(const Plc& plc, const std::string& path) {
    // The whole image is built in memory before any file is opened. It holds register values only:
    // station types, bank sizes and faults aren't saved, so the stations must be served with large
    // enough banks before it is loaded.
    std::ostringstream out;
    out << "# calvex-plcsim register image: STATION MEMORY ADDRESS VALUE...\n";
    // Runs of non-zero registers, at most 16 values a line.
    const auto write_runs = [&out](int station, const char* name, std::size_t size,
                                   const std::function<std::optional<unsigned>(std::size_t)>& at,
                                   bool words) {
        std::size_t i = 0;
        while (i < size) {
            // A missing value counts as zero, so the dereference in the inner loop is reached only
            // for registers that exist.
            if (at(i).value_or(0) == 0) {
                ++i;
                continue;
            }
            char head[48];
            std::snprintf(head, sizeof head, "%02d %s %zu", station, name, i);
            out << head;
            // Continues from the outer index, so nothing is written twice. The first register is
            // known to be non-zero, which gives each line at least the one value apply_set needs.
            // Twenty non-zero D words from 0 at station 1 become a line starting "01 D 0" with 16
            // values and one starting "01 D 16" with 4.
            for (std::size_t k = 0; k < 16 && i < size && at(i).value_or(0) != 0; ++k, ++i) {
                char item[8];
                // Words are written as four hexadecimal digits and status bits as 0 or 1, the
                // forms that set_registers accepts for each. The address in the head is decimal,
                // as to_number expects.
                std::snprintf(item, sizeof item, words ? " %04X" : " %u", *at(i));
                out << item;
            }
            out << '\n';
        }
    };
    for (const auto& [n, st] : plc.stations()) {
        for (std::size_t b = 0; b < kBankCount; ++b) {
            const auto bank = static_cast<Bank>(b);
            const auto& m = st.memory;
            const auto word = [&m, bank](std::size_t i) -> std::optional<unsigned> {
                return m.word(bank, i);
            };
            write_runs(n, word_name(bank), m.size(bank), word, true);
            // The bits of the other banks are part of their words and are already covered. The
            // status bits of T and C are read separately from the words and need lines of their
            // own.
            if (bank == Bank::T || bank == Bank::C) {
                const auto status = [&m, bank](std::size_t i) -> std::optional<unsigned> {
                    const auto s = m.status(bank, i);
                    return s ? std::optional<unsigned>(*s ? 1 : 0) : std::nullopt;
                };
                write_runs(n, bank == Bank::T ? "TS" : "CS", m.size(bank), status, false);
            }
        }
    }
    // Write to a temporary file first so that a failed save never destroys an earlier image.
    const std::string temp = path + ".tmp";
    {
        std::ofstream file(temp, std::ios::trunc);
        if (!file) {
            return temp + ": cannot open: " + std::strerror(errno);
        }
        file << out.str();
        // Forces buffered text out now, so that a full disk shows up in the check below and not
        // after the old image has been replaced. The enclosing block then closes the file before
        // it is renamed.
        file.flush();
        if (!file) {
            return temp + ": write error";
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // The message is built before the temporary file is removed, because std::remove may
        // change errno.
        const std::string message = path + ": cannot replace: " + std::strerror(errno);
        std::remove(temp.c_str());
        return message;
    }
    return "";
}

}  // namespace plcsim
