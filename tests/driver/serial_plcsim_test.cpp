// End to end: the serial port talks to calvex-plcsim, a simulated PLC on a pseudo-terminal,
// with the driver's own request builder and reply receiver.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/quality.h"
#include "driver/areas.h"
#include "driver/blocks.h"
#include "driver/byte_buffer.h"
#include "driver/frames.h"
#include "driver/port_opening.h"
#include "driver/port_table.h"
#include "driver/serial_port.h"
#include "driver/transaction.h"
#include "tests/driver/blocks_test_support.h"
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
        EXPECT_EQ(port_->set_read_total_timeout_multiplier(0), S_OK);
        EXPECT_EQ(port_->set_read_total_timeout_constant(2000), S_OK);
        EXPECT_EQ(port_->set_write_total_timeout_multiplier(0), S_OK);
        EXPECT_EQ(port_->set_write_total_timeout_constant(2000), S_OK);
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
    EXPECT_EQ(port_->set_read_total_timeout_constant(300), S_OK);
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

// Device states keep their locks for the scanner's life; a port made after they have taken every
// entry of the process-wide table still gets a lock and polls.
TEST(ManyDevicesTest, AHundredDevicesOnTwoLinesAllDeliverTheirValues) {
    TempDir dir;
    constexpr int kLines = 2;
    constexpr int kStationsPerLine = 50;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::unique_ptr<blocks_test::TestPort>> lines;
    std::vector<std::vector<ComPtr<DeviceNode>>> devices(kLines);
    AddressSets sets;
    for (int l = 0; l < kLines; ++l) {
        std::vector<std::string> args;
        for (int st = 1; st <= kStationsPerLine; ++st) {
            args.push_back("--station");
            args.push_back(std::to_string(st) + ":2");
        }
        sims.push_back(std::make_unique<Simulator>(args));
        ASSERT_FALSE(sims.back()->path().empty());
        lines.push_back(std::make_unique<blocks_test::TestPort>(sims.back()->path(), 115200,
                                                                l == 0 ? u"PortA" : u"PortB"));
        for (int st = 1; st <= kStationsPerLine; ++st) {
            char value[8];
            std::snprintf(value, sizeof value, "%02X%02X", l + 1, st);
            sims.back()->ok("set " + std::to_string(st) + " D 0 " + value);
            blocks_test::DeviceRow row;
            row.station = static_cast<BYTE>(st);
            devices[l].push_back(lines.back()->add_device(row));
            ASSERT_EQ(sets.add(devices[l].back(), kAreaD, 0, 1), S_OK);
        }
    }
    BlockPlan plan;
    ASSERT_EQ(plan.build(sets, OperationKind::Read), S_OK);
    DriverTables tables;
    BlockResults results;
    // Without a scheduler the lines run one after the other: the second port is made after the
    // first line's devices have drawn their locks.
    EXPECT_EQ(execute_plan(plan, tables, nullptr, &results), S_OK);
    for (int l = 0; l < kLines; ++l) {
        for (int st = 1; st <= kStationsPerLine; ++st) {
            SCOPED_TRACE("line " + std::to_string(l) + " station " + std::to_string(st));
            std::array<WORD, 1> value{};
            FILETIME t{};
            Quality q = 0;
            ASSERT_EQ(results.get_words(*devices[l][st - 1], kAreaD, 0, value, &t, &q), S_OK);
            EXPECT_EQ(value[0], ((l + 1) << 8) | st);
            EXPECT_EQ(q, OPC_QUALITY_GOOD);
        }
    }
    tables.ports.close_all();
}

// A device's ReadTimeout and WriteTimeout become the port's total time-outs for its exchange; a
// negative one is taken as 0, the documented "at most kMinimumTotalTimeoutMs", never as a DWORD of
// some 49.7 days.
TEST(DeviceTimeoutTest, ATransactionSetsTheDevicesTimeoutsAndNegativeOnesAsZero) {
    struct Case {
        LONG read_timeout;
        LONG write_timeout;
        DWORD read_constant;
        DWORD write_constant;
    };
    const Case cases[] = {
        {1500, 700, 1500, 700},
        {0, 0, 0, 0},
        {-1, -1, 0, 0},
        {-250, 300, 0, 300},
        {std::numeric_limits<LONG>::min(), -1000, 0, 0},
    };
    TempDir dir;
    Simulator sim{{"--station", "1:2"}};
    ASSERT_FALSE(sim.path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.read_timeout) + " / " + std::to_string(c.write_timeout));
        blocks_test::TestPort line(sim.path(), 115200);
        blocks_test::DeviceRow row;
        row.read_timeout = c.read_timeout;
        row.write_timeout = c.write_timeout;
        const ComPtr<DeviceNode> device = line.add_device(row);
        AddressSets sets;
        ASSERT_EQ(sets.add(device, kAreaD, 0, 1), S_OK);
        BlockPlan plan;
        ASSERT_EQ(plan.build(sets, OperationKind::Read), S_OK);
        // The table's line is a SerialPort kept here, for the time-outs it has in force.
        ComPtr<SerialPort> serial;
        DriverTables tables([&serial](const PortNode& port, ComPtr<ISerialLine>* made) {
            const HRESULT hr = create_serial_port(port, &serial);
            *made = serial;
            return hr;
        });
        BlockResults results;
        ASSERT_EQ(execute_plan(plan, tables, nullptr, &results), S_OK);
        const auto* list = results.find_device(*device);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().state, BlockState::Success);
        ASSERT_TRUE(serial);
        const COMMTIMEOUTS in_force = serial->timeouts_in_force();
        EXPECT_EQ(in_force.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(in_force.ReadTotalTimeoutConstant, c.read_constant);
        EXPECT_EQ(in_force.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(in_force.WriteTotalTimeoutConstant, c.write_constant);
        tables.ports.close_all();
    }
}

}  // namespace
