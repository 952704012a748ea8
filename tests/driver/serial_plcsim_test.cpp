// End to end: the serial port talks to calvex-plcsim, a simulated PLC on a pseudo-terminal,
// with the driver's own request builder and reply receiver.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "driver/areas.h"
#include "driver/byte_buffer.h"
#include "driver/frames.h"
#include "driver/serial_port.h"
#include "tests/driver/plcsim_support.h"
#include "tests/driver/serial_test_support.h"

namespace {

using plcsim_test::Simulator;
using serial_test::TempDir;

class SerialPlcsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = sim_.path();
        ASSERT_FALSE(path_.empty()) << "the simulator named no line";
        SerialSettings s;
        s.file_name = utf8_to_utf16(path_);
        s.baud_rate = 9600;
        s.byte_size = 8;
        s.framing_mode = 0;
        ASSERT_EQ(create_serial_port(s, &port_), S_OK);
        // What a transaction does before it sends: its total time-outs.
        ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
        port_->set_read_total_timeout_multiplier(0);
        port_->set_read_total_timeout_constant(2000);
        port_->set_write_total_timeout_multiplier(0);
        port_->set_write_total_timeout_constant(2000);
        ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    }

    // One exchange as a transaction makes it: lock, purge, write the frame, receive the reply.
    HRESULT exchange(const ByteBuffer& request, ByteBuffer* reply, ReplyStatus* status) {
        EXPECT_EQ(port_->lock(), S_OK);
        EXPECT_EQ(port_->purge(PURGE_RXCLEAR), S_OK);
        DWORD written = 0;
        EXPECT_EQ(port_->write(static_cast<DWORD>(request.size()), request.data(), &written), S_OK);
        EXPECT_EQ(written, request.size());
        DWORD system_error = 0;
        const HRESULT hr =
            receive_reply(*port_, ReplyExpectation{1}, *reply, &system_error, status);
        EXPECT_EQ(port_->unlock(), S_OK);
        return hr;
    }

    TempDir dir_;
    Simulator sim_{{"--station", "1:2"}};
    std::string path_;
    ComPtr<SerialPort> port_;
};

TEST_F(SerialPlcsimTest, AReadRequestGetsTheRegistersOfThePlc) {
    ASSERT_EQ(sim_.command("set 1 D 100 1234 ABCD").substr(0, 2), "ok");
    const BlockAddress block{kAreaD, 100, 2};
    ByteBuffer request;
    ASSERT_EQ(build_read_request(block, StationAddress{1, 2}, &request), S_OK);
    EXPECT_EQ(request.text().substr(0, 12), "(A01DRD0100,");

    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kReadFailed;
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    EXPECT_EQ(status, ReplyStatus::kData);
    std::array<WORD, 2> values{};
    ASSERT_EQ(decode_words(block, reply.bytes(), 100, values), S_OK);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xABCD);

    // A second exchange on the same port sees the PLC's new values.
    ASSERT_EQ(sim_.command("set 1 D 101 0042").substr(0, 2), "ok");
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    ASSERT_EQ(decode_words(block, reply.bytes(), 100, values), S_OK);
    EXPECT_EQ(values[1], 0x0042);
}

TEST_F(SerialPlcsimTest, AReplySplitWithPausesIsStillReceivedWhole) {
    ASSERT_EQ(sim_.command("set 1 D 0 BEEF").substr(0, 2), "ok");
    // Pauses well below the one-second inter-character time-out of framing mode 0.
    ASSERT_EQ(sim_.command("fault 1 split 3 100").substr(0, 2), "ok");
    const BlockAddress block{kAreaD, 0, 1};
    ByteBuffer request;
    ASSERT_EQ(build_read_request(block, StationAddress{1, 2}, &request), S_OK);
    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kReadFailed;
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    std::array<WORD, 1> value{};
    ASSERT_EQ(decode_words(block, reply.bytes(), 0, value), S_OK);
    EXPECT_EQ(value[0], 0xBEEF);
}

TEST_F(SerialPlcsimTest, AStationThatDoesNotAnswerEndsInATimeoutNotASystemError) {
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    port_->set_read_total_timeout_constant(300);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    ByteBuffer request;
    ASSERT_EQ(build_read_request(BlockAddress{kAreaD, 0, 1}, StationAddress{7, 2}, &request), S_OK);
    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kData;
    EXPECT_EQ(exchange(request, &reply, &status), E_FAIL);
    EXPECT_EQ(status, ReplyStatus::kTimedOut);
    DWORD error = 1;
    EXPECT_EQ(port_->last_error(&error), S_OK);
    EXPECT_EQ(error, 0u);
}

}  // namespace
