// Block transactions on a scripted line and the test clock: offline handling, retries and line
// failures without a pseudo-terminal or real waits. The end-to-end cases against calvex-plcsim
// are in transaction_plcsim_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/filetime.h"
#include "driver/blocks.h"
#include "driver/device_state.h"
#include "driver/line_statistics.h"
#include "driver/port_table.h"
#include "driver/transaction.h"
#include "platform/sync/clock.h"
#include "tests/driver/blocks_test_support.h"
#include "tests/driver/fake_line.h"
#include "tests/driver/frame_test_support.h"
#include "tests/driver/serial_test_support.h"

namespace {

using blocks_test::DeviceRow;
using blocks_test::TestPort;
using fake_line::FakeLine;
using fake_line::Step;
using frame_test::framed;

// The read of D0 from station 1 and a reply to it.
const std::string kRequest = framed("(A01DRD0000,01");
const std::string kReply = framed("(A01DR1234");
// The pause before that 19-byte frame at 9600 baud.
constexpr DWORD kDelay = 15;

class TransactionLineTest : public ::testing::Test {
  protected:
    TransactionLineTest() : scoped_(clock_) {}

    // A device of `row` on the scripted line, and the read of its D0 planned.
    void set_up(const DeviceRow& row) {
        device_ = port_.add_device(row);
        ASSERT_EQ(sets_.add(device_, kAreaD, 0, 1), S_OK);
        ASSERT_EQ(plan_.build(sets_, OperationKind::Read), S_OK);
    }

    // Runs the plan once in a thread while the test moves the clock through `waits`: each is a
    // pause the transaction takes (the inter-frame delay, a read time-out), awaited by its
    // deadline and then passed. The states of the device's results.
    std::vector<BlockState> poll(std::initializer_list<DWORD> waits) {
        HRESULT hr = E_FAIL;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            hr = execute_plan(plan_, tables_, nullptr, &results_);
            done = true;
        });
        for (const DWORD ms : waits) {
            if (!clock_.await_deadline(clock_.tick_ms() + ms)) {
                ADD_FAILURE() << "no wait of " << ms << " ms";
                break;
            }
            clock_.advance(ms);
        }
        // A wait the test did not expect is failed and then let go, so the worker ends.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "a wait the test did not expect";
                clock_.advance(1'000'000);
                limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        EXPECT_EQ(hr, S_OK);
        std::vector<BlockState> states;
        if (const auto* list = results_.find_device(*device_)) {
            for (const BlockResult& r : *list) {
                states.push_back(r.state);
            }
        }
        return states;
    }

    // The device's one result of the last poll.
    const BlockResult& result() const { return results_.find_device(*device_)->front(); }

    ComPtr<DeviceState> state() {
        ComPtr<DeviceState> s;
        EXPECT_EQ(tables_.devices.get(device_, &s), S_OK);
        return s;
    }

    serial_test::TempDir dir_;
    ManualClock clock_;
    ScopedClock scoped_;
    ComPtr<FakeLine> line_ = make_com<FakeLine>(u"COM9:");
    TestPort port_;
    DriverTables tables_{fake_line::opener_of(line_)};
    ComPtr<DeviceNode> device_;
    AddressSets sets_;
    BlockPlan plan_;
    BlockResults results_;
};

const std::vector<BlockState> kSuccess{BlockState::Success};
const std::vector<BlockState> kNoReply{BlockState::NoReply};
const std::vector<BlockState> kOffline{BlockState::Offline};

TEST_F(TransactionLineTest, FailureLimitTakesTheDeviceOffLineAndTheRetryBringsItBack) {
    DeviceRow row;
    row.read_timeout = 100;
    row.failure_limit = 3;
    row.offline_time = 300;
    set_up(row);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            line_->script({kRequest, ""});
            EXPECT_EQ(poll({kDelay, 100}), kNoReply);
        }
        EXPECT_EQ(line_->requests().size(), 3u * (round + 1));
        // Offline: results at once, no traffic, until the retry time.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(poll({kDelay}), kOffline);
            EXPECT_EQ(result().quality(), 0x18);
        }
        EXPECT_EQ(line_->requests().size(), 3u * (round + 1));
        clock_.advance(300);
    }
    // Back on the line, and a station that answers again keeps it there.
    for (int i = 0; i < 4; ++i) {
        line_->script({kRequest, kReply});
        EXPECT_EQ(poll({kDelay}), kSuccess);
    }
    EXPECT_EQ(line_->requests().size(), 10u);
    EXPECT_TRUE(line_->unexpected().empty());
    EXPECT_EQ(state()->failure_count(), 0);
}

// FailureLimit 3, OfflineTime 5000, a poll every 100 ms: no frame reaches the line for 5 s after
// the third failure, and the first poll after that sends again.
TEST_F(TransactionLineTest, OfflineFiveSecondsWithoutTraffic) {
    DeviceRow row;
    row.read_timeout = 100;
    row.failure_limit = 3;
    row.offline_time = 5000;
    set_up(row);
    for (int i = 0; i < 3; ++i) {
        line_->script({kRequest, ""});
        ASSERT_EQ(poll({kDelay, 100}), kNoReply);
        clock_.advance(100);
    }
    const std::uint64_t third = line_->requests().back().tick;
    line_->script({kRequest, ""});  // the fourth request, once the device is back
    int offline_polls = 0;
    while (filetime_add_ms(clock_.now(), kDelay) < state()->retry_time()) {
        ASSERT_EQ(poll({kDelay}), kOffline);
        ++offline_polls;
        clock_.advance(100 - kDelay);
    }
    EXPECT_EQ(line_->requests().size(), 3u);
    EXPECT_EQ(poll({kDelay, 100}), kNoReply);
    ASSERT_EQ(line_->requests().size(), 4u);
    EXPECT_GE(line_->requests()[3].tick - third, 5000u);
    EXPECT_GE(offline_polls, 49);
    // Two more failures take it offline again.
    for (int i = 0; i < 2; ++i) {
        line_->script({kRequest, ""});
        EXPECT_EQ(poll({kDelay, 100}), kNoReply);
    }
    EXPECT_EQ(poll({kDelay}), kOffline);
    EXPECT_EQ(line_->requests().size(), 6u);
}

TEST_F(TransactionLineTest, OfflineTimeZeroNeverGoesOffline) {
    DeviceRow row;
    row.read_timeout = 50;
    row.failure_limit = 1;
    row.offline_time = 0;
    set_up(row);
    for (int i = 0; i < 5; ++i) {
        line_->script({kRequest, ""});
        EXPECT_EQ(poll({kDelay, 50}), kNoReply);
    }
    EXPECT_EQ(line_->requests().size(), 5u);
    EXPECT_EQ(state()->failure_count(), 0);
}

// A read time-out of 0 waits the port's minimum for the first byte.
TEST_F(TransactionLineTest, AReadTimeOutOfZeroWaitsTheMinimum) {
    DeviceRow row;
    row.read_timeout = 0;
    set_up(row);
    line_->script({kRequest, ""});
    EXPECT_EQ(poll({kDelay, kMinimumTotalTimeoutMs}), kNoReply);
}

// The line's device went away: the write fails with the system's error, the port is closed and
// dropped, and the next poll opens it again.
TEST_F(TransactionLineTest, AFailingWriteIsASystemErrorAndTheLineIsOpenedAgain) {
    DeviceRow row;
    row.failure_limit = 2;
    row.offline_time = 1000;
    set_up(row);
    Step gone{kRequest, ""};
    gone.write_error = EIO;
    line_->script(gone);
    EXPECT_EQ(poll({kDelay}), std::vector<BlockState>{BlockState::SystemError});
    EXPECT_EQ(result().system_error, static_cast<DWORD>(EIO));
    EXPECT_EQ(result().detail, 0u);
    EXPECT_EQ(dir_.trace(),
              (std::vector<std::string>{"COM9: send error", "COM9: closed after line error"}));
    EXPECT_FALSE(line_->is_open());
    EXPECT_EQ(tables_.ports.size(), 0u);
    EXPECT_EQ(state()->failure_count(), 1);
    line_->script({kRequest, kReply});
    EXPECT_EQ(poll({kDelay}), kSuccess);
    EXPECT_TRUE(line_->is_open());
    EXPECT_EQ(state()->failure_count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Fault causes and line counts.

struct FaultCase {
    const char* name;
    Step step;
    std::initializer_list<DWORD> waits;
    BlockState state;
    DWORD detail;
    LineFault fault;
    bool sent;
};

Step with_error(std::string reply, DWORD write_error, DWORD read_error) {
    Step s{kRequest, std::move(reply)};
    s.write_error = write_error;
    s.read_error = read_error;
    return s;
}

// One case per cause the receive tells apart; the block's state and detail stay those of a line
// failure, the cause goes to its own field and to the counts of the device and its port.
TEST_F(TransactionLineTest, EachFaultKeepsItsCauseAndIsCounted) {
    const FaultCase cases[] = {
        {"reply", {kRequest, kReply}, {kDelay}, BlockState::Success, 0, LineFault::kNone, true},
        {"silence",
         {kRequest, ""},
         {kDelay, 100},
         BlockState::NoReply,
         1,
         LineFault::kTimedOut,
         true},
        {"partial",
         {kRequest, "(A01DR12"},
         {kDelay, 100},
         BlockState::NoReply,
         1,
         LineFault::kTimedOut,
         true},
        {"garbage",
         {kRequest, std::string(kMaxReplyLeadIn + 1, 'x')},
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kNoStart,
         true},
        {"too long",
         {kRequest, "(" + std::string(kMaxReplyLength, '1')},
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kTooLong,
         true},
        {"too short",
         {kRequest, "(A01DR\r"},
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kTooShort,
         true},
        {"sum check",
         {kRequest, "(A01DR1234&00)\r"},
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kSumCheckError,
         true},
        {"PLC error",
         {kRequest, framed("(A01CE0006")},
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kPlcError,
         true},
        {"read failed",
         with_error("", 0, EIO),
         {kDelay},
         BlockState::NoReply,
         1,
         LineFault::kReadFailed,
         true},
        {"send error",
         with_error("", EIO, 0),
         {kDelay},
         BlockState::SystemError,
         0,
         LineFault::kSendError,
         false},
    };
    DeviceRow row;
    row.read_timeout = 100;
    set_up(row);  // OfflineTime 0: the device stays on the line whatever fails
    LineCounts expected;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        line_->script(c.step);
        const FILETIME before = clock_.now();
        ASSERT_EQ(poll(c.waits), std::vector<BlockState>{c.state});
        EXPECT_EQ(result().detail, c.detail);
        EXPECT_EQ(result().fault, c.fault) << line_fault_text(result().fault);
        expected.requests += c.sent ? 1 : 0;
        ++expected.by_cause[static_cast<std::size_t>(c.fault)];
        const LineCounts device = tables_.statistics.of_device(*device_);
        EXPECT_EQ(device.requests, expected.requests);
        EXPECT_EQ(device.by_cause, expected.by_cause);
        if (c.fault != LineFault::kNone) {
            EXPECT_GT(device.last_error, before);
            EXPECT_EQ(device.last_error, clock_.now());
        }
    }
    const LineCounts device = tables_.statistics.of_device(*device_);
    EXPECT_EQ(device.replies, 1u);
    EXPECT_EQ(device.timeouts, 2u);
    EXPECT_EQ(device.sum_errors, 1u);
    EXPECT_EQ(device.plc_errors, 1u);
    EXPECT_EQ(device.requests, 9u);
    EXPECT_TRUE(line_->unexpected().empty());
}

// The port's counts are those of all its devices; an offline block is no traffic and counts
// nowhere.
TEST_F(TransactionLineTest, ThePortCountsEveryDeviceOnIt) {
    DeviceRow one;
    one.read_timeout = 100;
    one.failure_limit = 1;
    one.offline_time = 1000;
    set_up(one);
    DeviceRow two_row;
    two_row.station = 2;
    const ComPtr<DeviceNode> two = port_.add_device(two_row);
    ASSERT_EQ(sets_.add(two, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(plan_.build(sets_, OperationKind::Read), S_OK);
    line_->script({kRequest, ""});
    line_->script({framed("(A02DRD0000,01"), framed("(A02DR0001")});
    EXPECT_EQ(poll({kDelay, 100, kDelay}), kNoReply);
    line_->script({framed("(A02DRD0000,01"), framed("(A02DR0002")});
    EXPECT_EQ(poll({kDelay, kDelay}), kOffline);  // device 1 offline, device 2 answers

    const LineCounts first = tables_.statistics.of_device(*device_);
    const LineCounts second = tables_.statistics.of_device(*two);
    const LineCounts port = tables_.statistics.of_port(*port_.port());
    EXPECT_EQ(first.requests, 1u);
    EXPECT_EQ(first.timeouts, 1u);
    EXPECT_EQ(second.requests, 2u);
    EXPECT_EQ(second.replies, 2u);
    EXPECT_EQ(second.last_error, FILETIME{});
    EXPECT_EQ(port.requests, 3u);
    EXPECT_EQ(port.replies, 2u);
    EXPECT_EQ(port.timeouts, 1u);
    EXPECT_EQ(port.last_error, first.last_error);
    EXPECT_TRUE(line_->unexpected().empty());
}

// A released port is closed under its port lock: an exchange in progress is not cut in half.
TEST(PortTableRelease, ClosesThePortUnderItsPortLock) {
    const ComPtr<FakeLine> line = make_com<FakeLine>();
    TestPort port;
    PortTable table(fake_line::opener_of(line));
    ComPtr<ISerialLine> held;
    ASSERT_EQ(table.get(port.port(), &held), S_OK);
    ASSERT_EQ(line->lock(), S_OK);  // an exchange in progress
    std::thread releasing([&] { EXPECT_EQ(table.release(*port.port()), S_OK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(line->is_open());
    ASSERT_EQ(line->unlock(), S_OK);
    releasing.join();
    EXPECT_FALSE(line->is_open());
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
