// Garbage on the line: random bytes and damaged replies must never crash the receiver or the
// decoders, and never turn into a value.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame_test_support.h"
#include "frames_fuzz_check.h"

namespace {

constexpr int kRounds = 6000;

// A reply that is well formed before it is damaged: mostly "DR" (sometimes "ST" or another
// command) with `data_length` characters of hex digits, the odd blank or other character, and
// the correct sum check.
std::string plausible_reply(std::mt19937& rng, std::size_t data_length) {
    static constexpr char kHex[] = "0123456789ABCDEFabcdef";
    static constexpr char kOdd[] = " G,&(\x01-g";
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> odd(0, sizeof kOdd - 2);
    std::string head = "(A01";
    const int kind = pick(rng);
    head += kind < 80 ? "DR" : kind < 90 ? "ST" : "CE";
    for (std::size_t i = 0; i < data_length; ++i) {
        const int p = pick(rng);
        head += p < 96 ? kHex[p % (sizeof kHex - 1)] : kOdd[odd(rng)];
    }
    return frame_test::framed(head);
}

std::string random_bytes(std::mt19937& rng, int max_len) {
    std::uniform_int_distribution<int> len(0, max_len);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : s) {
        c = static_cast<char>(byte(rng));
    }
    return s;
}

// Flips, inserts or drops a few bytes.
void damage(std::string& s, std::mt19937& rng) {
    std::uniform_int_distribution<int> times(0, 3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int t = times(rng); t > 0 && !s.empty(); --t) {
        std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
        switch (byte(rng) % 3) {
            case 0:
                s[at(rng)] = static_cast<char>(byte(rng));
                break;
            case 1:
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(at(rng)),
                         static_cast<char>(byte(rng)));
                break;
            default:
                s.erase(at(rng), 1);
                break;
        }
    }
}

TEST(FramesRobustness, GarbageNeverCrashesAndNeverBecomesAValue) {
    frame_test::TraceCapture trace("robustness");
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> mode(0, 9);
    int accepted = 0;
    int decoded = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string input;
        // The block: area, first (low, high), count, as check_frames_input reads them.
        for (int i = 0; i < 4; ++i) {
            input += static_cast<char>(byte(rng));
        }
        const BlockAddress block{
            static_cast<BYTE>(input[0]) % 24u,
            static_cast<WORD>(static_cast<BYTE>(input[1]) | (static_cast<BYTE>(input[2]) << 8)),
            static_cast<WORD>(static_cast<BYTE>(input[3]) % 40 + 1)};
        const int m = mode(rng);
        if (m < 3) {
            input += random_bytes(rng, 600);
        } else {
            std::string line = m < 5 ? random_bytes(rng, 40) : std::string();
            const std::size_t length = m % 4 != 0 ? expected_reply_data_length(block)
                                                  : static_cast<std::size_t>(byte(rng));
            line += plausible_reply(rng, length);
            if (m >= 7) {
                damage(line, rng);
            }
            input += line;
        }
        FramesFuzzOutcome outcome;
        ASSERT_TRUE(check_frames_input(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size(), &outcome))
            << "round " << round;
        accepted += outcome.reply_accepted ? 1 : 0;
        decoded += outcome.value_decoded ? 1 : 0;
    }
    // The inputs must reach the accepting and decoding paths, or the test proves nothing.
    EXPECT_GT(accepted, kRounds / 4);
    EXPECT_GT(decoded, kRounds / 8);
}

}  // namespace
