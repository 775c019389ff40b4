// scale_samples_shared against scale_samples: the same bytes whoever scales
// which chunk, from one caller or several at once.
#include "app/sounds/shared_scaler.h"
#include "app/sounds/wav_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> scaled_alone(const std::vector<uint8_t>& in, unsigned width, double factor) {
    std::vector<uint8_t> out(in.size());
    vd::wav::scale_samples(in.data(), out.data(), in.size(), width, factor);
    return out;
}

TEST(SharedScaler, SameBytesAsOneThread) {
    // Below, at and well above the size the helper takes part in, with tails
    // that are not whole chunks.
    for (size_t size : {size_t{0}, size_t{4}, size_t{32 * 1024}, size_t{48 * 1024 + 4}, size_t{1000 * 1000},
                        size_t{3 * 1024 * 1024 + 12}}) {
        const auto in = random_bytes(size, static_cast<unsigned>(size));
        for (unsigned width : {1u, 2u, 4u}) {
            for (int level = 0; level <= 10; level += 3) {
                const double factor = level / 10.0;
                std::vector<uint8_t> out(size, 0xAA);
                vd::wav::scale_samples_shared(in.data(), out.data(), size, width, factor);
                ASSERT_EQ(out, scaled_alone(in, width, factor)) << size << " " << width << " " << level;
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
    vd::wav::scale_samples_shared(in.data(), out.data(), in.size(), 3, 0.5);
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

}  // namespace
