// Reads PCM WAV images and writes them back with every sample scaled by one
// factor. Plain C++, no interpreter: the binding calls it with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vd::wav {

struct Format {
    uint16_t channels;
    uint32_t frame_rate;
    uint16_t sample_width;  // bytes per sample: 1, 2 or 4 once parse() accepted it
};

struct Image {
    Format format;
    const uint8_t* frames;  // points into the parsed buffer, which must outlive the Image
    size_t frames_size;     // bytes of whole frames present
};

constexpr size_t kHeaderSize = 44;

// Accepts a RIFF/WAVE PCM image. On success fills `out` and returns true; on
// failure leaves `out` alone, sets `why` to a one-line reason and returns false.
// Nothing is allocated from a size the image declares, so any bytes are safe.
bool parse(const uint8_t* data, size_t size, Image& out, std::string& why);

// kHeaderSize + in.frames_size; never wraps for an Image that parse() filled.
size_t output_size(const Image& in) noexcept;

// Writes the canonical 44-byte header of the image write_scaled makes from `in`.
void write_header(const Image& in, uint8_t* out) noexcept;

// Writes the canonical 44-byte header and the frames scaled by `factor` into
// out[0..output_size(in)). Neither allocates nor throws.
void write_scaled(const Image& in, double factor, uint8_t* out) noexcept;

// Scales `bytes` bytes of `width`-byte samples (1, 2 or 4) from in to out.
// in == out is fine; other overlaps are not. A trailing partial sample, and all
// bytes of any other width, are copied unchanged.
//
// Per sample: product = sample * factor as one double multiply, clamped to
// +-(2^(8*width-1) - 1), truncated toward zero; NaN gives 0. 8-bit samples are
// unsigned around 128 and are scaled as (byte - 128).
void scale_samples(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor) noexcept;

namespace detail {

// Lets the tests hold every code path to the scalar rule, whatever the CPU
// would pick on its own.
enum class Path { scalar, sse2, avx2 };
bool path_available(Path path) noexcept;
// As scale_samples, on `path`; an unavailable path falls back to scalar.
void scale_samples_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width,
                      double factor) noexcept;

}  // namespace detail
}  // namespace vd::wav
