// The control channel: one command per line, one answer line per command ("ok ..." or
// "error: ..."), and the register image file, whose lines are the arguments of "set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/plcsim/protocol.h"

namespace plcsim {

// Frame counters of the I/O loop, shown by "stats".
struct Stats {
    std::uint64_t rx_frames = 0;  // complete frames received
    std::uint64_t tx_frames = 0;  // replies sent completely
    std::uint64_t ignored = 0;    // frames that got no reply (unaddressed, not served, noreply)
    std::uint64_t discarded = 0;  // byte runs received outside any frame
    std::uint64_t pending = 0;    // bytes of a request begun but not yet ended by CR
};

// One line per control command, for --help and "help".
extern const char* const kControlHelp;

class Control {
  public:
    Control(Plc& plc, const Stats& stats) : plc_(plc), stats_(stats) {}

    struct Result {
        std::string reply;  // one line, without newline
        bool quit = false;
    };
    Result execute(std::string_view line);

  private:
    Plc& plc_;
    const Stats& stats_;
};

// Applies a register image: lines "STATION MEMORY ADDRESS VALUE...", "#" starts a comment.
// Returns "" on success, otherwise one line "<path>:<line>: <message>". Lines before a bad one
// stay applied.
std::string load_image(Plc& plc, const std::string& path);
// Writes every non-zero register of every station in the same format. "" or an error line.
std::string save_image(const Plc& plc, const std::string& path);

// The bank a memory name of the control channel stands for (XW, X, T, TS, ...; any case).
std::optional<Bank> memory_bank(std::string_view name);

// Describes the faults of a station in the form "faults" answers.
std::string describe_faults(const Faults& f);

}  // namespace plcsim
