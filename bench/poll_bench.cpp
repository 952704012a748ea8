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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/nodes.h"
#include "config/records.h"
#include "driver/blocks.h"
#include "driver/port_table.h"
#include "driver/transaction.h"

extern char** environ;

namespace {

// calvex-plcsim with its control channel on pipes.
class Simulator {
  public:
    explicit Simulator(long baud) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = CALVEX_PLCSIM_EXE;
        std::string baud_option = "--baud";
        std::string baud_text = std::to_string(baud);
        char* argv[] = {exe.data(), baud_option.data(), baud_text.data(), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        path_ = line();
    }
    ~Simulator() {
        ::close(to_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(from_);
    }
    const std::string& path() const { return path_; }
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            return {};
        }
        return line();
    }

  private:
    std::string line() {
        std::string l;
        char c = 0;
        while (true) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(from_, &c, 1) != 1 || c == '\n') {
                return l;
            }
            l += c;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string path_;
};

void BM_PollCycle(benchmark::State& state) {
    const long baud = state.range(0);
    Simulator sim(baud);
    if (sim.path().empty() || sim.command("fault 1 pace on").rfind("ok", 0) != 0) {
        state.SkipWithError("calvex-plcsim did not start");
        return;
    }

    PortRecord pr;
    pr.Name = u"Port";
    pr.FileName = utf8_to_utf16(sim.path());
    pr.BaudRate = baud;
    pr.ByteSize = 8;
    pr.RtsControl = 1;
    DeviceRecord dr;
    dr.Name = u"Device";
    dr.StationNumber = 1;
    dr.PlcType = 2;
    dr.ReadTimeout = 2000;
    dr.WriteTimeout = 2000;
    const ComPtr<PortNode> port = make_com<PortNode>(u"Port");
    const ComPtr<DeviceNode> device = make_com<DeviceNode>(u"Device");
    port->apply(pr, ConfigContext{});
    device->apply(dr, ConfigContext{});
    port->add_child(device);

    // A typical station: 100 D registers, 256 X bits, 10 timers.
    AddressSets sets;
    sets.add(device, kAreaD, 0, 100);
    sets.add(device, kAreaX, 0, 256);
    sets.add(device, kAreaTValue, 0, 10);
    BlockPlan plan;
    if (FAILED(plan.build(sets, OperationKind::Read))) {
        state.SkipWithError("no plan");
        port->clear();
        return;
    }
    DriverTables tables;
    BlockResults results;

    double wire_chars = 0;
    double reply_chars = 0;
    double delay_ms = 0;
    double measured_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        execute_plan(plan, tables, nullptr, &results);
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
    port->clear();
}
BENCHMARK(BM_PollCycle)
    ->Arg(9600)
    ->Arg(115200)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
