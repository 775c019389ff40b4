// libFuzzer entry for the WAV reader and scaler: any bytes must parse or be
// refused cleanly, and whatever parses must rewrite into an image that reads
// back the same, with every sample matching the scalar rule.
#include "app/sounds/wav_codec.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_wav: %s\n", what);
        std::abort();
    }
}

// The rule spelled out once more, independently of the library's own form.
int32_t expected_sample(int32_t s, double factor, int32_t limit) {
    const double p = static_cast<double>(s) * factor;
    if (std::isnan(p)) return 0;
    if (p >= limit) return limit;
    if (p <= -limit) return -limit;
    return static_cast<int32_t>(p);
}

void check_samples(const uint8_t* in, const uint8_t* out, size_t bytes, unsigned width, double factor) {
    for (size_t i = 0; i + width <= bytes; i += width) {
        uint32_t u = 0, v = 0;
        for (unsigned k = 0; k < width; ++k) {
            u |= static_cast<uint32_t>(in[i + k]) << (8 * k);
            v |= static_cast<uint32_t>(out[i + k]) << (8 * k);
        }
        int32_t s, got;
        if (width == 1) {
            s = static_cast<int32_t>(u) - 128;
            got = static_cast<int32_t>(v) - 128;
        } else if (width == 2) {
            s = static_cast<int16_t>(u);
            got = static_cast<int16_t>(v);
        } else {
            s = static_cast<int32_t>(u);
            got = static_cast<int32_t>(v);
        }
        const int32_t limit = width == 1 ? 127 : width == 2 ? 32767 : 2147483647;
        require(got == expected_sample(s, factor, limit), "sample differs from the scalar rule");
    }
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd::wav::Image img{};
    std::string why;
    if (!vd::wav::parse(data, size, img, why)) {
        require(!why.empty() && why.find('\n') == std::string::npos, "refusal without a one-line reason");
        return 0;
    }
    const size_t frame = static_cast<size_t>(img.format.channels) * img.format.sample_width;
    const unsigned width = img.format.sample_width;
    require(width == 1 || width == 2 || width == 4, "accepted a width that cannot be scaled");
    require(frame > 0 && img.frames_size % frame == 0, "partial frame kept");
    require(img.frames >= data + vd::wav::kHeaderSize && img.frames_size <= size - (img.frames - data),
            "frames outside the image");
    require(vd::wav::output_size(img) == vd::wav::kHeaderSize + img.frames_size, "output size");

    // One of the levels, picked by the input, then a factor taken from its
    // last bytes so NaN, infinities and huge or negative factors get tried.
    double factors[2] = {static_cast<double>(size % 11) / 10.0, 0.0};
    if (size >= 8) std::memcpy(&factors[1], data + size - 8, 8);

    std::vector<uint8_t> out(vd::wav::output_size(img));
    for (double factor : factors) {
        vd::wav::write_scaled(img, factor, out.data());
        check_samples(img.frames, out.data() + vd::wav::kHeaderSize, img.frames_size, width, factor);

        vd::wav::Image again{};
        require(vd::wav::parse(out.data(), out.size(), again, why), "own output refused");
        require(again.format.channels == img.format.channels && again.format.frame_rate == img.format.frame_rate &&
                    again.format.sample_width == img.format.sample_width && again.frames_size == img.frames_size &&
                    again.frames == out.data() + vd::wav::kHeaderSize,
                "own output reads back differently");
        require(get32(out.data() + 4) == 36 + img.frames_size, "RIFF size");

        // Every code path, in place on a misaligned copy, must agree.
        using vd::wav::detail::Path;
        for (Path path : {Path::scalar, Path::sse2, Path::avx2}) {
            if (!vd::wav::detail::path_available(path) || img.frames_size == 0) continue;
            std::vector<uint8_t> copy(img.frames_size + 1);
            std::memcpy(copy.data() + 1, img.frames, img.frames_size);
            vd::wav::detail::scale_samples_on(path, copy.data() + 1, copy.data() + 1, img.frames_size, width, factor);
            require(std::memcmp(copy.data() + 1, out.data() + vd::wav::kHeaderSize, img.frames_size) == 0,
                    "code paths disagree");
        }
    }
    return 0;
}
