// One poll cycle through the driver against calvex-plcsim, which sends its replies at the line's
// character time (pace on), at 9600 and 115200 baud.
//
// Counters per cycle: cycle_ms, the measured time; wire_ms, the time the request and reply frames
// need on the wire (10 bits a character, 8N1); delay_ms, the inter-frame delays the driver must
// keep; efficiency = (wire_ms + delay_ms) / cycle_ms, the line efficiency of a real line.
// A pseudo-terminal passes the requests without pacing them (only the simulator's replies are
// paced), so here the requests' share of wire_ms is never spent and efficiency can exceed 1;
// paced_ms (the replies alone) and paced_efficiency = (paced_ms + delay_ms) / cycle_ms show what
// the driver adds to the time the line really took.
//
// Run: build-<tag>/bench/calvex_bench_poll (the simulator is found where the build put it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/plcsim_process.h"
#include "driver/port_table.h"
#include "driver/transaction.h"

namespace {

using bench_support::Simulator;
using bench_support::TypicalStation;

void BM_PollCycle(benchmark::State& state) {
    const long baud = state.range(0);
    Simulator sim(baud);
    if (sim.path().empty() || sim.command("fault 1 pace on").rfind("ok", 0) != 0) {
        state.SkipWithError("calvex-plcsim did not start");
        return;
    }

    TypicalStation station(sim.path(), baud);
    if (!station.planned) {
        state.SkipWithError("no plan");
        return;
    }
    BlockPlan& plan = station.plan;
    const ComPtr<DeviceNode>& device = station.device;
    DriverTables tables;
    BlockResults results;

    double wire_chars = 0;
    double reply_chars = 0;
    double delay_ms = 0;
    double measured_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (FAILED(execute_plan(plan, tables, nullptr, &results))) {
            state.SkipWithError("the plan could not run");
            return;
        }
        measured_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    }
    // What one cycle puts on the wire: each request, and each reply (its data + "(A01DR" + "&xx)"
    // + CR).
    bool all_good = true;
    DWORD line_baud = static_cast<DWORD>(baud);
    for (const RegisterBlock& b : plan.find_device(*device)->blocks) {
        wire_chars += static_cast<double>(b.request.size());
        delay_ms += inter_frame_delay_ms(b.request.size(), line_baud);
    }
    if (const auto* list = results.find_device(*device)) {
        for (const BlockResult& r : *list) {
            all_good = all_good && r.state == BlockState::Success;
            reply_chars += static_cast<double>(r.reply.size() + 11);
        }
    }
    if (!all_good) {
        state.SkipWithError("a block failed");
    }
    const double ms_per_char = 10.0 * 1000.0 / static_cast<double>(baud);
    const double paced_ms = reply_chars * ms_per_char;
    const double wire_ms = (wire_chars + reply_chars) * ms_per_char;
    const double cycle_ms = measured_ms / static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(plan.block_count());
    state.counters["cycle_ms"] = cycle_ms;
    state.counters["wire_ms"] = wire_ms;
    state.counters["paced_ms"] = paced_ms;
    state.counters["delay_ms"] = delay_ms;
    state.counters["efficiency"] = (wire_ms + delay_ms) / cycle_ms;
    state.counters["paced_efficiency"] = (paced_ms + delay_ms) / cycle_ms;
    tables.ports.close_all();
}
BENCHMARK(BM_PollCycle)
    ->Arg(9600)
    ->Arg(115200)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
