// Loading the configuration: a file of 100,000 data items across 10 ports (written at start),
// loaded whole, and the reader alone going through the data item rows. Run:
//   build/bench/calvex_bench_config_load
//
// The whole load is set side by side with Python's csv module merely splitting the same file
// into rows (python3 run once per benchmark process, best of three): the counters csv_cpu_ms and
// load_cpu_ms are process CPU times of the same run, and load_per_csv is their ratio (CPU time,
// because the machine is shared and wall time says more about the neighbours than about us).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Python's csv module reading every row of the file: its process CPU time in ms, best of three
// runs; 0 when python3 cannot be run.
double python_csv_cpu_ms() {
    static const double ms = [] {
        const std::string cmd =
            "python3 -c \"import csv, sys, time\n"
            "best = None\n"
            "for _ in range(3):\n"
            "    t = time.process_time()\n"
            "    with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
            "        n = sum(1 for _ in csv.reader(f))\n"
            "    t = time.process_time() - t\n"
            "    best = t if best is None else min(best, t)\n"
            "print(best * 1000)\" '" +
            large_file() + "'";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) {
            return 0.0;
        }
        double v = 0.0;
        if (std::fscanf(p, "%lf", &v) != 1) {
            v = 0.0;
        }
        ::pclose(p);
        return v;
    }();
    return ms;
}

void BM_LoadHundredThousandItems(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    const double csv_ms = python_csv_cpu_ms();
    double best_ms = 0.0;
    for (auto _ : state) {
        auto db = std::make_unique<ConfigurationDatabase>();
        const double start = process_cpu_ms();
        const HRESULT hr = db->load(path);
        const double ms = process_cpu_ms() - start;
        if (FAILED(hr)) {
            state.SkipWithError(db->detail().c_str());
            break;
        }
        benchmark::DoNotOptimize(db->root().get());
        best_ms = best_ms == 0.0 ? ms : std::min(best_ms, ms);
        // Dropping 100,000 nodes is not part of loading them.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["items/s"] =
        benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["load_cpu_ms"] = best_ms;
    state.counters["csv_cpu_ms"] = csv_ms;
    if (csv_ms > 0.0) {
        state.counters["load_per_csv"] = best_ms / csv_ms;
    }
}
BENCHMARK(BM_LoadHundredThousandItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone: search the section, split and hand out every row's fields as VARIANTs.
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
            (void)reader.get_fields(&fields);  // only its cost is measured
            benchmark::DoNotOptimize(fields.get());
            ++rows;
        }
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadDataItemRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the loader does with each data item row before it makes a node: split it and convert
// its fields into the table's record (what csv does, and a little more).
void BM_ReadAndConvertDataItemRows(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    TextFileIndex index;
    if (FAILED(index.build(path, CodePage::Auto, {u"DataItems"}))) {
        state.SkipWithError("index failed");
        return;
    }
    TableRecord record(table_layout(TableId::DataItems));
    std::vector<RecordNote> notes;
    std::size_t rows = 0;
    for (auto _ : state) {
        TextTableReader reader;
        if (FAILED(reader.open(u"DataItems", path, &index))) {
            state.SkipWithError("open failed");
            break;
        }
        while (reader.move_next() == S_OK) {
            std::span<const SplitField> fields;
            (void)reader.split_row(&fields);  // only its cost is measured
            notes.clear();
            (void)record.convert(fields, &notes);  // only its cost is measured
            benchmark::DoNotOptimize(record.int32(0));
            ++rows;
        }
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAndConvertDataItemRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The one pass over the whole file that finds the sections and decides the code page.
void BM_IndexWholeFile(benchmark::State& state) {
    const std::u16string path = utf8_to_utf16(large_file());
    std::array<std::u16string_view, kTableCount> names{};
    for (std::size_t i = 0; i < kTableCount; ++i) {
        names[i] = all_table_layouts()[i].name;
    }
    for (auto _ : state) {
        TextFileIndex index;
        if (FAILED(index.build(path, CodePage::Auto, names.data(), names.size()))) {
            state.SkipWithError("index failed");
            break;
        }
        benchmark::DoNotOptimize(index.find(u"DataItems"));
    }
}
BENCHMARK(BM_IndexWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The price of a search from the top through the whole file (a section that is not there).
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
