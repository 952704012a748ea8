/*
 * Runs one read or write operation against a serial device and prints a line per register, bit or
 * block. The options become a port with one device, the SPECs become address sets, and a block
 * plan is built from those sets. Written values go into the plan before the first run, so the same
 * plan serves every repetition. Each run fills the block results, which are then matched back to
 * the requested addresses for printing. A SPEC that the address sets turn down is still reported,
 * and it makes the exit code 1 without stopping the others.
 */
#include "tools/poll/poll.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/nodes.h"
#include "config/records.h"
#include "driver/areas.h"
#include "driver/blocks.h"
#include "driver/port_names.h"
#include "driver/port_table.h"
#include "driver/transaction.h"
#include "platform/sync/clock.h"
#include "tools/common/json.h"

namespace poll_tool {

namespace {

const char* state_text(BlockState state) {
    switch (state) {
        case BlockState::Success:
            return "ok";
        case BlockState::Offline:
            return "offline";
        case BlockState::SystemError:
            return "system error";
        case BlockState::NoReply:
            return "no reply";
    }
    // The switch has no default, so a compiler can warn about a missing enumerator; a value
    // outside the enumeration ends up here.
    return "?";
}

// Area 7 gives "D(7)": the mnemonic for people, the code for comparison with the JSON output,
// which carries only the number.
std::string area_label(DWORD area) {
    return std::string(area_mnemonic(area)) + "(" + std::to_string(area) + ")";
}

// The port and device the operation talks to, as a configuration would describe them.
struct Line {
    ComPtr<PortNode> port;
    ComPtr<DeviceNode> device;

    // The body runs before the members release their references, so the port is still alive when
    // it is cleared. The pointer is null when make_line could not create the port.
    ~Line() {
        if (port) {
            port->clear();
        }
    }
};

// Fills the records as a stored configuration would hold them and applies them to fresh nodes. On
// failure the line may be half built; its destructor copes with that. The casts narrow without a
// check, so the options must already be in range: station 257 would arrive as 1.
CALVEX_NODISCARD HRESULT make_line(const Options& o, Line* line) {
    PortRecord port;
    port.ID = 1;
    port.Name = u"Port";
    port.FileName = utf8_to_utf16(o.port);
    port.FramingMode = static_cast<LONG>(o.framing_mode);
    port.BaudRate = static_cast<LONG>(o.baud);
    port.ByteSize = static_cast<BYTE>(o.byte_size);
    // Parity has one option but two record fields: code 0 switches checking off, and any other
    // code switches it on and is passed along as the scheme.
    port.ParityChecking = o.parity != 0;
    port.ParityScheme = static_cast<BYTE>(o.parity);
    port.RtsControl = 1;
    port.StopBits = static_cast<BYTE>(o.stop_bits);

    DeviceRecord device;
    device.ID = 1;
    // Matches the ID of the port record above, so that the two records describe one connected
    // pair.
    device.PortID = 1;
    device.Name = u"Device";
    device.StationNumber = static_cast<BYTE>(o.station);
    device.PlcType = static_cast<LONG>(o.plc_type);
    device.ReadTimeout = static_cast<LONG>(o.read_timeout);
    device.WriteTimeout = static_cast<LONG>(o.write_timeout);
    device.FailureLimit = o.failure_limit;
    device.OfflineTime = static_cast<LONG>(o.offline_time);
    device.ReadBitGap = static_cast<WORD>(o.read_bit_gap);
    device.ReadWordGap = static_cast<WORD>(o.read_word_gap);

    line->port = make_com<PortNode>(std::u16string(port.Name));
    line->device = make_com<DeviceNode>(std::u16string(device.Name));
    if (!line->port || !line->device) {
        return E_OUTOFMEMORY;
    }
    const ConfigContext none;
    HRESULT hr = line->port->apply(port, none);
    if (SUCCEEDED(hr)) {
        hr = line->device->apply(device, none);
    }
    if (SUCCEEDED(hr)) {
        // The device joins the port only after both records have been applied; the first failure
        // skips the remaining steps and is returned.
        hr = line->port->add_child(line->device);
    }
    return hr;
}

// Why a port does not open, as far as can be told from outside.
std::string open_failure(const Line& line) {
    // Called after the open has failed, so this is a second look at the device rather than the
    // original error. It goes from the general to the specific: no path known, path not
    // accessible, and last a device that is accessible but still did not open.
    const std::u16string& name = line.port->file_name();
    std::string path;
    if (FAILED(serial_device_path(name, &path))) {
        return "no serial device is known for " + utf16_to_utf8(name);
    }
    std::string text = "cannot open " + utf16_to_utf8(name);
    // The path is added only when it differs from the given name, so a port given by its path is
    // not printed twice.
    if (path != utf16_to_utf8(name)) {
        text += " (" + path + ")";
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        return text + ": " + std::strerror(errno);
    }
    return text + ": the line does not open or refuses its settings";
}

// Formats results as aligned columns or as one JSON object per line. It keeps a reference to the
// options and does not close the stream, so both must outlive it.
class Printer {
  public:
    Printer(const Options& o, std::FILE* out) : o_(o), out_(out) {}

    void run_header(std::uint32_t run) {
        // JSON output has no header, so every line can be parsed as an object by itself.
        if (o_.json) {
            return;
        }
        // A single run needs no number. Repeat 0, the endless form, is numbered too.
        if (o_.repeat != 1) {
            std::fprintf(out_, "# run %u\n", run);
        }
        if (o_.write) {
            std::fprintf(out_, "%-8s %-6s %-6s %s\n", "AREA", "FIRST", "COUNT", "STATE");
        } else {
            // These widths must stay equal to those in read_line, and those of the write header to
            // write_line, or the columns drift apart.
            std::fprintf(out_, "%-8s %-8s %-7s %-7s %-11s %s\n", "AREA", "ADDRESS", "VALUE", "HEX",
                         "QUALITY", "STATE");
        }
    }

    // value/quality/state: nullopt prints null.
    void read_line(DWORD area, DWORD address, std::optional<WORD> value,
                   std::optional<Quality> quality, std::optional<BlockState> state) {
        if (o_.json) {
            print_json({{"area", area},
                        {"address", address},
                        {"value", or_null(value)},
                        {"quality", or_null(quality)},
                        {"state", or_null(state)}});
            return;
        }
        char hex[16] = "-";
        // Bit areas keep "-" in the HEX column. In a word area, 255 prints as 255 and 0x00FF.
        if (value && is_word_area(area)) {
            std::snprintf(hex, sizeof hex, "0x%04X", *value);
        }
        std::string q = "-";
        if (quality) {
            char text[24];
            // Only the exact good code is labelled good; every other quality reads as bad, with
            // its number beside it.
            std::snprintf(text, sizeof text, "0x%02X %s", *quality,
                          *quality == OPC_QUALITY_GOOD ? "good" : "bad");
            q = text;
        }
        // An empty state means that there is no block result to show for this address.
        const std::string s =
            state ? std::to_string(static_cast<DWORD>(*state)) + " " + state_text(*state)
                  : std::string("- not admitted");
        std::fprintf(out_, "%-8s %-8u %-7s %-7s %-11s %s\n", area_label(area).c_str(), address,
                     value ? std::to_string(*value).c_str() : "-", hex, q.c_str(), s.c_str());
    }

    void write_line(DWORD area, DWORD first, DWORD count, std::optional<BlockState> state) {
        if (o_.json) {
            print_json(
                {{"area", area}, {"first", first}, {"count", count}, {"state", or_null(state)}});
            return;
        }
        const std::string s =
            state ? std::to_string(static_cast<DWORD>(*state)) + " " + state_text(*state)
                  : std::string("- not admitted");
        std::fprintf(out_, "%-8s %-6u %-6u %s\n", area_label(area).c_str(), first, count,
                     s.c_str());
    }

  private:
    // Enumerations are turned into their number, the same one the text form prints before the
    // state name; other types pass through unchanged. An empty optional becomes JSON null, so the
    // keys are present on every line.
    template <class T>
    static calvex_tools::Json or_null(const std::optional<T>& v) {
        if (!v) {
            return nullptr;
        }
        if constexpr (std::is_enum_v<T>) {
            return static_cast<DWORD>(*v);
        } else {
            return *v;
        }
    }

    void print_json(const calvex_tools::Json& line) {
        std::fprintf(out_, "%s\n", calvex_tools::json_line(line).c_str());
    }

    const Options& o_;
    std::FILE* out_;
};

// Prints one read run; false when anything was not good.
bool print_read(const Options& o, const Line& line, const std::vector<bool>& admitted,
                const BlockResults& results, Printer& printer, std::FILE* err) {
    bool good = true;
    // Blocks that succeeded but whose reply could not be decoded. The pointers refer into results,
    // which must not change until the loop below has reported them.
    std::vector<const BlockResult*> undecodable;
    for (std::size_t i = 0; i < o.specs.size(); ++i) {
        const Spec& spec = o.specs[i];
        for (DWORD k = 0; k < spec.count; ++k) {
            // Computed in 32 bits, then narrowed for the lookups. The count limit of 65536 -
            // address keeps it in range: address 65530 with count 6 ends at 65535.
            const DWORD address = spec.address + k;
            // A rejected SPEC still prints one line per address, so the output always covers
            // everything that was asked for.
            if (!admitted[i]) {
                good = false;
                printer.read_line(spec.area, address, std::nullopt, std::nullopt, std::nullopt);
                continue;
            }
            const BlockResult* r = nullptr;
            WORD remaining = 0;
            if (FAILED(results.find(*line.device, spec.area, static_cast<WORD>(address), &r,
                                    &remaining))) {
                good = false;  // the block ran into a failure of its own (see the trace)
                printer.read_line(spec.area, address, std::nullopt, std::nullopt, std::nullopt);
                continue;
            }
            if (r->state != BlockState::Success) {
                good = false;
                printer.read_line(spec.area, address, std::nullopt, r->quality(), r->state);
                continue;
            }
            std::optional<WORD> value;
            if (is_word_area(spec.area)) {
                WORD w = 0;
                // Decodes a single word, given both the block's own address and the wanted one, so
                // a SPEC need not begin where its block begins.
                if (SUCCEEDED(decode_words(r->address(), r->reply.bytes(),
                                           static_cast<WORD>(address), {&w, 1}))) {
                    value = w;
                }
            } else {
                bool b = false;
                if (SUCCEEDED(decode_bits(r->address(), r->reply.bytes(),
                                          static_cast<WORD>(address), {&b, 1}))) {
                    value = b ? 1 : 0;
                }
            }
            if (!value) {
                good = false;
                // Many addresses can share one reply; the search keeps the error output to one
                // message per block and run.
                if (std::find(undecodable.begin(), undecodable.end(), r) == undecodable.end()) {
                    undecodable.push_back(r);
                }
                // The state stays Success because the exchange itself worked, so the bad quality
                // is set here to explain the missing value.
                printer.read_line(spec.area, address, std::nullopt, OPC_QUALITY_BAD, r->state);
                continue;
            }
            printer.read_line(spec.area, address, value, r->quality(), r->state);
        }
    }
    for (const BlockResult* r : undecodable) {
        std::fprintf(err, "calvex-poll: the reply to area %u from %u (%u) does not decode\n",
                     r->area, r->first, r->count);
    }
    return good;
}

// Prints by planned block, not by SPEC, so the lines can be divided differently from the command
// line. Rejected SPECs have their own lines at the end. Returns true only if every block succeeded
// and no SPEC was rejected.
bool print_write(const Options& o, const Line& line, const std::vector<bool>& admitted,
                 const BlockPlan& plan, const BlockResults& results, Printer& printer) {
    bool good = true;
    const BlockPlan::DeviceBlocks* blocks = plan.find_device(*line.device);
    const std::vector<BlockResult>* list = results.find_device(*line.device);
    if (blocks != nullptr) {
        for (const RegisterBlock& b : blocks->blocks) {
            std::optional<BlockState> state;
            if (list != nullptr) {
                for (const BlockResult& r : *list) {
                    // Results are paired with blocks by area, start and count, not by position, so
                    // a block without a result cannot shift the others.
                    if (r.area == b.area && r.first == b.first && r.count == b.count) {
                        state = r.state;
                        break;
                    }
                }
            }
            // An empty optional never equals Success, so a block without a result counts as a
            // failure.
            good = good && state == BlockState::Success;
            printer.write_line(b.area, b.first, b.count, state);
        }
    }
    for (std::size_t i = 0; i < o.specs.size(); ++i) {
        if (!admitted[i]) {
            good = false;
            printer.write_line(o.specs[i].area, o.specs[i].address, o.specs[i].count, std::nullopt);
        }
    }
    return good;
}

}  // namespace

// Returns 0 only if every run was good throughout, otherwise 1. A null stop means that no
// interruption is possible, and an empty execute selects execute_plan.
int run(const Options& o, std::FILE* out, std::FILE* err, const std::atomic<bool>* stop,
        const ExecuteStep& execute) {
    Line line;
    if (FAILED(make_line(o, &line))) {
        std::fprintf(err, "calvex-poll: out of memory\n");
        return 1;
    }

    // The operation's address sets: every SPEC, as a tag registers its registers.
    AddressSets sets;
    // Runs parallel to o.specs: entry i belongs to SPEC i. The value placement and both print
    // functions rely on this.
    std::vector<bool> admitted;
    for (const Spec& spec : o.specs) {
        // A SPEC of 65536 registers is registered in two halves (counts are 16-bit).
        HRESULT hr = S_OK;
        DWORD left = spec.count;
        DWORD first = spec.address;
        // With address 0 and count 65536, the first pass adds 32768 from 0 and the second 32768
        // from 32768. S_FALSE also ends the loop; it is no error, but marks the SPEC as not
        // admitted.
        while (left > 0 && hr == S_OK) {
            const DWORD n = std::min<DWORD>(left, 0x8000);
            hr = sets.add(line.device, spec.area, static_cast<WORD>(first), static_cast<WORD>(n));
            first += n;
            left -= n;
        }
        if (FAILED(hr)) {
            std::fprintf(err, "calvex-poll: out of memory\n");
            return 1;
        }
        admitted.push_back(hr == S_OK);
    }

    BlockPlan plan;
    const OperationKind kind = o.write ? OperationKind::Write : OperationKind::Read;
    if (const HRESULT hr = plan.build(sets, kind); FAILED(hr)) {
        std::fprintf(err, "calvex-poll: the blocks cannot be built (%s)\n",
                     hresult_text(hr).c_str());
        return 1;
    }
    if (o.write) {
        for (std::size_t i = 0; i < o.specs.size(); ++i) {
            if (!admitted[i]) {
                continue;
            }
            const Spec& spec = o.specs[i];
            HRESULT hr = S_OK;
            if (is_bit_area(spec.area)) {
                // std::vector<bool> has no contiguous storage.
                const auto flags = std::make_unique<bool[]>(spec.values.size());
                for (std::size_t k = 0; k < spec.values.size(); ++k) {
                    // Any value other than 0 sets the bit.
                    flags[k] = spec.values[k] != 0;
                }
                hr = plan.put_bits(*line.device, spec.area, spec.address,
                                   {flags.get(), spec.values.size()});
            } else {
                hr = plan.put_words(*line.device, spec.area, spec.address, spec.values);
            }
            if (FAILED(hr)) {
                std::fprintf(err, "calvex-poll: the values of \"%s\" cannot be placed (%s)\n",
                             spec.text.c_str(), hresult_text(hr).c_str());
                return 1;
            }
        }
    }

    DriverTables tables;
    // Opening the port before the first run reports a bad port once, with its reason. With an
    // empty plan the port is not needed, and the loop below only prints the rejected SPECs.
    if (!plan.empty()) {
        ComPtr<ISerialLine> serial;
        if (FAILED(tables.ports.get(line.port, &serial))) {
            std::fprintf(err, "calvex-poll: %s\n", open_failure(line).c_str());
            return 1;
        }
    }

    Printer printer(o, out);
    bool good = true;
    BlockResults results;
    Clock& clock = current_clock();
    for (std::uint32_t run = 1; o.repeat == 0 || run <= o.repeat; ++run) {
        const std::uint64_t started = clock.tick_ms();
        // S_FALSE (a block without a result) shows in the lines; a failure means nothing ran.
        const HRESULT executed = execute ? execute(plan, tables, &results)
                                         : execute_plan(plan, tables, nullptr, &results);
        // Leaves the loop rather than the function, so that the ports are still closed below.
        if (FAILED(executed)) {
            std::fprintf(err, "calvex-poll: the operation cannot run (%s)\n",
                         hresult_text(executed).c_str());
            good = false;
            break;
        }
        printer.run_header(run);
        // Evaluated before it is combined with good; inside the && below, printing would be
        // skipped for every run after a bad one.
        const bool ok = o.write ? print_write(o, line, admitted, plan, results, printer)
                                : print_read(o, line, admitted, results, printer, err);
        good = good && ok;
        // Lets a reader at the other end of a pipe see each run as it finishes, which matters for
        // long or endless polling.
        std::fflush(out);
        // Ends here after the last run, so the interval is not waited out for nothing.
        if ((o.repeat != 0 && run == o.repeat) || (stop != nullptr && stop->load())) {
            break;
        }
        // The next run starts `interval` after this one started; a stop request ends the wait.
        const std::uint64_t due = started + o.interval;
        // With a start at 1000 and an interval of 500, a run that takes 120 ms is followed by a
        // wait until 1500; one that takes 700 ms is followed by the next at once. Missed starts
        // are not made up.
        while (clock.tick_ms() < due && !(stop != nullptr && stop->load())) {
            // Sleeps at most 50 ms at a time, so a stop request is noticed soon even during a long
            // interval.
            clock.sleep_ms(static_cast<DWORD>(std::min<std::uint64_t>(due - clock.tick_ms(), 50)));
        }
        if (stop != nullptr && stop->load()) {
            break;
        }
    }
    tables.ports.close_all();
    return good ? 0 : 1;
}

}  // namespace poll_tool
