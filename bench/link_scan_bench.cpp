// One scan of 1,000 configured items through the whole server path (configuration, LinkScanner,
// tags, read operation, blocks, line) against calvex-plcsim at 115200 baud with its replies paced
// at the line's character time.
//
// Counters per scan: scan_ms, the measured time; wire_ms, the time the request and reply frames
// need on the wire (10 bits a character); cpu_us_per_item, this process's CPU time (all threads:
// the engine and the driver, not the simulator) per item; cpu_share, that CPU time against the
// scan's time; delay_ms, the pauses the driver keeps between frames. The line (wire_ms +
// delay_ms), not the engine, should set the pace.
//
// Run: build-<tag>/bench/calvex_bench_link_scan
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/plcsim_process.h"
#include "driver/link_operations.h"
#include "driver/link_scanner.h"
#include "driver/transaction.h"
#include "engine/task_scheduler.h"
#include "tests/driver/link_plant.h"

namespace {

constexpr int kItems = 1000;
constexpr long kBaud = 115200;

double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_LinkScan1000(benchmark::State& state) {
    bench_support::Simulator sim(kBaud);
    if (sim.path().empty() || sim.command("fault 1 pace on").rfind("ok", 0) != 0) {
        state.SkipWithError("calvex-plcsim did not start");
        return;
    }
    link_test::PlantFile plant;
    const int port = plant.port("Line1", sim.path(), kBaud);
    const int device = plant.device(port, {.name = "Plc1", .read_timeout = 2000});
    for (int i = 0; i < kItems; ++i) {
        link_test::ItemRow row;
        row.name = "W" + std::to_string(i);
        row.address = i;
        row.data_type = 3;
        plant.item(device, row);
    }
    ConfigurationDatabase db;
    std::unique_ptr<TaskScheduler> general;
    std::unique_ptr<TaskScheduler> data_access;
    if (FAILED(plant.load(db, "link-scan-bench")) || FAILED(TaskScheduler::Create(2, &general)) ||
        FAILED(TaskScheduler::Create(2, &data_access)) || FAILED(general->Start()) ||
        FAILED(data_access->Start())) {
        state.SkipWithError("no plant");
        return;
    }
    ComPtr<COPCScanner> scanner = make_link_scanner();
    ScannerContext context;
    context.address_space = &db.address_space();
    context.general = general.get();
    context.data_access = data_access.get();
    std::vector<ComPtr<COPCTag>> tags;
    std::vector<COPCTag*> raw;
    ComPtr<COPCReadOperation> op;
    bool ready = SUCCEEDED(scanner->Init(ScannerSettings{}, context));
    for (int i = 0; ready && i < kItems; ++i) {
        ComPtr<COPCTag> t;
        ready = SUCCEEDED(
            scanner->find_tag(utf8_to_utf16("Line1.Plc1.W" + std::to_string(i)), true, &t));
        tags.push_back(t);
        raw.push_back(t.get());
    }
    const std::vector<DWORD> ids(kItems, 0);
    std::vector<Quality> qualities(kItems);
    ready = ready && SUCCEEDED(scanner->create_read_operation(&op)) &&
            SUCCEEDED(op->set_items(kItems, raw.data(), ids.data()));
    if (!ready) {
        state.SkipWithError("no scanner");
        scanner->Shutdown();
        return;
    }

    double scan_ms = 0;
    double cpu_ms = 0;
    bool all_good = true;
    for (auto _ : state) {
        const double cpu_start = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        (void)op->execute(kItems, nullptr, qualities.data(), nullptr, nullptr);
        scan_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        cpu_ms += process_cpu_ms() - cpu_start;
        for (const Quality q : qualities) {
            all_good = all_good && q == OPC_QUALITY_GOOD;
        }
    }
    // What one scan puts on the wire: each request and each reply (its data, "(A01DR", "&xx)"
    // and CR).
    double chars = 0;
    const auto* link = dynamic_cast<LinkReadOperation*>(op.get());
    std::size_t frames = 0;
    double delay_ms = 0;
    for (const auto& p : link->plan().ports()) {
        for (const auto& d : p.devices) {
            for (const RegisterBlock& b : d.blocks) {
                chars += static_cast<double>(b.request.size()) + 4.0 * b.count + 11.0;
                delay_ms += inter_frame_delay_ms(b.request.size(), static_cast<DWORD>(kBaud));
                ++frames;
            }
        }
    }
    if (!all_good) {
        state.SkipWithError("an item read bad quality");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["scan_ms"] = scan_ms / n;
    state.counters["wire_ms"] = chars * 10.0 * 1000.0 / static_cast<double>(kBaud);
    state.counters["delay_ms"] = delay_ms;
    state.counters["cpu_us_per_item"] = cpu_ms * 1000.0 / n / kItems;
    state.counters["cpu_share"] = cpu_ms / scan_ms;
    for (COPCTag* t : raw) {
        scanner->release_tag(t);
    }
    op = nullptr;
    scanner->Shutdown();
    (void)general->Stop();
    (void)data_access->Stop();
}
BENCHMARK(BM_LinkScan1000)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace
