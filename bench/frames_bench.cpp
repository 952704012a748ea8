// Frame work on the polling path: building a read request, and receiving and decoding the reply
// to a 64-register read.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/areas.h"
#include "driver/frames.h"

namespace {

// Replays one reply frame over and over, a byte per read, as the serial port hands it out.
class ReplayLine final : public IByteSource {
  public:
    explicit ReplayLine(std::string frame) : frame_(std::move(frame)) {}
    // Fills all of count on each call and wraps at the end of the frame, so the line never runs
    // dry, comes up short or fails. The frame must not be empty, since the wrap takes a remainder
    // by its size.
    HRESULT read(BYTE* buffer, DWORD count, DWORD* read) override {
        DWORD n = 0;
        while (n < count) {
            buffer[n++] = static_cast<BYTE>(frame_[pos_]);
            pos_ = (pos_ + 1) % frame_.size();
        }
        *read = n;
        return S_OK;
    }
    std::u16string_view device_name() const override { return u"COM1:"; }

  private:
    std::string frame_;
    // Kept between calls, so a read starts at the byte after the last one handed out, whichever
    // frame repeat that falls in.
    std::size_t pos_ = 0;
};

// Builds a reply of 267 characters: 6 of header, 64 fields of 4 hex digits, '&', the two-digit
// sum, ')' and CR.
std::string reply_of_64_registers() {
    std::string head = "(A01DR";
    for (unsigned i = 0; i < 64; ++i) {
        char field[9];
        // The multiplier keeps the fields distinct and within four digits: i = 2 gives "0806" and
        // the last, i = 63, gives "FCBD".
        std::snprintf(field, sizeof field, "%04X", i * 0x0403u);
        head += field;
    }
    head += '&';
    // The sum is taken here because it covers everything from '(' up to and including '&', but not
    // its own digits, the ')' or the CR.
    const auto sum = sum_check(as_bytes(head));
    head.append(sum.data(), sum.size());
    head += ")\r";
    return head;
}

void BM_BuildReadRequest(benchmark::State& state) {
    const BlockAddress block{kAreaD, 100, 32};
    const StationAddress station{1, 2};
    ByteBuffer frame;
    for (auto _ : state) {
        if (FAILED(build_read_request(block, station, &frame))) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_BuildReadRequest);

void BM_BuildWriteFrameAndPut32Words(benchmark::State& state) {
    const BlockAddress block{kAreaD, 100, 32};
    const StationAddress station{1, 2};
    std::array<WORD, 32> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The cast keeps the low 16 bits: i = 15 gives 0xFFFF, and i = 16 gives 0x11110, stored as
        // 0x1110.
        values[i] = static_cast<WORD>(i * 0x1111);
    }
    ByteBuffer frame;
    std::size_t offset = 0;
    for (auto _ : state) {
        // The order matters: build_write_frame supplies the offset that put_words then writes at,
        // and || skips put_words when the build fails. The 32 values start at register 100, so
        // they fill the whole block.
        if (FAILED(build_write_frame(block, station, &frame, &offset)) ||
            FAILED(put_words(frame, offset, block, 100, values))) {
            state.SkipWithError("write frame failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_BuildWriteFrameAndPut32Words);

void BM_ReceiveReplyOf64Registers(benchmark::State& state) {
    ReplayLine line(reply_of_64_registers());
    ByteBuffer reply;
    DWORD system_error = 0;
    for (auto _ : state) {
        // The expected station 1 matches the "01" in the replayed header; another number would not
        // fit this frame.
        if (FAILED(receive_reply(line, ReplyExpectation{1}, reply, &system_error))) {
            state.SkipWithError("reply refused");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    // The frame is built again only for its length, after the loop, so this costs no measured
    // time.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(reply_of_64_registers().size()));
}
BENCHMARK(BM_ReceiveReplyOf64Registers);

void BM_ReceiveAndDecode64Registers(benchmark::State& state) {
    ReplayLine line(reply_of_64_registers());
    const BlockAddress block{kAreaD, 0, 64};
    ByteBuffer reply;
    DWORD system_error = 0;
    std::array<WORD, 64> words{};
    for (auto _ : state) {
        // Decoding runs only on a reply that was received in full; the block's 64 registers match
        // both the frame's fields and the size of words.
        if (FAILED(receive_reply(line, ReplyExpectation{1}, reply, &system_error)) ||
            FAILED(decode_words(block, reply.bytes(), 0, words))) {
            state.SkipWithError("reply refused");
            break;
        }
        benchmark::DoNotOptimize(words.data());
    }
}
BENCHMARK(BM_ReceiveAndDecode64Registers);

}  // namespace
