// The simulator's request parser: the input is a read size, control commands and what arrives
// on its line. The first byte is the size of each read (0: the whole line at once), so that
// frames split over reads are reached too. Up to the first NUL byte after it, if there is one,
// come control-channel commands, one per line, run first (they change stations, registers,
// error codes and faults); the rest is the line. The framer cuts the line into requests and each
// is served by a simulated PLC with stations of the three PlcTypes, as the I/O loop of
// calvex-plcsim does.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "tools/plcsim/control.h"
#include "tools/plcsim/framer.h"
#include "tools/plcsim/protocol.h"

namespace {

constexpr std::int64_t kCharTimeNs = 1'041'666;  // 9600 baud, 8N1

bool well_formed_reply(std::string_view reply) {
    return reply.empty() || (reply.size() >= 4 && reply.front() == '(' && reply.back() == '\r');
}

// Every command but load and save, which read and write files of the names given (a line
// that holds either word anywhere is left out).
void run_commands(plcsim::Control& control, std::string_view commands) {
    while (!commands.empty()) {
        const std::size_t end = std::min(commands.find('\n'), commands.size());
        const std::string_view command = commands.substr(0, end);
        commands.remove_prefix(std::min(end + 1, commands.size()));
        if (command.find("load") != std::string_view::npos ||
            command.find("save") != std::string_view::npos) {
            continue;
        }
        if (control.execute(command).reply.empty()) {
            std::abort();  // every command is answered
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = data[0] == 0 ? size : data[0];
    std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    plcsim::Plc plc;
    plc.add_station(1, 2);
    plc.add_station(5, 0);
    plc.add_station(6, 1);
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        const plcsim::Stats stats;
        plcsim::Control control(plc, stats);
        run_commands(control, line.substr(0, nul));
        line.remove_prefix(nul + 1);
    }
    plcsim::Framer framer;
    for (std::size_t at = 0; at < line.size(); at += piece) {
        for (const plcsim::RxEvent& e : framer.feed(line.substr(at, piece))) {
            if (e.kind != plcsim::RxEvent::Kind::Frame) {
                continue;
            }
            if (e.bytes.empty() || e.bytes.front() != '(' || e.bytes.back() != '\r') {
                std::abort();  // a frame runs from "(" through CR
            }
            const plcsim::Outcome out = plc.handle(e.bytes, kCharTimeNs);
            if (!well_formed_reply(out.reply)) {
                std::abort();
            }
        }
    }
    return 0;
}
