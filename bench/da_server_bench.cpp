// The Data Access server at plant size: N simulated items (default 100,000) on S sine signals
// (default 100, periods of about a minute, so values change every second) in G groups (default
// 100) at 1000 ms, one in-process client whose IOPCDataCallback only counts.
//
// Reports (one JSON line):
//  - add_items_us_per_item: one AddItems call of 10,000 items (time per item);
//  - cpu_fraction: process CPU time (getrusage, all threads) over the measuring window after
//    every item has had its first OnDataChange, as a fraction of one core;
//  - vm_rss_mb: resident memory (VmRSS of /proc/self/status) at the end of the window;
//  - items_per_second: items the callbacks carried in the window.
//
//   calvex_bench_da [--items N] [--groups G] [--signals S] [--seconds T]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/data_types.h"
#include "config/nodes.h"
#include "engine/counter_store.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "opcda/server_object.h"

#include "bench/bench_support.h"

namespace {

using namespace bench_support;

// Stands in for the server's surroundings, so COPCServer can run in this process without the real
// application. Most answers are fixed values; the scanner, address space and scheduler are plain
// pointers that main sets before it constructs the server.
class BenchHost final : public IDataAccessHost {
  public:
    COPCScanner* scanner() const override { return scanner_; }
    CounterStore* counters() const override { return &counters_; }
    const AddressSpace* address_space() const override { return space_; }
    TaskScheduler* data_access_scheduler() const override { return data_access_; }
    DWORD server_state() const override { return OPC_STATUS_RUNNING; }
    FILETIME start_time() const override { return FILETIME{}; }
    DataAccessSettings settings() const override { return DataAccessSettings{}; }
    // A zero bias, so groups added without a time bias of their own (main passes nullptr) have a
    // neutral default to take.
    HRESULT default_time_bias(LONG* bias) const override {
        *bias = 0;
        return S_OK;
    }
    void note_out_of_memory() const override {}
    bool out_of_memory_noted() const override { return false; }

    // Not owned. In main the objects behind these pointers are declared before the host, so they
    // outlive it.
    COPCScanner* scanner_ = nullptr;
    const AddressSpace* space_ = nullptr;
    TaskScheduler* data_access_ = nullptr;
    // Mutable because counters() is const yet hands out a pointer through which the store can be
    // changed.
    mutable CounterStore counters_;
};

// Shared by all measuring groups. It relies on each item's client handle being its index in the
// plant's id list, so a handle can index `seen` directly, without a lookup.
class CountingCallback final : public ComObject<IOPCDataCallback> {
  public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles,
                         VARIANT*, WORD*, FILETIME*, HRESULT*) override {
        // Relaxed order is enough: the counters are only totals and publish no other data to the
        // reading thread.
        items.fetch_add(count, std::memory_order_relaxed);
        for (DWORD i = 0; i < count; ++i) {
            // The exchange returns the old flag, so an item raises `first` once however often it
            // is reported: handle 7 arriving three times adds 3 to `items` but 1 to `first`. The
            // bounds test comes first because it guards the index.
            if (handles[i] < seen.size() && !seen[handles[i]].exchange(true)) {
                first.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return S_OK;
    }
    // main issues no asynchronous reads, writes or cancels, so the three completion methods have
    // nothing to count and just report success.
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    // Sized once here, with every flag false. Atomics can be neither copied nor moved, so the
    // vector could not grow later.
    explicit CountingCallback(std::size_t n) : seen(n) {}
    std::vector<std::atomic<bool>> seen;
    std::atomic<std::uint64_t> items{0};
    std::atomic<std::uint64_t> first{0};
};

// AddItems of ids[first, first + count) into a group; the server handles.
HRESULT add_items(IOPCItemMgt* group, std::vector<std::u16string>& ids, std::size_t first,
                  std::size_t count) {
    // The definitions point into the strings of `ids` rather than copying them, so `ids` must stay
    // unchanged until AddItems returns.
    std::vector<OPCITEMDEF> defs(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The client handle is the position in the whole id list, not within this call: with first
        // = 2000, the entry i = 5 gets handle 2005. CountingCallback depends on this numbering.
        defs[i] = OPCITEMDEF{nullptr,  ids[first + i].data(),
                             1,        static_cast<OPCHANDLE>(first + i),
                             0,        nullptr,
                             VT_EMPTY, 0};
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = group->AddItems(static_cast<DWORD>(count), defs.data(), &results, &errors);
    // The server allocates both arrays and the caller must free them. They start as null, which
    // CoTaskMemFree accepts, so no separate path is needed for a failed call.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return hr;
}

}  // namespace

int main(int argc, char** argv) {
    if (print_help(
            argc, argv,
            "calvex_bench_da [--items N] [--groups G] [--signals S] [--seconds T]\n"
            "  N simulated items (100000) on S sine signals (100) in G groups (100) at\n"
            "  1000 ms, one client callback that counts; measures T seconds (60) after every\n"
            "  item's first update. Prints one JSON line: add_items_us_per_item (one call of\n"
            "  10000 items), cpu_fraction (of one core), vm_rss_mb, items_per_second.\n")) {
        return 0;
    }
    const int items = static_cast<int>(arg_value(argc, argv, "--items", 100000));
    const int groups = static_cast<int>(arg_value(argc, argv, "--groups", 100));
    const int signals = static_cast<int>(arg_value(argc, argv, "--signals", 100));
    const long seconds = arg_value(argc, argv, "--seconds", 60);
    // Zero must be refused as well as negative values, since `groups` is a divisor further down.
    if (items < 1 || groups < 1 || signals < 1 || seconds < 1) {
        std::fprintf(stderr,
                     "error: --items, --groups, --signals and --seconds take numbers >= 1\n");
        return 2;
    }

    SimulatedPlant plant;
    // The last 10,000 items for the AddItems measurement.
    if (const char* failed = plant.build(items + 10000, signals)) {
        return fail(failed);
    }
    // References into the plant, which therefore has to live as long as the scanner and the server
    // that use them.
    std::vector<std::u16string>& ids = plant.ids;
    AddressSpace& space = plant.space;

    // Declared before the scanner and the server, so that they are destroyed after both, on early
    // returns too.
    std::unique_ptr<TaskScheduler> general;
    std::unique_ptr<TaskScheduler> data_access;
    if (FAILED(TaskScheduler::Create(2, &general)) ||
        FAILED(TaskScheduler::Create(2, &data_access)) || FAILED(general->Start()) ||
        FAILED(data_access->Start())) {
        return fail("schedulers");
    }
    // The scanner receives both schedulers already started, and the data access one is also handed
    // to the server through the host.
    auto scanner = make_com<COPCScanner>();
    ScannerContext sc;
    sc.address_space = &space;
    sc.general = general.get();
    sc.data_access = data_access.get();
    if (FAILED(scanner->Init(ScannerSettings{}, sc))) {
        return fail("scanner");
    }
    BenchHost host;
    host.scanner_ = scanner.get();
    host.space_ = &space;
    host.data_access_ = data_access.get();
    {
        // The enclosing block ends the server and the callback before the scanner is shut down
        // below.
        ComPtr<COPCServer> server = make_com<COPCServer>(&host, nullptr);
        auto callback = make_com<CountingCallback>(static_cast<std::size_t>(items));

        // One AddItems of 10,000 items into an inactive group.
        double add_us_per_item = 0;
        {
            OPCHANDLE handle = 0;
            DWORD revised = 0;
            ComPtr<IOPCItemMgt> group;
            // Added inactive and without a callback, so no updates from this group mix with the
            // timing of the call.
            if (FAILED(server->AddGroup(u"AddItems", 0, 1000, 0, nullptr, nullptr, 0, &handle,
                                        &revised, IOPCItemMgt::kIID,
                                        reinterpret_cast<IUnknown**>(group.put())))) {
                return fail("group");
            }
            const auto start = std::chrono::steady_clock::now();
            // Starts at index `items`, the extra ids past the measured ones, so the items of the
            // measuring groups are still new to the server when they are added later.
            if (FAILED(add_items(group.get(), ids, static_cast<std::size_t>(items), 10000))) {
                return fail("AddItems");
            }
            // Elapsed microseconds divided by the 10,000 items: a call of 50 ms gives 5.00 per
            // item.
            add_us_per_item =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count() /
                10000.0;
            // Removal is forced because `group` still holds a reference at this point. Without the
            // group, the measuring window covers only the groups added below.
            if (FAILED(server->RemoveGroup(handle, 1))) {
                return fail("RemoveGroup");
            }
        }

        // Keeps a reference to each group for the whole measurement; the pointers in the loop are
        // local to one pass.
        std::vector<ComPtr<IOPCItemMgt>> held;
        // Rounded up, so that the remainder of the division is not lost: 10 items in 4 groups give
        // 3 per group, where plain division would give 2 and leave two items out.
        const int per_group = (items + groups - 1) / groups;
        for (int g = 0; g < groups; ++g) {
            OPCHANDLE handle = 0;
            DWORD revised = 0;
            ComPtr<IOPCItemMgt> group;
            if (FAILED(server->AddGroup(nullptr, 1, 1000, static_cast<OPCHANDLE>(g), nullptr,
                                        nullptr, 0, &handle, &revised, IOPCItemMgt::kIID,
                                        reinterpret_cast<IUnknown**>(group.put())))) {
                return fail("group");
            }
            ComPtr<IConnectionPointContainer> container;
            ComPtr<IConnectionPoint> point;
            DWORD cookie = 0;
            // The callback is attached while the group is still empty, so no item's first update
            // can pass before anyone listens. The wait below counts on seeing each of them.
            if (FAILED(group.as(&container)) ||
                FAILED(container->FindConnectionPoint(IOPCDataCallback::kIID, point.put())) ||
                FAILED(point->Advise(static_cast<IOPCDataCallback*>(callback.get()), &cookie))) {
                return fail("advise");
            }
            const std::size_t first = static_cast<std::size_t>(g) * per_group;
            const std::size_t count =
                std::min<std::size_t>(per_group, static_cast<std::size_t>(items) - first);
            if (count > 0 && FAILED(add_items(group.get(), ids, first, count))) {
                return fail("AddItems");
            }
            held.push_back(std::move(group));
        }
        // `first` counts distinct items, so repeated updates of fast items cannot end the wait
        // while others are still silent. This keeps the start-up load out of the window.
        while (callback->first.load() < static_cast<std::uint64_t>(items)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Both counters are cumulative, so the starting values are taken here and subtracted after
        // the sleep.
        const std::uint64_t items_before = callback->items.load();
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpu_seconds() - cpu_before;
        // The real length of the window is used as the divisor, since a sleep may last longer than
        // asked. As an example, 3 s of CPU time over 60 s gives a cpu_fraction of 0.05.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        const double rss = vm_rss_mb();
        std::printf(
            "{\"items\":%d,\"groups\":%d,\"seconds\":%.1f,\"add_items_us_per_item\":%.2f,"
            "\"cpu_fraction\":%.4f,\"vm_rss_mb\":%.1f,\"items_per_second\":%.0f}\n",
            items, groups, wall, add_us_per_item, cpu / wall, rss,
            static_cast<double>(callback->items.load() - items_before) / wall);
        // Groups go first, then the server, both while the scanner and the schedulers still run.
        held.clear();
        server = nullptr;
    }
    // The scanner is shut down before the schedulers it was given are stopped.
    scanner->Shutdown();
    (void)data_access->Stop();
    (void)general->Stop();
    return 0;
}
