// libFuzzer entry for the WAV reader and scaler: any bytes must parse or be
// refused cleanly, and whatever parses must rewrite into an image that reads
// back the same, with every sample matching the scalar rule, on every code
// path and through the helper thread.
#include "codec/shared_scaler.h"
#include "codec/wav_codec.h"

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

uint64_t get_le(const uint8_t* p, unsigned width) {
    uint64_t u = 0;
    for (unsigned k = 0; k < width; ++k) u |= static_cast<uint64_t>(p[k]) << (8 * k);
    return u;
}

// Floats by their bits: NaN and infinities unchanged, anything else the double
// product rounded to the sample's type.
bool float_sample_ok(const uint8_t* in, const uint8_t* out, unsigned width, double factor) {
    if (width == 4) {
        float x, got;
        std::memcpy(&x, in, 4);
        std::memcpy(&got, out, 4);
        if (!std::isfinite(x)) return std::memcmp(in, out, 4) == 0;
        const float want = static_cast<float>(static_cast<double>(x) * factor);
        return std::memcmp(&want, &got, 4) == 0 || (std::isnan(want) && std::isnan(got));
    }
    double x, got;
    std::memcpy(&x, in, 8);
    std::memcpy(&got, out, 8);
    if (!std::isfinite(x)) return std::memcmp(in, out, 8) == 0;
    const double want = x * factor;
    return std::memcmp(&want, &got, 8) == 0 || (std::isnan(want) && std::isnan(got));
}

void check_samples(const uint8_t* in, const uint8_t* out, size_t bytes, unsigned width, double factor,
                   vd::wav::Encoding encoding) {
    for (size_t i = 0; i + width <= bytes; i += width) {
        if (encoding == vd::wav::Encoding::ieee_float) {
            require(float_sample_ok(in + i, out + i, width, factor), "float sample differs from the rule");
            continue;
        }
        const uint64_t u = get_le(in + i, width), v = get_le(out + i, width);
        const unsigned shift = 64 - 8 * width;
        int32_t s, got;
        if (width == 1) {
            s = static_cast<int32_t>(u) - 128;
            got = static_cast<int32_t>(v) - 128;
        } else {
            s = static_cast<int32_t>(static_cast<int64_t>(u << shift) >> shift);
            got = static_cast<int32_t>(static_cast<int64_t>(v << shift) >> shift);
        }
        const int32_t limit = static_cast<int32_t>((int64_t{1} << (8 * width - 1)) - 1);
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
    const vd::wav::Encoding encoding = img.format.encoding;
    require(encoding == vd::wav::Encoding::pcm ? width >= 1 && width <= 4 : width == 4 || width == 8,
            "accepted a width that cannot be scaled");
    require(frame > 0 && img.frames_size % frame == 0, "partial frame kept");
    const size_t header = vd::wav::header_size(img);
    require(img.frames >= data + vd::wav::kHeaderSize && img.frames_size <= size - (img.frames - data),
            "frames outside the image");
    require(img.fmt_chunk == nullptr || (img.fmt_chunk > data && img.fmt_chunk + img.fmt_size <= img.frames),
            "fmt chunk outside the image");
    require(vd::wav::output_size(img) == header + img.frames_size, "output size");

    // One of the levels, picked by the input, then a factor taken from its
    // last bytes so NaN, infinities and huge or negative factors get tried.
    double factors[2] = {vd::wav::factor_of_level(static_cast<long>(size % (vd::wav::kLevelMax + 1))), 0.0};
    if (size >= 8) std::memcpy(&factors[1], data + size - 8, 8);

    std::vector<uint8_t> out(vd::wav::output_size(img));
    for (double factor : factors) {
        vd::wav::write_scaled(img, factor, out.data());
        check_samples(img.frames, out.data() + header, img.frames_size, width, factor, encoding);

        vd::wav::Image again{};
        require(vd::wav::parse(out.data(), out.size(), again, why), "own output refused");
        require(again.format.channels == img.format.channels && again.format.frame_rate == img.format.frame_rate &&
                    again.format.sample_width == img.format.sample_width && again.format.encoding == encoding &&
                    again.frames_size == img.frames_size && again.frames == out.data() + header &&
                    again.fmt_size == img.fmt_size && again.fact == img.fact &&
                    (img.fmt_chunk == nullptr || std::memcmp(again.fmt_chunk, img.fmt_chunk, img.fmt_size) == 0),
                "own output reads back differently");
        require(get32(out.data() + 4) == header - 8 + img.frames_size, "RIFF size");
        require(!img.fact || get32(out.data() + header - 12) == img.frames_size / frame, "fact frame count");

        // Every code path, in place on a misaligned copy, must agree.
        using vd::wav::detail::Path;
        for (Path path : {Path::scalar, Path::sse2, Path::avx2}) {
            if (!vd::wav::detail::path_available(path) || img.frames_size == 0) continue;
            std::vector<uint8_t> copy(img.frames_size + 1);
            std::memcpy(copy.data() + 1, img.frames, img.frames_size);
            vd::wav::detail::scale_samples_on(path, copy.data() + 1, copy.data() + 1, img.frames_size, width, factor,
                                              encoding);
            require(std::memcmp(copy.data() + 1, out.data() + header, img.frames_size) == 0,
                    "code paths disagree");
        }
    }

    // The frames repeated past the size the helper thread takes part in, with
    // a length the input picks: the helper's chunks must join up seamlessly.
    if (img.frames_size > 0) {
        const size_t frames = (40 * 1024 + (size % 13) * 4099) / frame + 1;
        std::vector<uint8_t> big(frames * frame), alone(big.size()), shared(big.size());
        for (size_t i = 0; i < big.size(); ++i) big[i] = img.frames[i % img.frames_size];
        vd::wav::scale_samples(big.data(), alone.data(), big.size(), width, factors[0], encoding);
        vd::wav::scale_samples_shared(big.data(), shared.data(), big.size(), width, factors[0], encoding);
        require(alone == shared, "the helper thread's bytes differ");
    }
    return 0;
}
