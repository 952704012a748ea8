// The shape of the tree, not its size, as a load's cost: folders nested N deep (load time must
// grow with N, not N squared), and one template linked by many devices (heap per presented
// node). Run:
//   build/bench/calvex_bench_config_tree
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "config/configuration_database.h"
#include "tests/config/config_test_support.h"

namespace {

// Every section, in loading order, with the rows given for some of them.
std::string config_text(const std::string& template_items, const std::string& devices,
                        const std::string& folders) {
    std::string out;
    auto section = [&](const char* name, const std::string& rows = std::string()) {
        out += std::string("#") + name + "\r\nheader\r\n" + rows;
    };
    section("CONVERSIONS");
    section("SIMULATIONSIGNALS");
    section("DIGITALALARMDEFINITIONS");
    section("LIMITALARMDEFINITIONS");
    section("DEVICEPARAMETERS");
    section("TEMPLATE1FOLDERSROOT");
    section("TEMPLATE1FOLDERS");
    section("TEMPLATE1DATAITEMSROOT");
    section("TEMPLATE1DATAITEMS");
    section("TEMPLATE2FOLDERSROOT", "1,0,Tank,0,\r\n");
    section("TEMPLATE2FOLDERS");
    section("TEMPLATE2DATAITEMSROOT", template_items);
    section("TEMPLATE2DATAITEMS");
    section("PORTS", "1,0,Line1,0,0,0,COM1,9600,7,0,1,2,1,0\r\n");
    section("DEVICES", devices);
    section("FOLDERS", folders);
    section("DATAITEMSROOT");
    section("DATAITEMS");
    return out;
}

std::string device_row(int id, bool linked) {
    return std::to_string(id) + ",1,S" + std::to_string(id) +
           ",0,0,3,1,0,1000,1000,3,5000,0,0,0,0," + (linked ? "1,1," : "0,0,") +
           std::to_string(id * 10) + "\r\n";
}

// Folder i inside folder i - 1, `depth` deep, below one device.
std::string nested_folders_file(const config_test::TempDir& dir, int depth) {
    std::string folders;
    for (int i = 1; i <= depth; ++i) {
        folders += std::to_string(i) + ",1," + std::to_string(i - 1) + ",F" + std::to_string(i) +
                   ",0,0,0,0,0,0,0\r\n";
    }
    const std::string path = dir.file("nested.txt");
    config_test::write_bytes(path, config_text("", device_row(1, false), folders));
    return path;
}

void BM_LoadNestedFolders(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    config_test::TempDir dir;
    const std::u16string path = config_test::u16(nested_folders_file(dir, depth));
    for (auto _ : state) {
        ConfigurationDatabase db;
        if (FAILED(db.load(path))) {
            state.SkipWithError(db.detail().c_str());
            break;
        }
        benchmark::DoNotOptimize(db.root().get());
    }
    state.counters["folders/s"] =
        benchmark::Counter(double(depth) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadNestedFolders)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A template of `items` data items linked by `devices` devices (each with its own
// BaseAddress); the counter is the growth of the heap in use for the load per presented node.
void BM_SharedTemplate(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const int devices = static_cast<int>(state.range(1));
    std::string item_rows;
    for (int i = 1; i <= items; ++i) {
        item_rows += std::to_string(i) + ",1,T" + std::to_string(i) +
                     ",0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,7," + std::to_string(i) +
                     ",0,0,0,3,0,0,,0,0,0\r\n";
    }
    std::string device_rows;
    for (int d = 1; d <= devices; ++d) {
        device_rows += device_row(d, true);
    }
    config_test::TempDir dir;
    const std::string file = dir.file("template.txt");
    config_test::write_bytes(file, config_text(item_rows, device_rows, ""));
    const std::u16string path = config_test::u16(file);
    double bytes_per_node = 0;
    for (auto _ : state) {
        ConfigurationDatabase db;
        const std::size_t before = mallinfo2().uordblks;
        if (FAILED(db.load(path))) {
            state.SkipWithError(db.detail().c_str());
            break;
        }
        const std::size_t after = mallinfo2().uordblks;
        bytes_per_node = double(after - before) / (double(items) * devices + 8);
        benchmark::DoNotOptimize(db.root().get());
    }
    state.counters["bytes/presented node"] = bytes_per_node;
}
BENCHMARK(BM_SharedTemplate)->Args({1000, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
