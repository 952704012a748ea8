// Loading the configuration: a file of 100,000 data items across 10 ports (written at start),
// loaded whole, and the reader alone going through the data item rows. Run:
//   build/bench/calvex_bench_config_load
#include <benchmark/benchmark.h>

#include "common/strings.h"
#include "config/configuration_database.h"
#include "tests/config/config_test_support.h"
#include "tests/config/large_config.h"

namespace {

// One file for every benchmark of the run.
const std::string& large_file() {
    static config_test::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("large.txt");
        if (!config_test::write_large_config(p, config_test::LargeConfigShape{})) {
            std::abort();
        }
        return p;
    }();
    return path;
}

void BM_LoadHundredThousandItems(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    for (auto _ : state) {
        ConfigurationDatabase db;
        const HRESULT hr = db.load(path);
        if (FAILED(hr)) {
            state.SkipWithError(db.detail().c_str());
            break;
        }
        benchmark::DoNotOptimize(db.root().get());
    }
    state.counters["items/s"] =
        benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadHundredThousandItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone: search the section, split and hand out every row's fields.
void BM_ReadDataItemRows(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    std::size_t rows = 0;
    for (auto _ : state) {
        TextTableReader reader;
        if (FAILED(reader.open(u"DataItems", path))) {
            state.SkipWithError("open failed");
            break;
        }
        while (reader.move_next() == S_OK) {
            SafeArray fields;
            reader.get_fields(&fields);
            benchmark::DoNotOptimize(fields.get());
            ++rows;
        }
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadDataItemRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The price of a search from the top through the whole file (a section that is not there):
// each of the eighteen tables pays up to this.
void BM_ScanWholeFile(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    for (auto _ : state) {
        TextTableReader reader;
        if (reader.open(u"NoSuchTable", path) != E_FAIL) {
            state.SkipWithError("the section was found");
            break;
        }
        benchmark::DoNotOptimize(reader.line_number());
    }
}
BENCHMARK(BM_ScanWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
