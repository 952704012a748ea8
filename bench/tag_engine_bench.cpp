// The tag engine at plant size: N simulated tags (default 100,000) on S signals (default 100),
// each requested at 1000 ms by one counting subscriber, scanned by the engine's poll channels on
// the data access scheduler with the real clock.
//
// Reports (one JSON line):
//  - bytes_per_tag: growth of allocated heap bytes (mallinfo2().uordblks) from the loaded
//    address space to N subscribed tags that have each been scanned once, divided by N;
//  - cpu_fraction: process CPU time (getrusage, all threads) over the measuring window after
//    the first full scan, as a fraction of one core;
//  - updates_per_second: updates the subscribers received in that window.
//
//   calvex_bench_tags [--tags N] [--signals S] [--seconds T] [--workers W]
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/data_types.h"
#include "config/nodes.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"

#include "bench/bench_support.h"

namespace {

using namespace bench_support;

struct CountingSubscriber final : TagSubscriber {
    // A tag's updates reach it one at a time (under the tag's request lock), so a plain
    // store of the next count is exact; atomic only so that the bench may read it meanwhile.
    void tag_updated(COPCTag*, DWORD, const TagUpdate&) override {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    DWORD requested_rate() const override { return 1000; }
    bool is_foreground() const override { return true; }
    bool is_background() const override { return false; }
    std::atomic<std::uint32_t> count{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (print_help(
            argc, argv,
            "calvex_bench_tags [--tags N] [--signals S] [--seconds T] [--workers W]\n"
            "  N simulated tags (100000) on S sine signals (100), each requested at 1000 ms\n"
            "  by one counting subscriber; W data access workers (2); measures T seconds\n"
            "  (60) after the first full scan. Prints one JSON line: bytes_per_tag,\n"
            "  cpu_fraction (of one core), updates_per_second.\n")) {
        return 0;
    }
    const int tags = static_cast<int>(arg_value(argc, argv, "--tags", 100000));
    const int signals = static_cast<int>(arg_value(argc, argv, "--signals", 100));
    const long seconds = arg_value(argc, argv, "--seconds", 60);
    const DWORD workers = static_cast<DWORD>(arg_value(argc, argv, "--workers", 2));
    if (tags < 1 || signals < 1 || seconds < 1 || workers < 1) {
        std::fprintf(stderr,
                     "error: --tags, --signals, --seconds and --workers take numbers >= 1\n");
        return 2;
    }

    // The loaded configuration: signals, one port, one device per 1000 items.
    SimulatedPlant plant;
    if (const char* failed = plant.build(tags, signals)) {
        return fail(failed);
    }
    const std::vector<std::u16string>& ids = plant.ids;
    AddressSpace& space = plant.space;

    std::unique_ptr<TaskScheduler> general;
    std::unique_ptr<TaskScheduler> data_access;
    if (FAILED(TaskScheduler::Create(2, &general)) ||
        FAILED(TaskScheduler::Create(workers, &data_access)) || FAILED(general->Start()) ||
        FAILED(data_access->Start())) {
        return fail("schedulers");
    }
    std::vector<CountingSubscriber> subscribers(static_cast<std::size_t>(tags));
    const std::size_t heap_before = mallinfo2().uordblks;

    auto scanner = make_com<COPCScanner>();
    ScannerContext sc;
    sc.address_space = &space;
    sc.general = general.get();
    sc.data_access = data_access.get();
    if (FAILED(scanner->Init(ScannerSettings{}, sc))) {
        return fail("scanner");
    }
    std::vector<ComPtr<COPCTag>> held;
    held.reserve(ids.size());
    for (int i = 0; i < tags; ++i) {
        ComPtr<COPCTag> tag;
        if (FAILED(scanner->find_tag(ids[static_cast<std::size_t>(i)], true, &tag)) ||
            FAILED(tag->add_request(&subscribers[static_cast<std::size_t>(i)], 0, 1000, false))) {
            return fail("request");
        }
        held.push_back(std::move(tag));
    }
    // Wait for the first full scan.
    const auto all_scanned = [&] {
        for (const CountingSubscriber& s : subscribers) {
            if (s.count.load(std::memory_order_relaxed) == 0) {
                return false;
            }
        }
        return true;
    };
    while (!all_scanned()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t heap_after = mallinfo2().uordblks;
    // The ids vector and the subscribers were allocated before the first reading; the held
    // references' vector is the bench's, not the engine's.
    const double bytes_per_tag =
        (static_cast<double>(heap_after) - static_cast<double>(heap_before) -
         static_cast<double>(held.capacity() * sizeof(ComPtr<COPCTag>))) /
        tags;

    std::uint64_t updates_before = 0;
    for (const CountingSubscriber& s : subscribers) {
        updates_before += s.count.load(std::memory_order_relaxed);
    }
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::uint64_t updates_after = 0;
    for (const CountingSubscriber& s : subscribers) {
        updates_after += s.count.load(std::memory_order_relaxed);
    }

    std::printf(
        "{\"tags\":%d,\"signals\":%d,\"seconds\":%.1f,\"bytes_per_tag\":%.1f,"
        "\"cpu_fraction\":%.4f,\"updates_per_second\":%.0f}\n",
        tags, signals, wall, bytes_per_tag, cpu / wall,
        static_cast<double>(updates_after - updates_before) / wall);

    for (int i = 0; i < tags; ++i) {
        (void)held[static_cast<std::size_t>(i)]->remove_request(
            &subscribers[static_cast<std::size_t>(i)], 0);
        scanner->release_tag(held[static_cast<std::size_t>(i)].get());
    }
    scanner->Shutdown();
    held.clear();
    (void)data_access->Stop();
    (void)general->Stop();
    return 0;
}
