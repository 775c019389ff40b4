// The helper-thread scaler against the single-thread one, measured side by
// side in one run: the time of one image per size, and the whole process's CPU
// time (user + system, the helper's included) of a save that scales a sound
// set and writes each sound to a file. Prints minimum and median of each; run
// it under taskset to give the process one CPU or four (bench/run_shared_scaler.sh).
// Build: the target bench_shared_scaler of the 64-bit build.
#include "codec/shared_scaler.h"
#include "codec/wav_codec.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFactor = 7 / 10.0;

std::vector<uint8_t> noise(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

struct Spread {
    double min, median;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A save does other work between two sounds (reading, writing files): the
// gap keeps the caller busy that long, so that the helper goes to sleep as it
// would there.
void gap(int microseconds) {
    const auto until = Clock::now() + std::chrono::microseconds(microseconds);
    while (Clock::now() < until) {
    }
}

void one_image(size_t bytes, int rounds, int gap_us) {
    const std::vector<uint8_t> in = noise(bytes, static_cast<unsigned>(bytes));
    std::vector<uint8_t> out(bytes);
    std::vector<double> alone, shared;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        vd::wav::scale_samples(in.data(), out.data(), bytes, 2, kFactor);
        alone.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        gap(gap_us);
        start = Clock::now();
        vd::wav::scale_samples_shared(in.data(), out.data(), bytes, 2, kFactor);
        shared.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        gap(gap_us);
    }
    const Spread a = spread(alone), s = spread(shared);
    std::printf("%8zu KB  single %8.1f / %8.1f us  helper %8.1f / %8.1f us  speed-up %5.2f / %5.2f\n",
                bytes / 1024, a.min * 1e6, a.median * 1e6, s.min * 1e6, s.median * 1e6, a.min / s.min,
                a.median / s.median);
}

// A save: each sound of a set scaled into a new image and written to a file.
double save(const std::vector<std::vector<uint8_t>>& set, bool shared, const std::string& dir) {
    const double before = cpu_seconds();
    for (size_t i = 0; i < set.size(); ++i) {
        const vd::wav::Image img{{2, 44100, 2}, set[i].data(), set[i].size()};
        std::vector<uint8_t> image(vd::wav::output_size(img));
        if (shared) {
            vd::wav::write_scaled_shared(img, kFactor, image.data());
        } else {
            vd::wav::write_scaled(img, kFactor, image.data());
        }
        const std::string path = dir + "/sound" + std::to_string(i) + ".wav";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(image.data(), 1, image.size(), f);
            std::fclose(f);
        }
    }
    // Whatever the helper spends after the last sound belongs to the save too.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cpu_seconds() - before;
}

void saves(int rounds) {
    std::vector<std::vector<uint8_t>> set;
    for (size_t kb : {100, 200, 400, 800, 1600, 3200, 100, 200, 400, 800, 1600, 3200}) {
        set.push_back(noise(kb * 1024, static_cast<unsigned>(kb + set.size())));
    }
    char dir[] = "/tmp/bench_shared_scaler.XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return;
    }
    std::vector<double> alone, shared, ratio;
    save(set, true, dir);  // starts the helper and warms the page cache
    for (int round = 0; round < rounds; ++round) {
        alone.push_back(save(set, false, dir));
        shared.push_back(save(set, true, dir));
        ratio.push_back(shared.back() / alone.back());
    }
    for (size_t i = 0; i < set.size(); ++i) std::remove((std::string(dir) + "/sound" + std::to_string(i) + ".wav").c_str());
    rmdir(dir);
    const Spread a = spread(alone), s = spread(shared), r = spread(ratio);
    std::printf("save of %zu sounds (12.3 MB): CPU single %6.2f / %6.2f ms  helper %6.2f / %6.2f ms  "
                "helper/single %5.3f / %5.3f (per round)\n",
                set.size(), a.min * 1e3, a.median * 1e3, s.min * 1e3, s.median * 1e3, r.min, r.median);
}

}  // namespace

int main() {
    std::printf("figures are min / median; speed-up = single-thread time / helper-thread time\n");
    for (int gap_us : {300, 0}) {
        std::printf(gap_us ? "images %d us of other work apart, as in a save:\n" : "images back to back:\n", gap_us);
        for (size_t kb : {64, 256, 1024, 4096, 10240}) {
            one_image(kb * 1024, kb <= 256 ? 400 : kb <= 1024 ? 200 : 60, gap_us);
        }
    }
    saves(21);
    return 0;
}
