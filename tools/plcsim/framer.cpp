/*
 * Runs a two-state machine, inside or outside a frame, over the received bytes. The state lives in
 * the members, so a frame may arrive spread over several feed calls.
 */
#include "tools/plcsim/framer.h"

namespace plcsim {

void Framer::flush_noise(std::vector<RxEvent>& events) {
    if (!noise_.empty()) {
        events.push_back({RxEvent::Kind::Discarded, std::move(noise_), "noise"});
        noise_.clear();
    }
}

std::vector<RxEvent> Framer::feed(std::string_view bytes) {
    std::vector<RxEvent> events;
    for (char c : bytes) {
        if (c == '(') {
            // A master that starts a new frame has given up the previous one.
            if (in_frame_) {
                events.push_back({RxEvent::Kind::Discarded, std::move(frame_), "restarted"});
            }
            // Must precede the new frame to keep events in arrival order: "ab(x" CR gives noise
            // "ab", then the frame.
            flush_noise(events);
            frame_.assign(1, c);
            in_frame_ = true;
            continue;
        }
        if (!in_frame_) {
            noise_ += c;
            continue;
        }
        frame_ += c;
        if (c == '\r') {
            events.push_back({RxEvent::Kind::Frame, std::move(frame_), ""});
            frame_.clear();
            in_frame_ = false;
        } else if (frame_.size() >= max_frame_) {
            // Leaving the frame state here turns the rest of the overlong request into noise until
            // the next "(".
            events.push_back({RxEvent::Kind::Discarded, std::move(frame_), "overlong"});
            frame_.clear();
            in_frame_ = false;
        }
    }
    flush_noise(events);
    return events;
}

}  // namespace plcsim
