// Throughput of the scaler against memcpy of the same bytes, per code path.
// Build: the target bench_wav_codec of the 64-bit build (cmake --build build --target bench_wav_codec).
#include "codec/wav_codec.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using vd::wav::detail::Path;

constexpr size_t kBytes = 10 * 1000 * 1000;  // 10 MB, as a long menu sound would be

std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(7);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_memcpy(benchmark::State& state) {
    const std::vector<uint8_t> in = noise(kBytes);
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_memcpy);

// Arguments: path, sample width, whether the samples are IEEE float.
void BM_scale(benchmark::State& state) {
    const auto path = static_cast<Path>(state.range(0));
    const auto width = static_cast<unsigned>(state.range(1));
    const auto encoding = state.range(2) ? vd::wav::Encoding::ieee_float : vd::wav::Encoding::pcm;
    if (!vd::wav::detail::path_available(path)) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    const std::vector<uint8_t> in = noise(kBytes);
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        vd::wav::detail::scale_samples_on(path, in.data(), out.data(), kBytes, width, 7 / 10.0, encoding);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_scale)
    ->ArgNames({"path", "width", "float"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4}, {0}})
    ->ArgsProduct({{0, 1, 2}, {4, 8}, {1}});

// The call the binding makes: header plus 16-bit stereo frames, best path.
void BM_write_scaled(benchmark::State& state) {
    const std::vector<uint8_t> frames = noise(kBytes);
    const vd::wav::Image img{{2, 44100, 2}, frames.data(), kBytes};
    std::vector<uint8_t> out(vd::wav::output_size(img));
    for (auto _ : state) {
        vd::wav::write_scaled(img, 7 / 10.0, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_write_scaled);

}  // namespace

BENCHMARK_MAIN();
