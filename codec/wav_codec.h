// Reads PCM and IEEE float WAV images and writes them back with every sample
// scaled by one factor. Plain C++, no interpreter: the binding calls it with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vd::wav {

enum class Encoding : uint8_t { pcm, ieee_float };

struct Format {
    uint16_t channels;
    uint32_t frame_rate;
    // Bytes per sample once parse() accepted it: 1 to 4 for PCM (the
    // container's width), 4 or 8 for IEEE float.
    uint16_t sample_width;
    Encoding encoding = Encoding::pcm;
};

// The samples the scaler scales: 1 to 4 bytes of integer PCM, 4 or 8 of IEEE float.
constexpr bool scalable(unsigned width, Encoding encoding) noexcept {
    return encoding == Encoding::pcm ? width >= 1 && width <= 4 : width == 4 || width == 8;
}

struct Image {
    Format format;
    const uint8_t* frames;  // points into the parsed buffer, which must outlive the Image
    size_t frames_size;     // bytes of whole frames present
    // The body of the fmt chunk as read, for a format tag other than PCM (1):
    // such a header is written back byte for byte. Null for plain PCM, whose
    // header is written in the canonical 44-byte form.
    const uint8_t* fmt_chunk = nullptr;
    uint32_t fmt_size = 0;
    // Whether such an image had a fact chunk before its frames: the output then
    // has one too, giving its frame count.
    bool fact = false;
};

// The sounds level runs from kLevelMin to kLevelMax, and a sound at level L is
// its original with every sample scaled by L / kLevelMax: at kLevelMax, the
// original's own loudness.
constexpr long kLevelMin = 0;
constexpr long kLevelMax = 10;
constexpr double factor_of_level(long level) noexcept { return static_cast<double>(level) / kLevelMax; }

// The canonical header of plain PCM.
constexpr size_t kHeaderSize = 44;

// Accepts a RIFF/WAVE image of integer PCM (format tag 1) or IEEE float (tag
// 3), or of either in WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE). On success fills `out` and returns true; on
// failure leaves `out` alone, sets `why` to a one-line reason and returns false.
// Nothing is allocated from a size the image declares, so any bytes are safe.
bool parse(const uint8_t* data, size_t size, Image& out, std::string& why);

// The bytes in front of the frames in what write_scaled makes of `in`:
// kHeaderSize for plain PCM, else the RIFF and data headers around the fmt
// chunk as read and, if the input had one, a fact chunk.
size_t header_size(const Image& in) noexcept;

// header_size(in) + in.frames_size; never wraps for an Image that parse() filled.
size_t output_size(const Image& in) noexcept;

// Writes the header of the image write_scaled makes from `in`.
void write_header(const Image& in, uint8_t* out) noexcept;

// Writes the header and the frames scaled by `factor` into
// out[0..output_size(in)). Neither allocates nor throws.
void write_scaled(const Image& in, double factor, uint8_t* out) noexcept;

// Scales `bytes` bytes of `width`-byte samples from in to out: PCM of 1 to 4
// bytes, IEEE float of 4 or 8. in == out is fine; other overlaps are not. A
// trailing partial sample, and all bytes of any other width, are copied unchanged.
//
// PCM, per sample: product = sample * factor as one double multiply, clamped
// to +-(2^(8*width-1) - 1), truncated toward zero; NaN gives 0. 8-bit samples
// are unsigned around 128 and are scaled as (byte - 128); wider ones are signed
// little-endian.
//
// IEEE float, per sample: the sample times factor as one double multiply,
// rounded to the sample's type (to nearest, ties to even), without clamping.
// NaN and infinite samples are kept bit for bit.
void scale_samples(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                   Encoding encoding = Encoding::pcm) noexcept;

namespace detail {

// Lets the tests hold every code path to the scalar rule, whatever the CPU
// would pick on its own.
enum class Path { scalar, sse2, avx2 };
bool path_available(Path path) noexcept;
// As scale_samples, on `path`; an unavailable path falls back to scalar.
void scale_samples_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                      Encoding encoding = Encoding::pcm) noexcept;

}  // namespace detail
}  // namespace vd::wav
