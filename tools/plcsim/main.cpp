// calvex-plcsim: a simulated PLC on a pseudo-terminal or a serial device (see --help).
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tools/plcsim/control.h"
#include "tools/plcsim/frame_log.h"
#include "tools/plcsim/line.h"
#include "tools/plcsim/options.h"
#include "tools/plcsim/protocol.h"
#include "tools/plcsim/runner.h"

namespace {

// Hands the exit code back so that main can report and leave in one statement: 2 for bad options
// or a bad image, 1 for the log or the line.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "calvex-plcsim: %s\n", message.c_str());
    return code;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

// The order of the setup matters: stations must exist before their ranges are set, ranges before
// the image is loaded, and the line must be open before its path is printed.
int main(int argc, char** argv) {
    using namespace plcsim;
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto message = parse_options(args, options); !message.empty()) {
        return fail(2, message);
    }
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }

    Plc plc(options.seed);
    for (const auto& [number, type] : options.stations) {
        plc.add_station(number, type);
    }
    for (const auto& [number, station] : plc.stations()) {
        for (const auto& [bank, size] : options.ranges) {
            // The result can be ignored because parse_options has already limited size to
            // kMaxBankSize. Ranges apply in command-line order, so the last one given for a bank
            // wins.
            plc.station(number)->memory.resize(bank, size);
        }
    }
    // Comes after the ranges because Memory refuses registers outside the configured size.
    if (!options.image.empty()) {
        if (const auto message = load_image(plc, options.image); !message.empty()) {
            return fail(2, message);
        }
    }

    FrameLog log;
    if (!options.log.empty() && !log.open(options.log)) {
        return fail(1, options.log + ": cannot open the log");
    }

    Line line;
    const bool opened = options.device.empty() ? line.open_pty(options.line)
                                               : line.open_device(options.device, options.line);
    if (!opened) {
        return fail(1, line.error());
    }

    // Builds a list such as "1:2 5:0", number and type of each station.
    std::string stations;
    for (const auto& [number, station] : plc.stations()) {
        stations += (stations.empty() ? "" : " ") + std::to_string(number) + ":" +
                    std::to_string(station.plc_type);
    }
    const auto& l = options.line;
    log.comment("calvex-plcsim on " + line.path() + " at " + std::to_string(l.baud) + " " +
                std::to_string(l.data_bits) + l.parity + std::to_string(l.stop_bits) +
                ", stations " + stations + ", started " + utc_now() +
                "; times are seconds since start");

    // Whoever started the program waits for this path before opening the line. On a pipe stdout is
    // fully buffered, so without the flush the path would stay in the buffer.
    std::printf("%s\n", line.path().c_str());
    std::fflush(stdout);

    Runner runner(plc, line, log, options.line, options.control);
    return runner.run();
}
