// The I/O loop of calvex-plcsim: reads requests from the line, hands them to the protocol core,
// sends the replies when they are due, executes control commands from standard input, and logs
// every frame. One thread, poll() over the line, standard input and a signal pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "tools/plcsim/control.h"
#include "tools/plcsim/frame_log.h"
#include "tools/plcsim/framer.h"
#include "tools/plcsim/line.h"
#include "tools/plcsim/protocol.h"

namespace plcsim {

class Runner {
  public:
    Runner(Plc& plc, Line& line, FrameLog& log, const LineSettings& settings, bool control);

    // Runs until end of standard input, "quit", SIGTERM or SIGINT (0), or a line failure (1).
    int run();

  private:
    struct Transmission {
        int station = -1;
        std::string note;
        std::string bytes;          // everything sent, for the log
        std::vector<Chunk> chunks;  // at_ns: absolute, on the loop's clock
        std::size_t next = 0;       // chunk being sent
        std::size_t written = 0;    // bytes of that chunk already sent
    };

    int loop();
    std::int64_t elapsed_ns() const;
    // Sends what is due; false on a line failure. Sets blocked_ when the line cannot take more.
    bool send_due();
    bool read_line();
    bool read_control();
    void on_request(const std::string& frame, std::int64_t at_ns);
    void on_discarded(const RxEvent& event);

    Plc& plc_;
    Line& line_;
    FrameLog& log_;
    LineSettings settings_;
    bool control_enabled_;
    Framer framer_;
    Stats stats_;
    Control control_;
    std::chrono::steady_clock::time_point start_;
    std::deque<Transmission> queue_;
    std::int64_t queue_end_ns_ = 0;
    bool blocked_ = false;
    bool stop_ = false;
    std::string input_;
};

}  // namespace plcsim
