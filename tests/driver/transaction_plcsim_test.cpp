// Block transactions end to end: plans built from address sets run through the driver's port
// and device-state tables against calvex-plcsim on pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/blocks.h"
#include "driver/device_state.h"
#include "driver/port_table.h"
#include "driver/transaction.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "tests/driver/blocks_test_support.h"
#include "tests/driver/plcsim_support.h"
#include "tests/driver/serial_test_support.h"

namespace {

using blocks_test::DeviceRow;
using blocks_test::parameters_record;
using blocks_test::TestPort;
using plcsim_test::LoggedFrame;
using plcsim_test::Simulator;

constexpr auto R = OperationKind::Read;
constexpr auto W = OperationKind::Write;

// A frame as logged, up to and including "&".
std::string head(const std::string& logged) {
    // Without an "&" find() gives npos, and npos + 1 wraps to 0, so such a frame becomes an empty
    // string and can't match an expected head by chance.
    return logged.substr(0, logged.find('&') + 1);
}

// Turns the simulator's log of received requests into comparable heads, in the order they arrived.
// What follows the "&" is cut off, so expected frames can be written by hand without their closing
// characters, while area, start, count and data are still compared in full.
std::vector<std::string> request_heads(Simulator& sim) {
    std::vector<std::string> out;
    for (const LoggedFrame& f : sim.requests()) {
        out.push_back(head(f.bytes));
    }
    return out;
}

// One operation: its address sets, plan and results.
struct Operation {
    // The order of use is fixed: fill the sets, call prepare(), for a write put the values into
    // the plan, then execute(). A prepared plan can be executed repeatedly, and the results then
    // describe the latest run.
    AddressSets sets;
    BlockPlan plan;
    BlockResults results;

    HRESULT prepare(OperationKind kind) { return plan.build(sets, kind); }
    // Without a scheduler the ports run in the calling thread. With one, a plan that spans two
    // ports may hand them to its workers. The tables come from the caller, so open ports and
    // failure counts last from one execute() to the next and can be shared by several operations.
    HRESULT execute(DriverTables& tables, TaskScheduler* general = nullptr) {
        return execute_plan(plan, tables, general, &results);
    }
    // The states of a device's results in order.
    std::vector<BlockState> states(const DeviceNode& device) const {
        // One state for each block of the plan that belongs to the device. Comparing the whole
        // vector therefore checks the number of blocks as well as their outcome.
        return blocks_test::states_of(results, device);
    }
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

class TransactionTest : public ::testing::Test {
  protected:
    // Gives access to the trace messages written during the test. Tests that loop over cases and
    // compare the whole trace create a directory of their own for each case, so messages of an
    // earlier case don't appear in the list.
    serial_test::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Blocks on the line.

TEST_F(TransactionTest, ReadGapDecidesBetweenOneAndTwoFrames) {
    // The wanted registers leave seven unused ones between them, 103 to 109. A gap of 10 bridges
    // them, which gives one block from 100 to 110, 11 registers with the unused ones read along. A
    // gap of 5 doesn't, so the plan has a block of 3 at 100 and one of 1 at 110.
    for (const WORD gap : {10, 5}) {
        SCOPED_TRACE(gap);
        Simulator sim;
        sim.ok("set 1 D 100 1111 2222 3333");
        sim.ok("set 1 D 110 ABCD");
        TestPort line(sim.path());
        DeviceRow row;
        row.read_word_gap = gap;
        const ComPtr<DeviceNode> device = line.add_device(row);
        Operation op;
        for (const WORD a : {100, 101, 102, 110}) {
            ASSERT_EQ(op.sets.add(device, kAreaD, a, 1), S_OK);
        }
        ASSERT_EQ(op.prepare(R), S_OK);
        DriverTables tables;
        ASSERT_EQ(op.execute(tables), S_OK);

        const std::vector<std::string> expected =
            gap == 10 ? std::vector<std::string>{"(A01DRD0100,11&"}
                      : std::vector<std::string>{"(A01DRD0100,03&", "(A01DRD0110,01&"};
        EXPECT_EQ(request_heads(sim), expected);
        std::array<WORD, 3> low{};
        std::array<WORD, 1> high{};
        FILETIME t{};
        Quality q = 0;
        // The values are asked for by address and not by block, so the same two calls must work
        // for both gaps: once both ranges lie in a single reply, once in two.
        ASSERT_EQ(op.results.get_words(*device, kAreaD, 100, low, &t, &q), S_OK);
        EXPECT_EQ(low, (std::array<WORD, 3>{0x1111, 0x2222, 0x3333}));
        ASSERT_EQ(op.results.get_words(*device, kAreaD, 110, high, &t, &q), S_OK);
        EXPECT_EQ(high[0], 0xABCD);
        EXPECT_EQ(q, 0xC0);
    }
}

TEST_F(TransactionTest, ReadMaxWordsFourReadsTenRegistersInThreeFrames) {
    Simulator sim;
    TestPort line(sim.path());
    // The limit of four words belongs to the parameters of the line and is applied before the
    // device is added and the plan is built, since the split into blocks is made in prepare().
    ASSERT_EQ(line.parameters().device_parameters.apply(parameters_record(2, 800, 4, 800, 100)),
              S_OK);
    const ComPtr<DeviceNode> device = line.add_device({});
    Operation op;
    // Ten registers under a limit of four split into 4, 4 and 2, starting at 100, 104 and 108. The
    // last block carries just the remainder and isn't padded to the limit.
    ASSERT_EQ(op.sets.add(device, kAreaD, 100, 10), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    ASSERT_EQ(op.execute(tables), S_OK);
    EXPECT_EQ(request_heads(sim),
              (std::vector<std::string>{"(A01DRD0100,04&", "(A01DRD0104,04&", "(A01DRD0108,02&"}));
    EXPECT_EQ(op.states(*device), std::vector<BlockState>(3, BlockState::Success));
}

TEST_F(TransactionTest, XBitsOfPlcType0And1) {
    struct Case {
        LONG plc_type;
        std::vector<std::string> frames;
    };
    // X bits travel in words of 16, so 100 bits need 7 words: six hold 96 bits and the seventh the
    // last four. Type 0 gets them as 4 words and then 3 from word 4 on, type 1 gets the 7 words in
    // one frame.
    const Case cases[] = {{0, {"(A01DRXW0000,04&", "(A01DRXW0004,03&"}}, {1, {"(A01DRXW0000,07&"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plc_type);
        Simulator sim({"--station", "1:" + std::to_string(c.plc_type)});
        // The bits are chosen to land in different places: 5 in word 0, 70 in word 4 (64 + 6),
        // which for type 0 is the first word of the second frame, and 99 in the last word (96 +
        // 3).
        sim.ok("set 1 X 5 1");
        sim.ok("set 1 X 70 1");
        sim.ok("set 1 X 99 1");
        TestPort line(sim.path());
        DeviceRow row;
        row.plc_type = c.plc_type;
        const ComPtr<DeviceNode> device = line.add_device(row);
        Operation op;
        ASSERT_EQ(op.sets.add(device, kAreaX, 0, 100), S_OK);
        ASSERT_EQ(op.prepare(R), S_OK);
        DriverTables tables;
        ASSERT_EQ(op.execute(tables), S_OK);
        EXPECT_EQ(request_heads(sim), c.frames);
        std::array<bool, 100> bits{};
        FILETIME t{};
        Quality q = 0;
        ASSERT_EQ(op.results.get_bits(*device, kAreaX, 0, bits, &t, &q), S_OK);
        // The cleared bits are checked too, so a bit shifted by one place or by one block fails at
        // two positions, the one it left and the one it reached.
        for (std::size_t i = 0; i < bits.size(); ++i) {
            EXPECT_EQ(bits[i], i == 5 || i == 70 || i == 99) << i;
        }
    }
}

TEST_F(TransactionTest, TValueWriteGoesOneRegisterPerFrame) {
    Simulator sim;
    TestPort line(sim.path());
    const ComPtr<DeviceNode> device = line.add_device({});
    Operation op;
    // Three neighbouring T values become three frames of one register, although they were added as
    // one range. The three D registers added next share a single frame, which shows that the split
    // depends on the area and not on the write.
    ASSERT_EQ(op.sets.add(device, kAreaTValue, 5, 3), S_OK);  // an array item of three
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 3), S_OK);
    ASSERT_EQ(op.prepare(W), S_OK);
    // Values go into the plan and not into the sets, so this must follow prepare(), which creates
    // the blocks, and come before execute(), which sends them. One call may span several blocks:
    // here the three values are spread over three frames.
    ASSERT_EQ(op.plan.put_words(*device, kAreaTValue, 5, std::array<WORD, 3>{0x11, 0x22, 0x33}),
              S_OK);
    ASSERT_EQ(op.plan.put_words(*device, kAreaD, 0, std::array<WORD, 3>{1, 2, 0xFFFF}), S_OK);
    DriverTables tables;
    ASSERT_EQ(op.execute(tables), S_OK);
    EXPECT_EQ(request_heads(sim), (std::vector<std::string>{
                                      "(A01DWT0005,1,0011,00&", "(A01DWT0006,1,0022,00&",
                                      "(A01DWT0007,1,0033,00&", "(A01DWD0000,3,0001,0002,FFFF&"}));
    EXPECT_EQ(op.states(*device), std::vector<BlockState>(4, BlockState::Success));
    // Reading the registers back from the simulator shows that the data was accepted and stored,
    // which the request frames alone don't prove.
    EXPECT_EQ(sim.command("get 1 T 5 3"), "ok 0011 0022 0033");
    EXPECT_EQ(sim.command("get 1 D 0 3"), "ok 0001 0002 FFFF");
    // The "ST" reply is kept whole.
    EXPECT_EQ(op.results.find_device(*device)->front().reply.text().substr(0, 6), "(A01ST");
}

// ---------------------------------------------------------------------------------------------
// Failures and offline handling.

TEST_F(TransactionTest, LineFailuresBecomeStateThreeWithTheirTraceMessages) {
    struct Case {
        const char* fault;
        std::vector<std::string> trace;
    };
    // "PORT" is a placeholder for the name of the line and is replaced below. A wrong sum and an
    // error answer leave a message of their own first, then the same "recv error" that a missing
    // reply gives, and all three end in the same block state.
    const Case cases[] = {
        {"noreply on", {"PORT recv error"}},
        {"badsum on", {"PORT sum check error", "PORT recv error"}},
        {"error on", {"PORT PLC Error: CE error code: 0006", "PORT recv error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The trace is compared as a complete list, so each case needs an empty directory.
        serial_test::TempDir dir;
        Simulator sim;
        sim.ok(std::string("fault 1 ") + c.fault);
        // A long name for the line: trace messages carry its first 18 characters.
        const std::filesystem::path link = dir.path() / "a-port-with-a-long-name";
        std::filesystem::create_symlink(sim.path(), link);
        TestPort line(link.string());
        DeviceRow row;
        row.read_timeout = 200;
        // One failure stays well below the limit of 5, so the device remains on line and the block
        // shows the failure itself and not the offline state.
        row.failure_limit = 5;
        row.offline_time = 1000;
        const ComPtr<DeviceNode> device = line.add_device(row);
        Operation op;
        ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
        ASSERT_EQ(op.prepare(R), S_OK);
        DriverTables tables;
        // A block that got no usable reply is still a result: execute() returns S_OK and the
        // failure is found in the block. S_FALSE is what the port tests further down expect when
        // the port can't be used at all.
        ASSERT_EQ(op.execute(tables), S_OK);
        const auto* list = op.results.find_device(*device);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().state, BlockState::NoReply);
        EXPECT_EQ(list->front().detail, 1u);
        EXPECT_EQ(list->front().quality(), 0x18);
        EXPECT_EQ(list->front().station, 1);
        EXPECT_TRUE(list->front().reply.empty());
        std::vector<std::string> expected;
        // Taken by value because replace() changes the string: the first four characters, "PORT",
        // give way to the first 18 of the link's path.
        for (std::string t : c.trace) {
            expected.push_back(t.replace(0, 4, link.string().substr(0, 18)));
        }
        EXPECT_EQ(dir.trace(), expected);
        ComPtr<DeviceState> state;
        ASSERT_EQ(tables.devices.get(device, &state), S_OK);
        // The count goes up once per failed block and not once per trace message: the cases with
        // two messages also end at 1.
        EXPECT_EQ(state->failure_count(), 1);
    }
}

// The far end of the line went away (a USB adapter pulled, here the simulator ended): the write
// fails with the system's error.
TEST_F(TransactionTest, AFailingWriteIsASystemError) {
    Simulator sim;
    TestPort line(sim.path());
    DeviceRow row;
    row.failure_limit = 2;
    row.offline_time = 1000;
    const ComPtr<DeviceNode> device = line.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    ComPtr<ISerialLine> serial;
    // Opens the port while the simulator still runs. Otherwise execute() would have to open it
    // after the stop and would fail there, without any result, instead of in the write that is
    // tested here.
    ASSERT_EQ(tables.ports.get(line.port(), &serial), S_OK);
    sim.stop();
    ASSERT_EQ(op.execute(tables), S_OK);
    const auto* list = op.results.find_device(*device);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->front().state, BlockState::SystemError);
    // Tells this outcome apart from a missing reply: there detail is 1, here it is 0 and the
    // system's error code is filled in. Quality and failure count are the same for both.
    EXPECT_NE(list->front().system_error, 0u);
    EXPECT_EQ(list->front().detail, 0u);
    EXPECT_EQ(list->front().quality(), 0x18);
    // The line is gone for good: the port is closed and dropped, to be opened again later.
    EXPECT_EQ(dir_.trace(), (std::vector<std::string>{sim.path() + " send error",
                                                      sim.path() + " closed after line error"}));
    // The reference taken above keeps the object alive after the table has dropped it, so its
    // closed state can still be asked for.
    EXPECT_FALSE(serial->is_open());
    EXPECT_EQ(tables.ports.size(), 0u);
    ComPtr<DeviceState> state;
    ASSERT_EQ(tables.devices.get(device, &state), S_OK);
    EXPECT_EQ(state->failure_count(), 1);
}

// A line that cannot be opened again while the far end is missing, and opens at a later poll
// once it is back. Here the far end is a simulator behind a symbolic link, ended and started
// again under a running poll.
TEST_F(TransactionTest, AVanishedDeviceIsOpenedAgainAtALaterPoll) {
    const std::filesystem::path link = dir_.path() / "ttyPLC";
    // create_symlink() fails if the link exists, so the old one is removed first. remove() merely
    // returns false when there is nothing to remove, which makes the first call work as well.
    auto point_link_at = [&](const std::string& target) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    };
    auto first = std::make_unique<Simulator>();
    first->ok("set 1 D 0 1111");
    point_link_at(first->path());
    TestPort line(link.string());
    DeviceRow row;
    row.read_timeout = 200;
    const ComPtr<DeviceNode> device = line.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;

    // The poll: one read every 50 ms, keeping the value of the last good one.
    std::mutex mutex;
    // Shared between the poller and the test, and touched under the mutex. The operation itself
    // belongs to the poller from its start until the join, so the test looks at this copied value
    // and not at op.results.
    WORD last_good = 0;
    int polls = 0;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            op.execute(tables);
            std::array<WORD, 1> value{};
            FILETIME t{};
            Quality q = 0;
            // Both conditions count: the value must be found and its quality must be good. A
            // failed poll leaves last_good alone, so a change from 0x1111 to 0x2222 can only come
            // from a successful read of the second simulator.
            const bool good =
                SUCCEEDED(op.results.get_words(*device, kAreaD, 0, value, &t, &q)) && q == 0xC0;
            {
                std::lock_guard guard(mutex);
                ++polls;
                if (good) {
                    last_good = value[0];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Checks every 20 ms for at most 30 s. The condition is evaluated once more at the end, so one
    // that came true during the last sleep still counts, and one that never does gives a failed
    // check instead of a hang.
    auto wait_until = [&](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // Trace messages carry the first 18 characters of the long name.
    const std::string shown = link.string().substr(0, 18);
    const std::string closed = shown + " closed after line error";
    // The checks up to the join are EXPECT and not ASSERT: a fatal one would leave the function
    // while the thread is still joinable, and the destructor of std::thread would then end the
    // process.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard guard(mutex);
        return last_good == 0x1111;
    }));
    first->stop();
    // The link is removed only after the open port was closed. This keeps the two phases apart:
    // first an error on an open line, then attempts to open a path that doesn't exist.
    EXPECT_TRUE(wait_until([&] { return count_of(dir_.trace(), closed) == 1; }));
    // While the far end is missing, every poll tries to open the line again.
    std::filesystem::remove(link);
    // Two messages are needed to show a repeated attempt, as one could come from a single try.
    EXPECT_TRUE(wait_until([&] { return count_of(dir_.trace(), shown + " open error") >= 2; }));

    Simulator second;
    // The register is set before the link leads to this simulator, so the first read that gets
    // through already finds 0x2222.
    second.ok("set 1 D 0 2222");
    point_link_at(second.path());
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard guard(mutex);
        return last_good == 0x2222;
    }));
    // The poller must have ended before the table is read below and before the locals it refers to
    // are destroyed.
    stop = true;
    poller.join();
    // Failed attempts to open the line don't count as closing it: one loss of the line gives one
    // such message, however many polls follow.
    EXPECT_EQ(count_of(dir_.trace(), closed), 1u);
    EXPECT_EQ(tables.ports.size(), 1u);
    EXPECT_GE(second.stat("rx"), 1);
}

// A station that answers late leaves its reply on the line while the next station's request
// goes out. That reply is not the next station's value: it is skipped, and the next station's
// own reply is taken.
TEST_F(TransactionTest, ALateReplyOfAnotherStationIsNotThisStationsValue) {
    Simulator sim({"--station", "1", "--station", "2"});
    sim.ok("set 1 D 0 1111");
    sim.ok("set 2 D 0 2222");
    // The numbers place the late reply inside the second wait: station 1 is given up after 100 ms,
    // station 2's request follows, and the reply due at 300 ms arrives about 200 ms into a wait of
    // up to 2000 ms.
    sim.ok("fault 1 late 300");
    TestPort line(sim.path());
    DeviceRow one;
    one.station = 1;
    one.read_timeout = 100;
    DeviceRow two;
    two.station = 2;
    two.read_timeout = 2000;
    const ComPtr<DeviceNode> a = line.add_device(one);
    const ComPtr<DeviceNode> b = line.add_device(two);
    Operation op;
    ASSERT_EQ(op.sets.add(a, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.sets.add(b, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    ASSERT_EQ(op.execute(tables), S_OK);

    EXPECT_EQ(op.states(*a), std::vector<BlockState>{BlockState::NoReply});
    EXPECT_EQ(op.states(*b), std::vector<BlockState>{BlockState::Success});
    std::array<WORD, 1> value{};
    FILETIME t{};
    Quality q = 0;
    ASSERT_EQ(op.results.get_words(*b, kAreaD, 0, value, &t, &q), S_OK);
    EXPECT_EQ(value[0], 0x2222);
    EXPECT_EQ(q, 0xC0);
    // The order shows the course of events: first station 1 runs into its time-out, then its reply
    // turns up during station 2's turn and is skipped. Skipping it isn't a failure of station 2,
    // whose block is still a success.
    EXPECT_EQ(dir_.trace(), (std::vector<std::string>{sim.path() + " recv error",
                                                      sim.path() + " reply from other station"}));
}

// A reply that trickles in, each piece within the read time-out, ends at the receive's time
// limit: ReadTimeout (200 ms; 1000 ms for a negative one) plus twice the wire time of 1,024
// characters at 115200 baud (178 ms). Without the limit the 25 pieces, 150 ms apart, would hold
// the port for 3.6 s and be taken.
TEST_F(TransactionTest, ATricklingReplyEndsAtTheTimeLimit) {
    // The pieces come 150 ms apart, less than either time-out, so a wait that starts afresh with
    // each piece would not end. The overall limits are 200 + 178 = 378 ms and 1000 + 178 = 1178
    // ms, both far below the 24 pauses of 150 ms that the whole reply takes.
    for (const LONG read_timeout : {200, -1}) {
        SCOPED_TRACE(read_timeout);
        serial_test::TempDir dir;
        Simulator sim;
        sim.ok("fault 1 split 25 150");
        TestPort line(sim.path(), 115200);
        DeviceRow row;
        row.read_timeout = read_timeout;
        const ComPtr<DeviceNode> device = line.add_device(row);
        Operation op;
        ASSERT_EQ(op.sets.add(device, kAreaD, 0, 10), S_OK);  // a reply of 51 bytes
        ASSERT_EQ(op.prepare(R), S_OK);
        DriverTables tables;
        ASSERT_EQ(op.execute(tables), S_OK);
        EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::NoReply});
        EXPECT_EQ(dir.trace(), (std::vector<std::string>{sim.path() + " reply too slow",
                                                         sim.path() + " recv error"}));

        // The same reply in one piece arrives well within the limit (once the trickle is over).
        sim.ok("fault 1 none");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The fault is switched off while the simulator may still be sending the old reply. The
        // next request has to wait until that is finished, or leftover pieces would arrive in the
        // middle of the new exchange.
        while (sim.stat("tx") < 1 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(op.execute(tables), S_OK);
        // The list holds a single entry again: the second run replaced the NoReply of the first
        // and didn't add to it.
        EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Success});
    }
}

TEST_F(TransactionTest, APortClosedUnderThePlanGivesNoResult) {
    Simulator sim;
    TestPort line(sim.path());
    const ComPtr<DeviceNode> device = line.add_device({});
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    ComPtr<ISerialLine> serial;
    ASSERT_EQ(tables.ports.get(line.port(), &serial), S_OK);
    // Closes the port directly and not through the table, which therefore still holds it. The
    // transaction gets a port that is known but closed.
    ASSERT_EQ(serial->close(), S_OK);
    // A closed port yields no blocks at all, unlike a failed exchange: the device is missing from
    // the results, and the simulator has seen no request.
    EXPECT_EQ(op.execute(tables), S_FALSE);
    EXPECT_EQ(op.results.find_device(*device), nullptr);
    EXPECT_EQ(sim.stat("rx"), 0);
    // The device lock was given back: the next transaction of the device gets it.
    ComPtr<DeviceState> state;
    ASSERT_EQ(tables.devices.get(device, &state), S_OK);
    ASSERT_EQ(state->lock(), S_OK);
    state->unlock();
}

TEST_F(TransactionTest, APortThatDoesNotOpenGivesNoResultsAndIsTriedAgain) {
    TestPort line("/dev/calvex-no-such-line");
    const ComPtr<DeviceNode> device = line.add_device({});
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    EXPECT_EQ(op.execute(tables), S_FALSE);
    EXPECT_TRUE(op.results.empty());
    // The second run fails in the same way, and the trace then holds two open errors. A failed
    // open is therefore not remembered, and the table keeps no entry for it.
    EXPECT_EQ(op.execute(tables), S_FALSE);
    EXPECT_EQ(tables.ports.size(), 0u);
    const std::vector<std::string> trace = dir_.trace();
    // The name is cut to its first 18 characters.
    EXPECT_EQ(count_of(trace, "/dev/calvex-no-suc open error"), 2u);
}

// Polls until the device's state reaches its retry time (real time).
void wait_for_retry(DriverTables& tables, const ComPtr<DeviceNode>& device) {
    ComPtr<DeviceState> state;
    ASSERT_EQ(tables.devices.get(device, &state), S_OK);
    // The time is taken from the driver's current clock, as the retry time is a point on that
    // clock. If it has already passed, the loop ends without sleeping.
    while (current_clock().now() < state->retry_time()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(TransactionTest, FailureLimitTakesTheDeviceOffLineAndTheRetryBringsItBack) {
    Simulator sim;
    sim.ok("fault 1 noreply on");
    TestPort line(sim.path());
    DeviceRow row;
    row.read_timeout = 100;
    row.failure_limit = 3;
    row.offline_time = 300;
    const ComPtr<DeviceNode> device = line.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;

    // The second round shows that going offline starts the count afresh: after the retry time it
    // again takes three failed requests, and not just one, before the device is offline. Requests
    // on the line grow from 3 to 6.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(op.execute(tables), S_OK);
            EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::NoReply});
        }
        EXPECT_EQ(sim.stat("rx"), 3 * (round + 1));
        // Offline: results at once, no traffic.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(op.execute(tables), S_OK);
            EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Offline});
            EXPECT_EQ(op.results.find_device(*device)->front().quality(), 0x18);
        }
        // Unchanged since the check before the offline polls: those three were answered without a
        // frame.
        EXPECT_EQ(sim.stat("rx"), 3 * (round + 1));
        // Also runs after the last round, so the successful reads below begin with a retry that is
        // already due.
        wait_for_retry(tables, device);
    }
    // Back on the line, and a station that answers again keeps it there.
    sim.ok("fault 1 none");
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(op.execute(tables), S_OK);
        EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Success});
    }
    // Two rounds of three failures and four good reads: 6 + 4 = 10. The six offline polls add
    // nothing here, and nothing to the "recv error" messages counted next.
    EXPECT_EQ(sim.stat("rx"), 10);
    EXPECT_EQ(count_of(dir_.trace(), sim.path() + " recv error"), 6u);
}

// The acceptance case in real time: FailureLimit 3, OfflineTime 5000. The simulator's log shows
// that no frame reached the line for 5 s after the third failure.
TEST_F(TransactionTest, OfflineFiveSecondsWithoutTraffic) {
    Simulator sim;
    sim.ok("fault 1 noreply on");
    TestPort line(sim.path());
    DeviceRow row;
    row.read_timeout = 100;
    row.failure_limit = 3;
    row.offline_time = 5000;
    const ComPtr<DeviceNode> device = line.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;

    int offline_polls = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The fourth request is the first one after the offline period, so its arrival ends the loop.
    // The limit of 30 s leaves ample room for the 5 s and stops the loop if the retry doesn't
    // come.
    while (sim.stat("rx") < 4 && std::chrono::steady_clock::now() < limit) {
        ASSERT_EQ(op.execute(tables), S_OK);
        if (op.states(*device) == std::vector<BlockState>{BlockState::Offline}) {
            ++offline_polls;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(sim.stat("rx"), 4);
    EXPECT_GT(offline_polls, 10);  // polled every ~100 ms for 5 s
    // Two more failures take it offline again.
    ASSERT_EQ(op.execute(tables), S_OK);
    ASSERT_EQ(op.execute(tables), S_OK);
    EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::NoReply});
    ASSERT_EQ(op.execute(tables), S_OK);
    EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Offline});

    const std::vector<LoggedFrame> rx = sim.requests();
    ASSERT_EQ(rx.size(), 6u);
    // Index 2 is the third request and index 3 the retry. The offline time starts after the third
    // request has also timed out, so the gap in the log is somewhat longer than 5 s. The gap
    // between the first two requests is checked for contrast: ordinary polls follow one another
    // much sooner.
    EXPECT_GE(rx[3].seconds - rx[2].seconds, 5.0);
    EXPECT_LT(rx[1].seconds - rx[0].seconds, 5.0);
}

TEST_F(TransactionTest, OfflineTimeZeroNeverGoesOffline) {
    Simulator sim;
    sim.ok("fault 1 noreply on");
    TestPort line(sim.path());
    DeviceRow row;
    row.read_timeout = 50;
    // The strictest limit, where a single failure would be enough. With an offline time of 0 all
    // five polls still reach the line and each ends in its own time-out.
    row.failure_limit = 1;
    row.offline_time = 0;
    const ComPtr<DeviceNode> device = line.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    DriverTables tables;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(op.execute(tables), S_OK);
        EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::NoReply});
    }
    EXPECT_EQ(sim.stat("rx"), 5);
}

// ---------------------------------------------------------------------------------------------
// Ports and threads.

TEST_F(TransactionTest, TwoDevicesOnOnePortNeverOverlapOnTheLine) {
    Simulator sim({"--station", "1", "--station", "2"});
    // Every reply is held back for 30 ms, which gives the other threads plenty of time to send
    // into a running exchange if nothing kept them from it.
    sim.ok("fault * late 30");
    TestPort line(sim.path());
    DeviceRow one;
    one.station = 1;
    DeviceRow two;
    two.station = 2;
    const ComPtr<DeviceNode> a = line.add_device(one);
    const ComPtr<DeviceNode> b = line.add_device(two);
    DriverTables tables;

    // Two reads of both devices and a write of one, at the same time.
    std::vector<std::unique_ptr<Operation>> ops;
    for (int i = 0; i < 3; ++i) {
        auto op = std::make_unique<Operation>();
        for (const auto& d : {a, b}) {
            ASSERT_EQ(op->sets.add(d, kAreaD, 0, 2), S_OK);
            ASSERT_EQ(op->sets.add(d, kAreaX, 0, 16), S_OK);
        }
        ASSERT_EQ(op->prepare(i == 2 ? W : R), S_OK);
        ops.push_back(std::move(op));
    }
    std::vector<std::thread> threads;
    for (auto& op : ops) {
        // The raw pointer is enough because ops outlives the threads, which are joined below.
        // EXPECT is used inside since a fatal check would leave just the lambda and not the test.
        threads.emplace_back([&tables, o = op.get()] {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(o->execute(tables), S_OK);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::vector<LoggedFrame> frames = sim.frames();
    // 3 operations x 3 runs x 2 devices x 2 blocks (writes: X is 16 bits in one block).
    ASSERT_EQ(frames.size(), 2u * 36u);
    // With strict turns the log alternates, a request at even positions and its reply at odd ones,
    // both with the same station. Two exchanges that overlapped would show two requests in a row
    // or a reply of the wrong station.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].dir, i % 2 == 0 ? "rx" : "tx") << i << ": " << frames[i].bytes;
        if (i % 2 == 1) {
            EXPECT_EQ(frames[i].station, frames[i - 1].station);
        }
    }
    for (auto& op : ops) {
        for (const auto& d : {a, b}) {
            // One D block and one X block per device, from the last of the three runs.
            EXPECT_EQ(op->states(*d), std::vector<BlockState>(2, BlockState::Success));
        }
    }
    EXPECT_EQ(tables.ports.size(), 1u);
}

TEST_F(TransactionTest, TwoPortsRunAtTheSameTime) {
    Simulator sim_a;
    Simulator sim_b;
    // The delay keeps both exchanges open for 1.5 s, long enough to be seen by a look every 20 ms.
    // The read time-out of 10 s is far above it, so both replies are still accepted.
    sim_a.ok("fault 1 late 1500");
    sim_b.ok("fault 1 late 1500");
    TestPort port_a(sim_a.path(), 9600, u"A");
    TestPort port_b(sim_b.path(), 9600, u"B");
    DeviceRow row;
    row.read_timeout = 10000;
    const ComPtr<DeviceNode> a = port_a.add_device(row);
    const ComPtr<DeviceNode> b = port_b.add_device(row);
    Operation op;
    ASSERT_EQ(op.sets.add(a, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.sets.add(b, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    std::unique_ptr<TaskScheduler> general;
    ASSERT_EQ(TaskScheduler::Create(2, &general), S_OK);
    ASSERT_EQ(general->Start(), S_OK);
    DriverTables tables;

    std::atomic<bool> done{false};
    std::thread caller([&] {
        EXPECT_EQ(op.execute(tables, general.get()), S_OK);
        done = true;
    });
    // Both requests are on their lines while neither reply has been sent: A received (first),
    // B received and not answered (second), A still not answered (third).
    bool overlapped = false;
    // Also ends when the transaction is over, so ports that ran one after the other give a failed
    // check below and not an endless loop.
    while (!done && !overlapped) {
        // The four counters can't be read at one instant, so the order matters. Counters only
        // grow: if A has still sent nothing at the last look, it had sent nothing at the earlier
        // ones either, and both requests were open together when B was looked at.
        if (sim_a.stat("rx") == 1 && sim_b.stat("rx") == 1 && sim_b.stat("tx") == 0 &&
            sim_a.stat("tx") == 0) {
            overlapped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    caller.join();
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(op.states(*a), std::vector<BlockState>{BlockState::Success});
    EXPECT_EQ(op.states(*b), std::vector<BlockState>{BlockState::Success});
    // Both ports ran as tasks of the scheduler, and neither in the calling thread.
    EXPECT_EQ(general->Counts().completed, 2u);
    // Results come in plan order whatever port finished first.
    ASSERT_EQ(op.results.devices().size(), 2u);
    EXPECT_EQ(op.results.devices()[0].device.get(), a.get());
}

TEST_F(TransactionTest, OnePortRunsInTheCallingThread) {
    Simulator sim;
    TestPort line(sim.path());
    const ComPtr<DeviceNode> device = line.add_device({});
    Operation op;
    ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    std::unique_ptr<TaskScheduler> general;
    ASSERT_EQ(TaskScheduler::Create(2, &general), S_OK);
    ASSERT_EQ(general->Start(), S_OK);
    DriverTables tables;
    ASSERT_EQ(op.execute(tables, general.get()), S_OK);
    EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Success});
    // A scheduler was offered but not used: with a single port there is nothing to run beside it.
    EXPECT_EQ(general->Counts().completed, 0u);
}

// Two ports on a worker of the general scheduler itself, with one worker: waiting for port
// tasks there would never end, so the ports run in that thread.
TEST_F(TransactionTest, ExecuteOnAWorkerOfTheGeneralSchedulerDoesNotWaitForItself) {
    Simulator sim_a;
    Simulator sim_b;
    TestPort port_a(sim_a.path(), 9600, u"A");
    TestPort port_b(sim_b.path(), 9600, u"B");
    const ComPtr<DeviceNode> a = port_a.add_device({});
    const ComPtr<DeviceNode> b = port_b.add_device({});
    Operation op;
    ASSERT_EQ(op.sets.add(a, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.sets.add(b, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    std::unique_ptr<TaskScheduler> general;
    ASSERT_EQ(TaskScheduler::Create(1, &general), S_OK);
    ASSERT_EQ(general->Start(), S_OK);
    DriverTables tables;

    // Schedule() takes a plain function and one pointer, so the lambda can't capture and gets
    // everything through this struct. hr starts as a failure, so it can't pass for a success
    // unless the task has stored its result.
    struct Context {
        Operation* op;
        DriverTables* tables;
        TaskScheduler* general;
        Event done{true, false};
        HRESULT hr = E_FAIL;
    } context{&op, &tables, general.get()};
    ASSERT_TRUE(general->Schedule(
        [](void* p) {
            auto* c = static_cast<Context*>(p);
            // The result is stored before the event is set, so the test reads a finished value
            // once its wait has ended.
            c->hr = c->op->execute(*c->tables, c->general);
            c->done.set();
        },
        &context, FILETIME{}, 0, nullptr));
    // A task that waited for itself would block the only worker for good. The limit of 30 s turns
    // that into a failed check.
    ASSERT_TRUE(context.done.wait(30000));
    EXPECT_EQ(context.hr, S_OK);
    EXPECT_EQ(op.states(*a), std::vector<BlockState>{BlockState::Success});
    EXPECT_EQ(op.states(*b), std::vector<BlockState>{BlockState::Success});
    EXPECT_EQ(general->Stop(), S_OK);
}

TEST_F(TransactionTest, PortTasksThatCannotBeScheduledRunInTheCallingThread) {
    Simulator sim_a;
    Simulator sim_b;
    TestPort port_a(sim_a.path(), 9600, u"A");
    TestPort port_b(sim_b.path(), 9600, u"B");
    const ComPtr<DeviceNode> a = port_a.add_device({});
    const ComPtr<DeviceNode> b = port_b.add_device({});
    Operation op;
    ASSERT_EQ(op.sets.add(a, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.sets.add(b, kAreaD, 0, 1), S_OK);
    ASSERT_EQ(op.prepare(R), S_OK);
    std::unique_ptr<TaskScheduler> stopped;  // never started: every Schedule fails
    ASSERT_EQ(TaskScheduler::Create(2, &stopped), S_OK);
    DriverTables tables;
    // The caller can't tell that scheduling failed: the return value and the results are the same
    // as with a running scheduler.
    ASSERT_EQ(op.execute(tables, stopped.get()), S_OK);
    EXPECT_EQ(op.states(*a), std::vector<BlockState>{BlockState::Success});
    EXPECT_EQ(op.states(*b), std::vector<BlockState>{BlockState::Success});
}

TEST_F(TransactionTest, DevicesOfOnePortShareOneSerialPort) {
    Simulator sim({"--station", "1", "--station", "2"});
    TestPort line(sim.path());
    DeviceRow one;
    one.station = 1;
    DeviceRow two;
    two.station = 2;
    const ComPtr<DeviceNode> a = line.add_device(one);
    const ComPtr<DeviceNode> b = line.add_device(two);
    DriverTables tables;
    ComPtr<ISerialLine> first;
    ComPtr<ISerialLine> second;
    // Asked for through the port of each device, as a transaction would do it. Both lead to the
    // same entry, so the second call returns the line that the first one opened.
    ASSERT_EQ(tables.ports.get(a->port(), &first), S_OK);
    ASSERT_EQ(tables.ports.get(b->port(), &second), S_OK);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(tables.ports.size(), 1u);
    // Releasing closes the port even though first and second still refer to it. A second release
    // finds no entry and says so with S_FALSE.
    EXPECT_EQ(tables.ports.release(*line.port()), S_OK);
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(tables.ports.release(*line.port()), S_FALSE);
    ASSERT_EQ(tables.ports.get(line.port(), &second), S_OK);
    // The first object is still referenced, so its address can't have been given to the new one,
    // and different pointers do mean different objects.
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(second->is_open());
    tables.ports.close_all();
    EXPECT_FALSE(second->is_open());
    EXPECT_EQ(tables.ports.size(), 0u);
}

// The pause before each frame, on the test clock: the transaction sleeps exactly the delay of
// the table before the frame reaches the line.
TEST_F(TransactionTest, InterFrameDelayBeforeEachFrame) {
    struct Case {
        LONG baud;
        DWORD delay;
    };
    for (const Case c : {Case{1200, 15}, Case{9600, 15}, Case{19200, 10}, Case{115200, 10}}) {
        SCOPED_TRACE(c.baud);
        Simulator sim;
        TestPort line(sim.path(), c.baud);
        const ComPtr<DeviceNode> device = line.add_device({});
        Operation op;
        ASSERT_EQ(op.sets.add(device, kAreaD, 0, 1), S_OK);  // "(A01DRD0000,01&..)\r": 19
        ASSERT_EQ(op.prepare(R), S_OK);
        DriverTables tables;
        ComPtr<ISerialLine> serial;
        // Opened before the test clock takes over, so that opening the port has no part in the
        // time measured.
        ASSERT_EQ(tables.ports.get(line.port(), &serial), S_OK);

        ManualClock clock;
        // Declared after the clock and therefore destroyed before it, so the installed clock
        // outlives its use.
        ScopedClock scoped(clock);
        const std::uint64_t start = clock.tick_ms();
        const FILETIME begun = clock.now();
        // Needs a thread of its own: the transaction sleeps on the test clock, which stands still
        // until this thread moves it.
        std::thread caller([&] { EXPECT_EQ(op.execute(tables), S_OK); });
        // Waits for the transaction to be asleep with exactly this deadline. Advancing earlier
        // would shift the start of the pause, and its length could no longer be told.
        ASSERT_TRUE(clock.await_deadline(start + c.delay));
        EXPECT_EQ(sim.stat("rx"), 0);  // nothing on the line during the pause
        // Stops 1 ms short of the deadline, for 9600 baud at 14 of 15 ms, where the line must
        // still be quiet. The last millisecond then lets the frame go.
        clock.advance(c.delay - 1);
        EXPECT_EQ(sim.stat("rx"), 0);
        clock.advance(1);
        caller.join();
        EXPECT_EQ(sim.stat("rx"), 1);
        EXPECT_EQ(op.states(*device), std::vector<BlockState>{BlockState::Success});
        // Stamped just before the transaction, before the pause.
        EXPECT_EQ(op.results.find_device(*device)->front().request_time, begun);
    }
}

}  // namespace
