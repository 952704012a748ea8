/*
 * Measures two string helpers: converting plain ASCII text of 64 and 4096 bytes from UTF-8 to
 * UTF-16, and comparing two names that differ only in case, so that no earlier difference can cut
 * the comparison short.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/strings.h"

static void BM_Utf8ToUtf16(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(utf8_to_utf16(text));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8ToUtf16)->Arg(64)->Arg(4096);

static void BM_CompareNoCase(benchmark::State& state) {
    const std::u16string a = u"Line1.Station3.Folder.Level";
    const std::u16string b = u"LINE1.STATION3.FOLDER.LEVEL";
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare_no_case(a, b));
    }
}
BENCHMARK(BM_CompareNoCase);
