// The slave side of the ASCII computer-link protocol, without any I/O: one complete request frame
// in, the reply bytes and when to put them on the line out. The I/O loop (main.cpp) only moves
// bytes and keeps time; everything the simulated PLC decides is here, so tests drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plcsim/memory.h"

namespace plcsim {

// Two uppercase hexadecimal digits: the low 8 bits of the sum of the bytes.
std::string sum_check(std::string_view bytes);
// "(" "A" station command body "&" sum ")" CR, with the sum over everything through "&".
std::string make_frame(int station, std::string_view command, std::string_view body);

// Why a request is answered with an error reply. Each kind has its own settable code.
enum class ErrorKind {
    Sum,         // the request's sum check does not match
    Command,     // neither "DR" nor "DW"
    Format,      // the frame or its body does not have the expected shape
    Designator,  // register letters unknown, or not offered by the station's PlcType
    Range,       // registers outside the station's configured size
    Fault,       // the injected error-reply fault
};
inline constexpr std::size_t kErrorKindCount = 6;
const char* error_kind_name(ErrorKind k);
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// Faults injected into a station's replies, switchable at run time.
struct Faults {
    bool no_reply = false;        // ignore requests entirely (no reply, memory untouched)
    unsigned late_ms = 0;         // turnaround: pause between the request and the reply
    bool bad_sum = false;         // reply with a sum check one higher than the right one
    bool error = false;           // answer every request with the error reply of kind Fault
    unsigned noise = 0;           // bytes of noise before "(" (never "(" nor CR)
    unsigned split_pieces = 0;    // more than 1: send the reply in that many pieces ...
    unsigned split_pause_ms = 0;  // ... with this pause between two pieces
    bool pace = false;            // release the bytes at the line's character time
    // Requests left until every fault above switches off again; 0 keeps them until changed.
    unsigned remaining = 0;

    bool any() const {
        return no_reply || late_ms != 0 || bad_sum || error || noise != 0 || split_pieces > 1 ||
               pace;
    }
};

struct Station {
    int number = 1;
    int plc_type = 2;
    Memory memory;
    // Command field of error replies (two characters), and the error code of each kind.
    std::string error_command = "CE";
    std::array<std::string, kErrorKindCount> error_codes = {"0001", "0002", "0003",
                                                            "0004", "0005", "0006"};
    Faults faults;
};

// Maps register letters of a request to a bank, for the given station's PlcType. Bit writes use
// the single letters (X0012 is word 1 bit 2); reads always address words.
struct Designator {
    Bank bank;
    bool bit_write;  // letters address single bits (X, Y, R, S, Z, L in "DW")
};
std::optional<Designator> find_designator(std::string_view letters, bool write, int plc_type);

// The outcome of serving one request, before faults of delivery (late, noise, split, pace).
struct Served {
    std::string reply;               // the reply frame; empty when the station does not answer
    std::optional<ErrorKind> error;  // set when the reply is an error reply
};
// Serves one request already known to be addressed to `station`: checks shape and sum check,
// executes "DR" or "DW" on the station's memory, and builds the reply.
Served serve(Station& station, std::string_view request);

// One piece of the transmission, due at_ns after the end of the request.
struct Chunk {
    std::int64_t at_ns = 0;
    std::string bytes;
};

struct Outcome {
    int station = -1;     // station field of the request (-1: not readable)
    std::string rx_note;  // why a request got no reply: "unaddressed", "not-served", "noreply"
    std::string tx_note;  // what shaped the reply: "error=range", "badsum", "late=200", ...
    std::string reply;    // the reply frame without noise; empty: no reply
    std::vector<Chunk> chunks;  // every byte that goes on the line, noise included, in order
    std::string line_bytes() const;
};

// The simulated PLC: its stations and the generator of noise bytes.
class Plc {
  public:
    explicit Plc(std::uint32_t seed = 1) : rng_(seed) {}

    // Adds a station (0 to 99), or changes the PlcType of one that exists.
    bool add_station(int number, int plc_type);
    Station* station(int number);
    const std::map<int, Station>& stations() const { return stations_; }

    // Handles one request frame, "(" through CR. char_time_ns is the time one character takes on
    // the line (used when the station paces its replies).
    Outcome handle(std::string_view request, std::int64_t char_time_ns);

  private:
    std::string make_noise(unsigned count);

    std::map<int, Station> stations_;
    std::mt19937 rng_;
};

}  // namespace plcsim
