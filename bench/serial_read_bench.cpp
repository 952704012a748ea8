// What receiving costs the server: process CPU time and read system calls per poll cycle of a
// typical station (six frames) against calvex-plcsim, at 9600 and 115200 baud, with replies that
// arrive whole (pace off) and with replies paced a byte per character time (pace on).
//
// Counters per cycle: cpu_ms, user + system time of the whole process (getrusage), and
// read_calls, the read system calls of the process (/proc/self/io syscr; -1 where the kernel
// does not account them). The simulator runs in its own process, so neither counts its work.
//
// Run: build-<tag>/bench/calvex_bench_serial_read
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <string>

#include "bench/plcsim_process.h"
#include "driver/port_table.h"
#include "driver/transaction.h"

namespace {

using bench_support::Simulator;
using bench_support::TypicalStation;

double process_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Read system calls of the process so far; -1 when not accounted.
double process_read_calls() {
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
        double value = 0;
        in >> value;
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}

void BM_ReceiveCpu(benchmark::State& state) {
    const long baud = state.range(0);
    const bool paced = state.range(1) != 0;
    Simulator sim(baud);
    if (sim.path().empty() ||
        sim.command(std::string("fault 1 pace ") + (paced ? "on" : "off")).rfind("ok", 0) != 0) {
        state.SkipWithError("calvex-plcsim did not start");
        return;
    }
    TypicalStation station(sim.path(), baud);
    if (!station.planned) {
        state.SkipWithError("no plan");
        return;
    }
    DriverTables tables;
    BlockResults results;
    // The first cycle opens the port: not part of what is measured.
    if (FAILED(execute_plan(station.plan, tables, nullptr, &results))) {
        state.SkipWithError("the plan could not run");
        return;
    }

    const double cpu_before = process_cpu_ms();
    const double reads_before = process_read_calls();
    for (auto _ : state) {
        if (FAILED(execute_plan(station.plan, tables, nullptr, &results))) {
            state.SkipWithError("the plan could not run");
            return;
        }
    }
    const double cycles = static_cast<double>(state.iterations());
    const double reads_after = process_read_calls();
    state.counters["cpu_ms"] = (process_cpu_ms() - cpu_before) / cycles;
    state.counters["read_calls"] =
        reads_before < 0 || reads_after < 0 ? -1 : (reads_after - reads_before) / cycles;

    bool all_good = true;
    if (const auto* list = results.find_device(*station.device)) {
        for (const BlockResult& r : *list) {
            all_good = all_good && r.state == BlockState::Success;
        }
    } else {
        all_good = false;
    }
    if (!all_good) {
        state.SkipWithError("a block failed");
    }
    tables.ports.close_all();
}
BENCHMARK(BM_ReceiveCpu)
    ->ArgNames({"baud", "paced"})
    ->Args({9600, 0})
    ->Args({9600, 1})
    ->Args({115200, 0})
    ->Args({115200, 1})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
