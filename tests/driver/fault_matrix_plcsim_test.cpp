// The fault matrix of the line: each fault of a reply that calvex-plcsim makes, on station 1 of a
// line it shares with a sound station 2, crossed with a read, a write, and a read and a write
// racing on the one port. Each case runs station 1 into its failure limit, through its offline time
// and back, and checks round by round that the simulator received every block of an online device
// exactly once and none of an offline one, that a failed block shows in its result (and so in
// the item's quality), in the trace and in the device's failure count, that station 2 never takes
// station 1's reply, and that no thread hangs and no lock is left taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/blocks.h"
#include "driver/device_state.h"
#include "driver/port_table.h"
#include "driver/transaction.h"
#include "platform/sync/clock.h"
#include "tests/driver/blocks_test_support.h"
#include "tests/driver/plcsim_support.h"
#include "tests/driver/serial_test_support.h"

// Readable states in failure messages.
static void PrintTo(BlockState s, std::ostream* os) {
    static const char* const names[] = {"Success", "Offline", "SystemError", "NoReply"};
    const auto i = static_cast<std::size_t>(s);
    *os << (i < std::size(names) ? names[i] : "?");
}

namespace {

using blocks_test::DeviceRow;
using blocks_test::requests_of;
using blocks_test::TestPort;
using plcsim_test::LoggedFrame;
using plcsim_test::Simulator;

// A fault of station 1 and what it does to each of its blocks.
struct Fault {
    const char* name;
    const char* command;  // "fault 1 <command>"
    bool fails;           // no valid reply: the block fails
    // The trace texts (after the port name) of one failed block besides "recv error".
    std::vector<std::string> messages;
};

// Station 1 reads within 200 ms. Its late reply (700 ms) comes while station 2 is polled: the
// simulator answers in the order of the requests, so station 2's reply follows it, and station 2
// must skip it. 700 ms is well past two transactions of station 1 (2 x 215 ms, the racing read
// and write), so the late reply never falls into one of station 1's own.
const Fault kFaults[] = {
    {"NoReply", "noreply on", true, {}},
    {"LateReplyWhileStation2IsPolled", "late 700", true, {"reply from other station"}},
    {"BadSum", "badsum on", true, {"sum check error"}},
    {"ErrorReply", "error on", true, {"PLC Error: CE error code: 0006"}},
    {"Noise", "noise 40", false, {}},
    {"NoiseLongerThanALeadIn", "noise 600", true, {"reply start missing"}},
    {"SplitReply", "split 4 20", false, {}},
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

enum class Work { Read, Write, ReadAndWrite };
const Work kWork[] = {Work::Read, Work::Write, Work::ReadAndWrite};
const char* work_name(Work w) {
    return w == Work::Read ? "Read" : w == Work::Write ? "Write" : "ReadAndWrite";
}
void PrintTo(Work w, std::ostream* os) {
    *os << work_name(w);
}

constexpr LONG kFailureLimit = 2;
constexpr LONG kOfflineMs = 1200;

// Runs `fn` on a thread of its own and waits at most a minute. A thread that does not come back
// is a hang: the test ends the process, since the thread cannot be joined.
void bounded(const char* what, const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within 60 s\n", what);
        std::abort();
    }
    done.get();
}

// One operation of the driver: its address sets, plan and results.
struct Operation {
    explicit Operation(OperationKind k) : kind(k) {}
    OperationKind kind;
    AddressSets sets;
    BlockPlan plan;
    BlockResults results;

    std::vector<BlockState> states(const DeviceNode& device) const {
        return blocks_test::states_of(results, device);
    }
};

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Fault, Work>> {
  protected:
    serial_test::TempDir dir_;
};

TEST_P(FaultMatrix, OneFaultyStationBesideASoundOne) {
    const Fault& fault = std::get<0>(GetParam());
    const Work work = std::get<1>(GetParam());

    Simulator sim({"--station", "1", "--station", "2"});
    sim.ok("set 1 D 0 1111");
    sim.ok("set 2 D 0 2222");
    TestPort line(sim.path());
    DeviceRow row;
    row.read_timeout = 200;
    row.failure_limit = kFailureLimit;
    row.offline_time = kOfflineMs;
    row.station = 1;
    const ComPtr<DeviceNode> one = line.add_device(row);
    row.station = 2;
    row.read_timeout = 3000;  // waits for station 1's late reply and its own behind it
    const ComPtr<DeviceNode> two = line.add_device(row);
    DriverTables tables;

    // The read takes D0 of both stations, the write D10 (0AAA to station 1, 0BBB to station 2).
    std::vector<std::unique_ptr<Operation>> ops;
    if (work != Work::Write) {
        ops.push_back(std::make_unique<Operation>(OperationKind::Read));
    }
    if (work != Work::Read) {
        ops.push_back(std::make_unique<Operation>(OperationKind::Write));
    }
    std::vector<std::string> blocks_one;
    std::vector<std::string> blocks_two;
    for (auto& op : ops) {
        const WORD reg = op->kind == OperationKind::Read ? 0 : 10;
        ASSERT_EQ(op->sets.add(one, kAreaD, reg, 1), S_OK);
        ASSERT_EQ(op->sets.add(two, kAreaD, reg, 1), S_OK);
        ASSERT_EQ(op->plan.build(op->sets, op->kind), S_OK);
        if (op->kind == OperationKind::Write) {
            ASSERT_EQ(op->plan.put_words(*one, kAreaD, 10, std::array<WORD, 1>{0x0AAA}), S_OK);
            ASSERT_EQ(op->plan.put_words(*two, kAreaD, 10, std::array<WORD, 1>{0x0BBB}), S_OK);
        }
        for (const std::string& r : requests_of(op->plan, *one)) {
            blocks_one.push_back(r);
        }
        for (const std::string& r : requests_of(op->plan, *two)) {
            blocks_two.push_back(r);
        }
    }
    ASSERT_EQ(blocks_one.size(), ops.size());

    // One poll: every operation executes once, the racing ones at the same time.
    std::size_t logged = 0;
    const auto poll = [&] {
        std::vector<std::future<HRESULT>> running;
        bounded("the poll", [&] {
            for (auto& op : ops) {
                running.push_back(std::async(std::launch::async, [&tables, o = op.get()] {
                    return execute_plan(o->plan, tables, nullptr, &o->results);
                }));
            }
            for (auto& r : running) {
                EXPECT_EQ(r.get(), S_OK);
            }
        });
    };
    // What one poll must have done: station 1's blocks `one_state` (sent unless offline), station
    // 2's blocks good, each block sent once.
    const auto check_poll = [&](BlockState one_state) {
        std::vector<std::string> sent;
        const std::vector<LoggedFrame> rx = sim.requests();
        for (std::size_t i = logged; i < rx.size(); ++i) {
            sent.push_back(rx[i].bytes.substr(0, rx[i].bytes.find('&') + 1));
        }
        logged = rx.size();
        std::vector<std::string> expected = blocks_two;
        if (one_state != BlockState::Offline) {
            expected.insert(expected.end(), blocks_one.begin(), blocks_one.end());
        }
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected);

        for (auto& op : ops) {
            EXPECT_EQ(op->states(*one), std::vector<BlockState>{one_state});
            EXPECT_EQ(op->states(*two), std::vector<BlockState>{BlockState::Success});
            if (op->kind == OperationKind::Read) {
                // The items' values and qualities: station 2 never shows station 1's value.
                for (const auto& [device, value, good] :
                     {std::tuple{one.get(), WORD{0x1111}, one_state == BlockState::Success},
                      std::tuple{two.get(), WORD{0x2222}, true}}) {
                    std::array<WORD, 1> v{};
                    FILETIME t{};
                    Quality q = 0;
                    EXPECT_EQ(op->results.get_words(*device, kAreaD, 0, v, &t, &q), S_OK);
                    EXPECT_EQ(q, good ? 0xC0 : 0x18);
                    if (good) {
                        EXPECT_EQ(v[0], value);
                    }
                }
            } else {
                EXPECT_EQ(op->results.find_device(*one)->front().quality(),
                          one_state == BlockState::Success ? 0xC0 : 0x18);
                EXPECT_EQ(sim.command("get 2 D 10"), "ok 0BBB");
            }
        }
    };
    const auto state_of = [&](const ComPtr<DeviceNode>& device) {
        ComPtr<DeviceState> state;
        EXPECT_EQ(tables.devices.get(device, &state), S_OK);
        return state;
    };

    sim.ok(std::string("fault 1 ") + fault.command);
    if (fault.fails) {
        // Failures up to the limit, one per block of station 1.
        for (std::size_t i = 0; i < kFailureLimit / ops.size(); ++i) {
            poll();
            check_poll(BlockState::NoReply);
        }
        EXPECT_EQ(state_of(one)->failure_count(), kFailureLimit);
        EXPECT_TRUE(state_of(one)->offline());
        // Offline: station 1's blocks end without traffic, station 2 goes on.
        poll();
        check_poll(BlockState::Offline);
        EXPECT_EQ(state_of(one)->failure_count(), kFailureLimit);

        // Station 1 mended; every request answered or ignored (no late reply still to come)
        // before it is tried again.
        sim.ok("fault 1 none");
        const ComPtr<DeviceState> state = state_of(one);
        bounded("the offline time", [&] {
            while (current_clock().now() < state->retry_time() ||
                   sim.stat("tx") + sim.stat("ignored") < sim.stat("rx")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    } else {
        poll();
        check_poll(BlockState::Success);
    }
    // Back (or still) on the line: every block good, the writes in the PLC's memory.
    sim.ok("set 1 D 10 0");
    sim.ok("set 2 D 10 0");
    poll();
    check_poll(BlockState::Success);
    EXPECT_EQ(state_of(one)->failure_count(), 0);
    EXPECT_FALSE(state_of(one)->offline());
    EXPECT_EQ(state_of(two)->failure_count(), 0);
    if (work != Work::Read) {
        EXPECT_EQ(sim.command("get 1 D 10"), "ok 0AAA");
    }

    // The trace: per failed block "recv error" after its more specific texts.
    const std::string port = sim.path() + " ";
    std::vector<std::string> expected;
    if (fault.fails) {
        for (LONG i = 0; i < kFailureLimit; ++i) {
            expected.push_back(port + "recv error");
            for (const std::string& m : fault.messages) {
                expected.push_back(port + m);
            }
        }
    }
    std::vector<std::string> trace = dir_.trace();
    std::sort(trace.begin(), trace.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(trace, expected);

    // No lock is left taken: the port lock and both device locks are free.
    ComPtr<ISerialLine> serial;
    ASSERT_EQ(tables.ports.get(line.port(), &serial), S_OK);
    bounded("the locks", [&] {
        EXPECT_EQ(serial->lock(), S_OK);
        EXPECT_EQ(serial->unlock(), S_OK);
        for (const auto& device : {one, two}) {
            const ComPtr<DeviceState> state = state_of(device);
            EXPECT_EQ(state->lock(), S_OK);
            state->unlock();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Line, FaultMatrix, ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::ValuesIn(kWork)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + work_name(std::get<1>(info.param));
    });

}  // namespace

// The racing read and write of one station, one after the other on the line: the first one's
// late reply comes while the second waits for its own. A data reply is no acknowledgement of a
// write, and a write's status reply no data of a read: the second block must not take it as its
// answer (its own reply comes only after its read time-out).
TEST(FaultMatrixOneStation, ALateReplyOfTheOtherKindIsNotThisBlocksAnswer) {
    for (const bool read_first : {true, false}) {
        SCOPED_TRACE(read_first ? "read, then write" : "write, then read");
        serial_test::TempDir dir;
        Simulator sim;
        sim.ok("set 1 D 0 1111");
        TestPort line(sim.path());
        DeviceRow row;
        row.read_timeout = 200;
        row.failure_limit = 5;
        row.offline_time = kOfflineMs;
        const ComPtr<DeviceNode> device = line.add_device(row);
        Operation read(OperationKind::Read);
        Operation write(OperationKind::Write);
        ASSERT_EQ(read.sets.add(device, kAreaD, 0, 1), S_OK);
        ASSERT_EQ(write.sets.add(device, kAreaD, 10, 1), S_OK);
        ASSERT_EQ(read.plan.build(read.sets, OperationKind::Read), S_OK);
        ASSERT_EQ(write.plan.build(write.sets, OperationKind::Write), S_OK);
        ASSERT_EQ(write.plan.put_words(*device, kAreaD, 10, std::array<WORD, 1>{0x0AAA}), S_OK);
        DriverTables tables;
        // Late by 300 ms: past the first block's read time-out, within the second one's.
        sim.ok("fault 1 late 300");
        Operation& first = read_first ? read : write;
        Operation& second = read_first ? write : read;
        bounded("the two blocks", [&] {
            EXPECT_EQ(execute_plan(first.plan, tables, nullptr, &first.results), S_OK);
            EXPECT_EQ(execute_plan(second.plan, tables, nullptr, &second.results), S_OK);
        });
        EXPECT_EQ(first.states(*device), std::vector<BlockState>{BlockState::NoReply});
        EXPECT_EQ(second.states(*device), std::vector<BlockState>{BlockState::NoReply});
        ComPtr<DeviceState> state;
        ASSERT_EQ(tables.devices.get(device, &state), S_OK);
        EXPECT_EQ(state->failure_count(), 2);
        EXPECT_EQ(sim.stat("rx"), 2);
    }
}
