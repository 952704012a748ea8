// Cuts the bytes arriving on the line into request frames: everything from "(" through CR.
// Bytes outside a frame are handed back as discarded, so that the log shows every byte received.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plcsim {

struct RxEvent {
    enum class Kind { Frame, Discarded };
    Kind kind;
    std::string bytes;
    // For discarded bytes: "noise" (outside a frame), "restarted" (a frame cut short by a new
    // "("), "overlong" (no CR within the longest frame accepted); the I/O loop adds
    // "unfinished" for a frame still open at exit.
    std::string reason;
};

class Framer {
  public:
    // Requests are built in 256 bytes by the master; a frame longer than max_frame is dropped.
    explicit Framer(std::size_t max_frame = 1024) : max_frame_(max_frame) {}

    // Feeds the bytes of one read. Noise before "(" is reported at the end of each call, so
    // that it shows in the log when it arrives; an unfinished frame waits for more bytes.
    std::vector<RxEvent> feed(std::string_view bytes);

    // An unfinished frame, if any (for the log at exit).
    const std::string& pending() const { return frame_; }

  private:
    void flush_noise(std::vector<RxEvent>& events);

    std::size_t max_frame_;
    bool in_frame_ = false;
    std::string frame_;
    std::string noise_;
};

}  // namespace plcsim
