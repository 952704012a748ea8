/*
 * Runs simulated signals against a clock that moves only when a test moves it. Each test builds a
 * signal from a filled record, sets or advances the clock where time matters, and goes through
 * simulation_read and simulation_write. Counters depend on earlier reads or writes, random signals
 * on their ID and the number of reads, and periodic signals on the clock time and their
 * parameters. The fixture installs the clock first, because the expected timestamps are compared
 * with it. Bad parameters show up in the quality of a read and not in its return code.
 */
#include "engine/simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "common/quality.h"
#include "platform/sync/clock.h"

namespace {

// Tests fill this by position, so the field order is part of every table below: {kRamp, 1, 8, 10}
// means offset 1, amplitude 8, period 10, and the fields left out are zero. Swapping two of the
// doubles would still compile and silently change the cases.
struct Params {
    LONG type = 0;
    double offset = 0, amplitude = 0, period = 0, phase = 0, duty = 0;
    LONG steps = 0;
};

// The ID goes into both the record and the constructor; it matters for random signals, whose
// sequence depends on it. fill() is expected to accept invalid parameters too, since those are
// reported only when the signal is read.
ComPtr<SimulationSignal> make_signal(const Params& p, LONG id = 1) {
    SimulationSignalRecord r;
    r.ID = id;
    r.SignalType = p.type;
    r.Offset = p.offset;
    r.Amplitude = p.amplitude;
    r.Period = p.period;
    r.Phase = p.phase;
    r.Duty = p.duty;
    r.Steps = p.steps;
    ComPtr<SimulationSignal> s = make_com<SimulationSignal>(id);
    EXPECT_EQ(s->fill(r), S_OK);
    return s;
}

// A whole number of 10-second periods since 1601, in today's range of seconds.
constexpr std::uint64_t kCycleStart = 13'000'000'000ULL * 10'000'000ULL;

// A FILETIME counts 100 ns ticks, so 2.5 seconds become 25,000,000 ticks. Rounding keeps a product
// that lands just below a whole tick from losing one.
FILETIME at_seconds(double seconds_after_cycle_start) {
    return FILETIME{kCycleStart +
                    static_cast<std::uint64_t>(std::llround(seconds_after_cycle_start * 1e7))};
}

// The defaults are values that no good read returns, so an output that was left untouched can be
// recognised.
struct Read {
    HRESULT hr = E_UNEXPECTED;
    FILETIME timestamp{};
    WORD quality = 0xFFFF;
    Variant value;
};

Read read(SimulationSignal& s, DWORD property = 0) {
    Read r;
    // The old text shows what a read did with the value: it must survive when the property is not
    // handled and be gone after a configuration error.
    r.value = Variant(std::u16string_view(u"stale"));
    r.hr = simulation_read(s, property, &r.timestamp, &r.quality, &r.value);
    return r;
}

class SimulationTest : public ::testing::Test {
  protected:
    // The value of a good VT_R8 read at `seconds` after a cycle start.
    double value_at(SimulationSignal& s, double seconds) {
        // The clock is set before the read because the signal's value and its timestamp both come
        // from it.
        clock_.set_now(at_seconds(seconds));
        const Read r = read(s);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(r.timestamp, clock_.now());
        EXPECT_EQ(r.value.vt(), VT_R8);
        // dblVal may be read only when the variant holds a double. Otherwise NaN is returned,
        // which fails the range and tolerance checks of the callers.
        return r.value.vt() == VT_R8 ? r.value.get().dblVal : std::nan("");
    }

    // Declared before scoped_, which refers to it; the reverse order of destruction then takes the
    // clock out of use before it is destroyed.
    ManualClock clock_{FILETIME{kCycleStart}};
    ScopedClock scoped_{clock_};
};

TEST_F(SimulationTest, OtherPropertiesAreNotHandledAndTouchNothing) {
    const ComPtr<SimulationSignal> counter = make_signal({SimulationSignal::kCounter});
    const ComPtr<SimulationSignal> ramp = make_signal({SimulationSignal::kRamp, 0, 1, 10});
    for (SimulationSignal* s : {counter.get(), ramp.get()}) {
        for (DWORD property : {1u, 2u, 5002u}) {
            const Read r = read(*s, property);
            EXPECT_EQ(r.hr, CALVEX_E_PROPERTY_NOT_HANDLED);
            EXPECT_EQ(r.quality, 0xFFFF);
            EXPECT_TRUE(r.timestamp.is_zero());
            EXPECT_EQ(r.value, Variant(std::u16string_view(u"stale")));
            EXPECT_EQ(simulation_write(*s, property, Variant(std::int32_t{7}).get()),
                      CALVEX_E_PROPERTY_NOT_HANDLED);
        }
    }
    // Three reads and three writes of 7 went to other properties, and none of them may have moved
    // the counter.
    EXPECT_EQ(counter->counter(), 0);
}

// A read increments first and returns the new count, so a fresh counter gives 1 and a counter set
// to 41 gives 42.
TEST_F(SimulationTest, CounterCountsReadsAndTakesIntegerWrites) {
    const ComPtr<SimulationSignal> s = make_signal({SimulationSignal::kCounter});
    for (std::int32_t expected : {1, 2, 3}) {
        const Read r = read(*s);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(r.timestamp, clock_.now());
        EXPECT_EQ(r.value, Variant(expected));
    }
    EXPECT_EQ(simulation_write(*s, 0, Variant(std::int32_t{41}).get()), S_OK);
    EXPECT_EQ(read(*s).value, Variant(std::int32_t{42}));
    // Only a VT_I4 sets it.
    for (const Variant& v : {Variant(5.0), Variant(std::int16_t{5}), Variant()}) {
        EXPECT_EQ(simulation_write(*s, 0, v.get()), E_FAIL);
    }
    // The rejected writes left the count alone. counter() looks at it without counting, unlike a
    // read.
    EXPECT_EQ(s->counter(), 42);
    // Wraps at the 32-bit limit.
    EXPECT_EQ(simulation_write(*s, 0, Variant(std::int32_t{0x7FFFFFFF}).get()), S_OK);
    // The minimum is written as a subtraction because 0x80000000 is an unsigned literal, and the
    // braces would reject the narrowing.
    EXPECT_EQ(read(*s).value, Variant(std::int32_t{-0x7FFFFFFF - 1}));
}

// The written value does not matter, not even its type: 5.0, 100 and an empty variant count as
// three writes, so the result is 3.
TEST_F(SimulationTest, WriteCounterCountsWrites) {
    const ComPtr<SimulationSignal> s = make_signal({SimulationSignal::kWriteCounter});
    EXPECT_EQ(read(*s).value, Variant(std::int32_t{0}));
    for (const Variant& v : {Variant(5.0), Variant(std::int32_t{100}), Variant()}) {
        EXPECT_EQ(simulation_write(*s, 0, v.get()), S_OK);
    }
    const Read r = read(*s);
    EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(r.value, Variant(std::int32_t{3}));
    EXPECT_EQ(read(*s).value, Variant(std::int32_t{3}));  // reads do not count
}

// Four threads with 1000 reads each must give exactly 4000; an increment that is not atomic could
// lose some. Each call of read() has its own outputs, so the signal is the only thing the threads
// change together.
TEST_F(SimulationTest, CounterReadsFromManyThreadsAreCountedOnce) {
    const ComPtr<SimulationSignal> s = make_signal({SimulationSignal::kCounter});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                (void)read(*s);  // the count is checked below
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(s->counter(), 4000);
}

// The value is 10 + 5 * r / 32767, so both ends can occur: r = 0 gives 10 and r = 32767 gives 15.
// The clock stays put, so the values can only change from read to read.
TEST_F(SimulationTest, RandomStaysInItsRangeAndRepeatsPerSignal) {
    const Params p{SimulationSignal::kRandom, 10, 5};
    const ComPtr<SimulationSignal> a = make_signal(p, 3);
    const ComPtr<SimulationSignal> b = make_signal(p, 3);
    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
        const double x = value_at(*a, 0);
        EXPECT_GE(x, 10.0);
        EXPECT_LE(x, 15.0);
        // A whole r out of 0..32767.
        const double r = (x - 10.0) * 32767.0 / 5.0;
        EXPECT_NEAR(r, std::round(r), 1e-6);
        // Both signals are read once per pass, which keeps them in step; an extra read of one
        // would shift its sequence.
        EXPECT_EQ(value_at(*b, 0), x);  // same ID, same sequence
        seen.insert(x);
    }
    // Repeats are possible among 32768 values, so not all 200 need to differ, but a constant or a
    // short cycle fails.
    EXPECT_GT(seen.size(), 150u);
    EXPECT_EQ(simulation_write(*a, 0, Variant(1.0).get()), S_OK);  // ignored
}

// With f as the fraction of the period, the ramp is offset + amplitude * f: at 2.5 of 10 seconds 1
// + 8 * 0.25 = 3. The triangle with duty 0.25 peaks at 2.5 seconds, and at 6.25 it is down to (1 -
// 0.625) / 0.75 = 0.5, giving 5. Five steps have four rises between them, so at 2.5 seconds step
// floor(0.25 * 5) = 1 gives 1 + 8 * 1 / 4 = 3.
TEST_F(SimulationTest, PeriodicSignalsAtKnownPointsOfTheCycle) {
    struct Case {
        const char* what;
        Params p;
        // Counted from a cycle start, before the phase is added. The large negative phase moves
        // the ramp back by 1e12 seconds, a whole number of periods, so the result is unchanged
        // although the shifted time is negative.
        double seconds;
        double expected;
    } cases[] = {
        {"ramp quarter", {SimulationSignal::kRamp, 1, 8, 10}, 2.5, 3.0},
        {"ramp almost done", {SimulationSignal::kRamp, 1, 8, 10}, 9.75, 8.8},
        {"ramp next cycle", {SimulationSignal::kRamp, 1, 8, 10}, 12.5, 3.0},
        // A phase of 2 pi moves these signals by one second, whatever the period.
        {"ramp phase 2pi", {SimulationSignal::kRamp, 1, 8, 10, 2 * std::numbers::pi}, 1.5, 3.0},
        {"ramp large negative phase",
         {SimulationSignal::kRamp, 1, 8, 10, -2e12 * std::numbers::pi},
         2.5,
         3.0},
        {"sine peak", {SimulationSignal::kSine, 1, 8, 10}, 2.5, 9.0},
        {"sine trough", {SimulationSignal::kSine, 1, 8, 10}, 7.5, -7.0},
        {"sine phase pi/2", {SimulationSignal::kSine, 1, 8, 10, std::numbers::pi / 2}, 0.0, 9.0},
        {"square low part", {SimulationSignal::kSquare, 1, 8, 10, 0, 0.25}, 1.0, 1.0},
        {"square high part", {SimulationSignal::kSquare, 1, 8, 10, 0, 0.25}, 5.0, 9.0},
        // A duty outside (0, 1) gives a constant.
        {"square duty 1.5", {SimulationSignal::kSquare, 1, 8, 10, 0, 1.5}, 9.0, 1.0},
        {"square duty 0", {SimulationSignal::kSquare, 1, 8, 10, 0, 0}, 1.0, 9.0},
        {"triangle rising", {SimulationSignal::kTriangle, 1, 8, 10, 0, 0.25}, 1.25, 5.0},
        {"triangle falling", {SimulationSignal::kTriangle, 1, 8, 10, 0, 0.25}, 6.25, 5.0},
        {"staircase second step", {SimulationSignal::kStaircase, 1, 8, 10, 0, 0, 5}, 2.5, 3.0},
        {"staircase top step", {SimulationSignal::kStaircase, 1, 8, 10, 0, 0, 5}, 9.9, 9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComPtr<SimulationSignal> s = make_signal(c.p);
        EXPECT_NEAR(value_at(*s, c.seconds), c.expected, 1e-4);
        EXPECT_EQ(simulation_write(*s, 0, Variant(1.0).get()), S_OK);  // ignored
    }
}

// The values are 1 + 8 * k / 4 for k = 0 to 4, all exact in a double, so the set can be compared
// without a tolerance. A step lasts 2000 ms, so sampling every 7 ms hits each one many times, and
// a wrong value at an edge would add a sixth element.
TEST_F(SimulationTest, StaircaseOfFiveStepsGivesOnlyItsFiveValues) {
    const ComPtr<SimulationSignal> s =
        make_signal({SimulationSignal::kStaircase, 1, 8, 10, 0.3, 0, 5});
    std::set<double> seen;
    // Two periods, every 7 ms, the clock moved by hand.
    for (int i = 0; i < 20000 / 7; ++i) {
        clock_.advance(7);
        const Read r = read(*s);
        ASSERT_EQ(r.quality, OPC_QUALITY_GOOD);
        seen.insert(r.value.get().dblVal);
    }
    EXPECT_EQ(seen, (std::set<double>{1.0, 3.0, 5.0, 7.0, 9.0}));
}

TEST_F(SimulationTest, StaircaseNeverPassesItsTop) {
    // Just before a cycle start (a tiny negative time once the phase is added) the fraction is
    // -tiny + 1, which rounds to 1 itself: the step above the top one.
    clock_.set_now(FILETIME{0});
    // At clock zero the phase alone sets the time. For -1e-20 the fraction rounds to 1, and
    // floor(1 * 5) = 5 would give 1 + 8 * 5 / 4 = 11, so the step has to be held at 4, which gives
    // 9. For -1e-3 the fraction is about 0.99998 and gives step 4 by itself.
    for (double phase : {-1e-20, -1e-300, -1e-12, -1e-3}) {
        SCOPED_TRACE(phase);
        const ComPtr<SimulationSignal> s =
            make_signal({SimulationSignal::kStaircase, 1, 8, 10, phase, 0, 5});
        const Read r = read(*s);
        ASSERT_EQ(r.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(r.value, Variant(9.0));
        const ComPtr<SimulationSignal> ramp =
            make_signal({SimulationSignal::kRamp, 1, 8, 10, phase});
        const Read q = read(*ramp);
        ASSERT_EQ(q.quality, OPC_QUALITY_GOOD);
        // The ramp may reach 9 when its fraction rounds to 1, but it must not fall back to its
        // start value of 1.
        EXPECT_LE(q.value.get().dblVal, 9.0);
        EXPECT_GT(q.value.get().dblVal, 8.99);
    }
}

// Offset 2 and amplitude 4 with duty 0.5 give a rise from 2 to 6 in five seconds and a fall back
// in the next five. At 0.05 seconds that is 0.005 / 0.5 * 4 + 2 = 2.04.
TEST_F(SimulationTest, TriangleWithHalfDutyRisesThenFalls) {
    const ComPtr<SimulationSignal> s = make_signal({SimulationSignal::kTriangle, 2, 4, 10, 0, 0.5});
    double previous = value_at(*s, 0.05);
    EXPECT_NEAR(previous, 2.04, 1e-4);
    for (int i = 1; i < 100; ++i) {
        const double seconds = i * 0.1 + 0.05;
        const double x = value_at(*s, seconds);
        const double f = seconds / 10;
        EXPECT_NEAR(x, (f <= 0.5 ? f / 0.5 : (1 - f) / 0.5) * 4 + 2, 1e-4) << seconds;
        // The sample at 5.05 is left out of both comparisons: it lies as far past the peak as 4.95
        // lies before it, so both are 5.96 and neither order holds reliably.
        if (seconds < 5) {
            EXPECT_GT(x, previous) << seconds;
        } else if (seconds > 5.1) {
            EXPECT_LT(x, previous) << seconds;
        }
        EXPECT_GE(x, 2.0);
        EXPECT_LE(x, 6.0);
        previous = x;
    }
    // The loop steps over the peak, so it is checked here.
    EXPECT_NEAR(value_at(*s, 5.0), 6.0, 1e-4);
}

TEST_F(SimulationTest, InvalidSignalsReadAsConfigurationErrors) {
    struct Case {
        const char* what;
        Params p;
    } cases[] = {
        {"ramp period 0", {SimulationSignal::kRamp, 0, 1, 0}},
        {"sine period -1", {SimulationSignal::kSine, 0, 1, -1}},
        {"square period 0", {SimulationSignal::kSquare, 0, 1, 0, 0, 0.5}},
        {"triangle duty 0", {SimulationSignal::kTriangle, 0, 1, 10, 0, 0}},
        {"triangle duty 1", {SimulationSignal::kTriangle, 0, 1, 10, 0, 1}},
        {"triangle period 0", {SimulationSignal::kTriangle, 0, 1, 0, 0, 0.5}},
        {"staircase 1 step", {SimulationSignal::kStaircase, 0, 1, 10, 0, 0, 1}},
        {"staircase period 0", {SimulationSignal::kStaircase, 0, 1, 0, 0, 0, 5}},
        // Valid parameters whose value is not a finite number.
        {"ramp overflowing", {SimulationSignal::kRamp, 1.7e308, 1.7e308, 10}},
        {"sine overflowing", {SimulationSignal::kSine, 1.7e308, -1.7e308, 10}},
    };
    // The time matters for the overflow cases. At 7.5 seconds the ramp is 1.7e308 * 1.75, and the
    // sine is -1, which turns the negative amplitude into a second +1.7e308; both exceed the
    // largest double. At a cycle start both would be finite.
    clock_.set_now(at_seconds(7.5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComPtr<SimulationSignal> s = make_signal(c.p);
        const Read r = read(*s);
        // The read itself succeeds and carries a current timestamp; only the quality and the empty
        // value tell of the bad configuration.
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.quality, OPC_QUALITY_CONFIG_ERROR);
        EXPECT_TRUE(r.value.is_empty());
        EXPECT_EQ(r.timestamp, clock_.now());
        EXPECT_EQ(simulation_write(*s, 0, Variant(1.0).get()), S_OK);
    }
}

}  // namespace
