// Conversions the tag engine runs for every value: text written by clients to doubles, and
// scaled doubles back into 16-bit device words.
#include <benchmark/benchmark.h>

#include "platform/com/variant.h"

static void BM_TextToR8(benchmark::State& state) {
    const Variant src(state.range(0) == 0 ? u"12.5" : u" -1,234,567.125e-2 ");
    Variant dest;
    for (auto _ : state) {
        const HRESULT hr = VariantChangeTypeEx(dest.ptr(), &src.get(), LCID_ENGLISH_US, 0, VT_R8);
        benchmark::DoNotOptimize(hr);
        benchmark::DoNotOptimize(dest.get().dblVal);
    }
}
BENCHMARK(BM_TextToR8)->Arg(0)->Arg(1);

static void BM_R8ToI2(benchmark::State& state) {
    const Variant src(2047.5);
    Variant dest;
    for (auto _ : state) {
        const HRESULT hr = VariantChangeType(dest.ptr(), &src.get(), 0, VT_I2);
        benchmark::DoNotOptimize(hr);
        benchmark::DoNotOptimize(dest.get().iVal);
    }
}
BENCHMARK(BM_R8ToI2);

static void BM_R8ToText(benchmark::State& state) {
    const Variant src(0.1 + 0.2);
    Variant dest;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VariantChangeType(dest.ptr(), &src.get(), 0, VT_BSTR));
    }
}
BENCHMARK(BM_R8ToText);

// An array item of 256 registers scaled back into VT_I2 words.
static void BM_R8ArrayToI2Array(benchmark::State& state) {
    SafeArray values(VT_R8, 256);
    {
        SafeArrayAccess<double> data(values.get());
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<double>(i) * 1.5;
        }
    }
    const Variant src(std::move(values));
    Variant dest;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VariantChangeType(dest.ptr(), &src.get(), 0, VT_ARRAY | VT_I2));
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_R8ArrayToI2Array);
