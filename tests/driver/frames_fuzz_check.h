// One round of garbage through the reply receiver and the decoders, shared by the randomized
// robustness test and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>

// What happened to one input, so that a test can tell it reached the interesting paths.
struct FramesFuzzOutcome {
    bool reply_accepted = false;  // receive_reply answered S_OK
    bool value_decoded = false;   // a decoder handed out a value
};

// Interprets `data` as a block (area, first, count) and the bytes a line delivers, receives a
// reply from them and decodes what came back and the raw bytes. Returns false when an
// invariant is broken: an accepted reply that is not a well-formed frame, or a decoded value
// that the bytes do not carry.
bool check_frames_input(const std::uint8_t* data, std::size_t size,
                        FramesFuzzOutcome* outcome = nullptr);
