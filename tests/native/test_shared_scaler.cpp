// scale_samples_shared against scale_samples: the same bytes whoever scales
// which chunk, from one caller or several at once.
#include "codec/shared_scaler.h"
#include "codec/wav_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

using vd::wav::Encoding;

std::vector<uint8_t> scaled_alone(const std::vector<uint8_t>& in, unsigned width, double factor,
                                  Encoding encoding = Encoding::pcm) {
    std::vector<uint8_t> out(in.size());
    vd::wav::scale_samples(in.data(), out.data(), in.size(), width, factor, encoding);
    return out;
}

struct Kind {
    unsigned width;
    Encoding encoding;
};
const Kind kKinds[] = {{1, Encoding::pcm}, {2, Encoding::pcm},        {3, Encoding::pcm},
                       {4, Encoding::pcm}, {4, Encoding::ieee_float}, {8, Encoding::ieee_float}};

TEST(SharedScaler, SameBytesAsOneThread) {
    // Below, at and well above the size the helper takes part in, with tails
    // that are not whole chunks.
    for (size_t size : {size_t{0}, size_t{4}, size_t{32 * 1024}, size_t{48 * 1024 + 4}, size_t{1000 * 1000},
                        size_t{3 * 1024 * 1024 + 12}}) {
        for (const Kind& kind : kKinds) {
            // Whole samples, as the reader hands over.
            const auto in = random_bytes(size - size % kind.width, static_cast<unsigned>(size));
            for (long level = vd::wav::kLevelMin; level <= vd::wav::kLevelMax; level += 3) {
                const double factor = vd::wav::factor_of_level(level);
                std::vector<uint8_t> out(in.size(), 0xAA);
                vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), kind.width, factor, kind.encoding);
                ASSERT_EQ(out, scaled_alone(in, kind.width, factor, kind.encoding))
                    << size << " " << kind.width << " " << level;
            }
        }
    }
}

TEST(SharedScaler, InPlaceAndOddWidths) {
    auto data = random_bytes(512 * 1024, 3);
    const auto expected = scaled_alone(data, 2, 0.7);
    vd::wav::scale_samples_shared(data.data(), data.data(), data.size(), 2, 0.7);
    EXPECT_EQ(data, expected);
    // A width the scaling does not take is copied unchanged, as by scale_samples.
    const auto in = random_bytes(300 * 1024 + 1, 4);
    std::vector<uint8_t> out(in.size());
    vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), 5, 0.5);
    EXPECT_EQ(out, in);
    vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), 2, 0.5, Encoding::ieee_float);
    EXPECT_EQ(out, in);
}

TEST(SharedScaler, ManyCallersAtOnce) {
    const auto in = random_bytes(700 * 1024, 5);
    const auto expected = scaled_alone(in, 2, 0.3);
    std::vector<std::thread> callers;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                std::vector<uint8_t> out(in.size());
                vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), 2, 0.3);
                good[static_cast<size_t>(t)] += out == expected;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(good, std::vector<int>(4, 25));
}

#if defined(__linux__)
size_t thread_count() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Runs in a fresh process, narrowed to `cpus` of the CPUs it may use, and
// exits with the number of its threads after one large job.
[[noreturn]] void scale_on_cpus(int cpus) {
    cpu_set_t allowed, set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(90);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(91);
    const auto in = random_bytes(1024 * 1024, 6);
    std::vector<uint8_t> out(in.size());
    vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), 2, 0.5);
    if (out != scaled_alone(in, 2, 0.5)) _exit(92);
    _exit(static_cast<int>(thread_count()));
}

// The helper counts the CPUs the process may run on, not the machine's.
TEST(SharedScalerDeathTest, HelperOnlyWhereTheProcessHasTwoCpus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scale_on_cpus(1), testing::ExitedWithCode(1), "");
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU only";
    EXPECT_EXIT(scale_on_cpus(2), testing::ExitedWithCode(2), "");
}
#endif

}  // namespace
