// The WAV reader and the sample scaler behind the sounds level: a tolerant walk
// over untrusted chunk sizes, and one scaling rule with a scalar and vector form.
#include "app/sounds/wav_codec.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VD_WAV_SSE2 1
#endif
#if defined(VD_WAV_SSE2) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VD_WAV_AVX2 1
#endif

// Scaled sounds must come out the same on every build; x87 extended precision
// would round some products differently (10 * 0.7 truncates to 6 there).
#if defined(FLT_EVAL_METHOD) && (FLT_EVAL_METHOD < 0 || FLT_EVAL_METHOD > 1)
#error "double arithmetic must be evaluated in double precision: on i386 build with -msse2 -mfpmath=sse"
#endif

namespace vd::wav {
namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void put_tag(uint8_t* p, const char* tag) { std::memcpy(p, tag, 4); }

bool tag_is(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Chunk tags end up in messages; a hostile one must not bring control bytes.
std::string printable_tag(const uint8_t* p) {
    std::string s(4, '?');
    for (size_t i = 0; i < 4; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7f) s[i] = static_cast<char>(p[i]);
    }
    return s;
}

constexpr uint32_t kFmtMinSize = 16;
constexpr uint32_t kPcm = 1;
// The rewritten RIFF size is 36 + data length and must fit its 32 bits.
constexpr uint64_t kMaxDataSize = 0xFFFFFFFFu - (kHeaderSize - 8);

bool read_fmt(const uint8_t* p, Format& fmt, std::string& why) {
    const uint32_t tag = get16(p);
    const uint32_t channels = get16(p + 2);
    const uint32_t rate = get32(p + 4);
    const uint32_t bits = get16(p + 14);
    const uint32_t width = (bits + 7) / 8;
    if (tag != kPcm) {
        why = "format tag " + std::to_string(tag) + " is not PCM (1)";
        return false;
    }
    if (channels == 0) {
        why = "channel count is 0";
        return false;
    }
    if (bits == 0) {
        why = "bits per sample is 0";
        return false;
    }
    if (width != 1 && width != 2 && width != 4) {
        why = "sample width of " + std::to_string(width) + " bytes cannot be scaled";
        return false;
    }
    if (rate == 0) {
        why = "frame rate is 0";
        return false;
    }
    const uint64_t frame = static_cast<uint64_t>(channels) * width;
    if (frame > 0xFFFFu) {
        why = "frame of " + std::to_string(frame) + " bytes does not fit a WAV header";
        return false;
    }
    const uint64_t byte_rate = frame * rate;
    if (byte_rate > 0xFFFFFFFFu) {
        why = "byte rate of " + std::to_string(byte_rate) + " does not fit a WAV header";
        return false;
    }
    fmt.channels = static_cast<uint16_t>(channels);
    fmt.frame_rate = rate;
    fmt.sample_width = static_cast<uint16_t>(width);
    return true;
}

// ---- The scaling rule, one sample at a time -------------------------------

// Written as selects rather than branches so compilers emit min/max: the
// scalar rule is the whole path off x86 and must not crawl.
int32_t scale_one(int32_t sample, double factor, double limit) {
    double p = static_cast<double>(sample) * factor;
    p = p == p ? p : 0.0;  // NaN
    p = p < limit ? p : limit;
    p = p > -limit ? p : -limit;
    return static_cast<int32_t>(p);
}

int32_t as_signed16(uint32_t u) { return static_cast<int32_t>(u) - static_cast<int32_t>(u & 0x8000u) * 2; }

int32_t as_signed32(uint32_t u) {
    return static_cast<int32_t>(static_cast<int64_t>(u) - (static_cast<int64_t>(u & 0x80000000u) << 1));
}

void scale_scalar(const uint8_t* in, uint8_t* out, size_t samples, unsigned width, double factor) {
    switch (width) {
    case 1:
        for (size_t i = 0; i < samples; ++i) {
            out[i] = static_cast<uint8_t>(scale_one(static_cast<int32_t>(in[i]) - 128, factor, 127.0) + 128);
        }
        break;
    case 2:
        for (size_t i = 0; i < samples; ++i, in += 2, out += 2) {
            put16(out, static_cast<uint32_t>(scale_one(as_signed16(get16(in)), factor, 32767.0)));
        }
        break;
    case 4:
        for (size_t i = 0; i < samples; ++i, in += 4, out += 4) {
            put32(out, static_cast<uint32_t>(scale_one(as_signed32(get32(in)), factor, 2147483647.0)));
        }
        break;
    }
}

// 8-bit sounds have only 256 sample values: a table built with the rule itself
// is exact by construction and beats widening bytes to doubles.
void scale_bytes(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (bytes < 1024) {
        scale_scalar(in, out, bytes, 1, factor);
        return;
    }
    uint8_t table[256];
    for (unsigned b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
    scale_scalar(table, table, 256, 1, factor);
    for (size_t i = 0; i < bytes; ++i) out[i] = table[in[i]];
}

// ---- Vector forms ---------------------------------------------------------
//
// Each lane does what scale_one does: an exact int32 -> double conversion, the
// same single IEEE multiply, then clamping and truncation arranged so that the
// lane provably ends on the scalar result. Each form states the factors it is
// exact for; the caller hands anything else (NaN, infinities, factors no
// level produces) to the scalar rule. Each returns the bytes it did, always a
// multiple of 16; the scalar rule finishes the tail.

// |sample| <= 32768, so below this every product is under 2^31 in magnitude:
// the truncating conversion is then exact, and clamping the truncated integer
// to +-32767 gives what clamping the product would.
constexpr double kMaxFactor16 = 65536.0;

#if defined(VD_WAV_SSE2)

// Truncated products of four int32 samples, packed back into four int32.
inline __m128i truncated_products_sse2(__m128i s, __m128d f) {
    const __m128i a = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(s), f));
    const __m128i b = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(s, 0xEE)), f));
    return _mm_unpacklo_epi64(a, b);
}

// 16-bit samples reach double without a conversion instruction, which is the
// scarce resource in this loop: flipping the sign bit turns a sample into
// sample + 32768, and placing those 16 bits under the exponent of 2^52 gives
// the double 2^52 + 32768 + sample exactly; subtracting 2^52 + 32768 is exact
// too. Every bit of every register is meaningful, so no compiler can slip a
// stale register into a lane and chain the iterations together.
constexpr uint32_t kExponent52 = 0x43300000u;  // high half of the double 2^52
constexpr double kBias16 = 4503599627370496.0 + 32768.0;

inline __m128i truncated_products16_sse2(__m128i biased32, __m128d f) {
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent52));
    const __m128d bias = _mm_set1_pd(kBias16);
    const __m128d lo = _mm_sub_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(biased32, exponent)), bias);
    const __m128d hi = _mm_sub_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(biased32, exponent)), bias);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(lo, f)), _mm_cvttpd_epi32(_mm_mul_pd(hi, f)));
}

size_t scale16_sse2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (!(std::fabs(factor) < kMaxFactor16)) return 0;
    const __m128d f = _mm_set1_pd(factor);
    const __m128i sign = _mm_set1_epi16(-32768), zero = _mm_setzero_si128();
    const __m128i floor = _mm_set1_epi16(-32767);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), sign);
        const __m128i a = truncated_products16_sse2(_mm_unpacklo_epi16(x, zero), f);
        const __m128i b = truncated_products16_sse2(_mm_unpackhi_epi16(x, zero), f);
        // The saturating pack clamps at +32767, the max at -32767.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_max_epi16(_mm_packs_epi32(a, b), floor));
    }
    return i;
}

size_t scale32_sse2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (!std::isfinite(factor)) return 0;
    const __m128d f = _mm_set1_pd(factor);
    size_t i = 0;
    if (factor >= 0.0 && factor <= 1.0) {
        // Every product then lies in [-2^31, 2^31 - 1] and truncates exactly;
        // only -2^31 itself needs lifting to -(2^31 - 1).
        const __m128i most_negative = _mm_set1_epi32(INT32_MIN);
        for (; i + 16 <= bytes; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i r = truncated_products_sse2(x, f);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi32(r, _mm_cmpeq_epi32(r, most_negative)));
        }
        return i;
    }
    // Clamp the products themselves: a finite factor makes no NaN, and an
    // infinite product clamps like any other.
    const __m128d hi = _mm_set1_pd(2147483647.0), lo = _mm_set1_pd(-2147483647.0);
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128d a = _mm_mul_pd(_mm_cvtepi32_pd(x), f);
        __m128d b = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), f);
        a = _mm_max_pd(_mm_min_pd(a, hi), lo);
        b = _mm_max_pd(_mm_min_pd(b, hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b)));
    }
    return i;
}

#endif  // VD_WAV_SSE2

#if defined(VD_WAV_AVX2)

// As truncated_products16_sse2, four lanes at a time; the zero-extending load
// spreads the samples into 64-bit lanes in one step.
__attribute__((target("avx2"))) inline __m128i truncated_products16_avx2(const uint8_t* p, __m256d f) {
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(uint64_t{kExponent52} << 32 | 0x8000u));
    const __m256d bias = _mm256_set1_pd(kBias16);
    const __m256i lanes = _mm256_cvtepu16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m256d s = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_xor_si256(lanes, key)), bias);
    return _mm256_cvttpd_epi32(_mm256_mul_pd(s, f));
}

__attribute__((target("avx2"))) size_t scale16_avx2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (!(std::fabs(factor) < kMaxFactor16)) return 0;
    const __m256d f = _mm256_set1_pd(factor);
    const __m128i floor = _mm_set1_epi16(-32767);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i r =
            _mm_packs_epi32(truncated_products16_avx2(in + i, f), truncated_products16_avx2(in + i + 8, f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_max_epi16(r, floor));
    }
    return i;
}

__attribute__((target("avx2"))) size_t scale32_avx2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (!std::isfinite(factor)) return 0;
    const __m256d f = _mm256_set1_pd(factor);
    const __m256d hi = _mm256_set1_pd(2147483647.0), lo = _mm256_set1_pd(-2147483647.0);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m256d p = _mm256_mul_pd(_mm256_cvtepi32_pd(x), f);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(p, hi), lo)));
    }
    return i;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

#endif  // VD_WAV_AVX2

using detail::Path;

void scale_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor) {
    (void)path;  // unused where no vector form is built
    if (bytes == 0) return;
    if (width != 1 && width != 2 && width != 4) {
        if (in != out) std::memmove(out, in, bytes);
        return;
    }
    const size_t whole = bytes - bytes % width;
    if (whole != bytes && in != out) std::memmove(out + whole, in + whole, bytes - whole);
    if (width == 1) {
        scale_bytes(in, out, whole, factor);
        return;
    }
    size_t done = 0;
#if defined(VD_WAV_AVX2)
    if (path == Path::avx2) {
        done = width == 2 ? scale16_avx2(in, out, whole, factor) : scale32_avx2(in, out, whole, factor);
    }
#endif
#if defined(VD_WAV_SSE2)
    if (path == Path::sse2) {
        done = width == 2 ? scale16_sse2(in, out, whole, factor) : scale32_sse2(in, out, whole, factor);
    }
#endif
    scale_scalar(in + done, out + done, (whole - done) / width, width, factor);
}

Path best_path() {
#if defined(VD_WAV_AVX2)
    if (cpu_has_avx2()) return Path::avx2;
#endif
#if defined(VD_WAV_SSE2)
    return Path::sse2;
#else
    return Path::scalar;
#endif
}

}  // namespace

bool parse(const uint8_t* data, size_t size, Image& out, std::string& why) {
    if (!data || size < 12 || !tag_is(data, "RIFF") || !tag_is(data + 8, "WAVE")) {
        why = "not a RIFF/WAVE image";
        return false;
    }
    // `left` is what remains after `pos`; every declared size is held against
    // it before anything is added, so no sum can wrap even with a 32-bit size_t.
    size_t pos = 12;
    size_t left = size - pos;
    Format fmt{};
    bool have_fmt = false;
    while (left >= 8) {
        const uint8_t* chunk = data + pos;
        const uint32_t declared = get32(chunk + 4);
        pos += 8;
        left -= 8;
        if (tag_is(chunk, "data")) {
            if (!have_fmt) {
                why = "no fmt chunk before the data chunk";
                return false;
            }
            const size_t frame = static_cast<size_t>(fmt.channels) * fmt.sample_width;
            size_t present = declared < left ? static_cast<size_t>(declared) : left;
            present -= present % frame;
            if (present > kMaxDataSize) {
                why = "data of " + std::to_string(present) + " bytes is too long for a WAV header";
                return false;
            }
            out.format = fmt;
            out.frames = data + pos;
            out.frames_size = present;
            return true;
        }
        // Only the first fmt chunk counts: a later one is skipped like any
        // other chunk, so a stray copy cannot refuse a sound whose format is
        // already known.
        if (!have_fmt && tag_is(chunk, "fmt ")) {
            if (declared > left) {
                why = "fmt chunk declares " + std::to_string(declared) + " bytes but only " + std::to_string(left) +
                      " remain";
                return false;
            }
            if (declared < kFmtMinSize) {
                why = "fmt chunk of " + std::to_string(declared) + " bytes is shorter than 16";
                return false;
            }
            if (!read_fmt(chunk + 8, fmt, why)) return false;
            have_fmt = true;
        } else if (declared > left) {
            why = "no data chunk: chunk \"" + printable_tag(chunk) + "\" declares " + std::to_string(declared) +
                  " bytes but only " + std::to_string(left) + " remain";
            return false;
        }
        pos += declared;
        left -= declared;
        // Odd chunks carry a pad byte; one missing at the very end is harmless.
        if ((declared & 1u) && left > 0) {
            ++pos;
            --left;
        }
    }
    why = have_fmt ? "no data chunk" : "no fmt chunk";
    return false;
}

size_t output_size(const Image& in) noexcept { return kHeaderSize + in.frames_size; }

void write_header(const Image& in, uint8_t* out) noexcept {
    const Format& f = in.format;
    const uint32_t frame = static_cast<uint32_t>(f.channels) * f.sample_width;
    const uint32_t data_size = static_cast<uint32_t>(in.frames_size);
    put_tag(out, "RIFF");
    put32(out + 4, static_cast<uint32_t>(kHeaderSize - 8) + data_size);
    put_tag(out + 8, "WAVE");
    put_tag(out + 12, "fmt ");
    put32(out + 16, kFmtMinSize);
    put16(out + 20, kPcm);
    put16(out + 22, f.channels);
    put32(out + 24, f.frame_rate);
    put32(out + 28, f.frame_rate * frame);
    put16(out + 32, frame);
    put16(out + 34, static_cast<uint32_t>(f.sample_width) * 8);
    put_tag(out + 36, "data");
    put32(out + 40, data_size);
}

void write_scaled(const Image& in, double factor, uint8_t* out) noexcept {
    write_header(in, out);
    scale_samples(in.frames, out + kHeaderSize, in.frames_size, in.format.sample_width, factor);
}

void scale_samples(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor) noexcept {
    scale_on(best_path(), in, out, bytes, width, factor);
}

namespace detail {

bool path_available(Path path) noexcept {
    switch (path) {
    case Path::scalar:
        return true;
    case Path::sse2:
#if defined(VD_WAV_SSE2)
        return true;
#else
        return false;
#endif
    case Path::avx2:
#if defined(VD_WAV_AVX2)
        return cpu_has_avx2();
#else
        return false;
#endif
    }
    return false;
}

void scale_samples_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width,
                      double factor) noexcept {
    scale_on(path_available(path) ? path : Path::scalar, in, out, bytes, width, factor);
}

}  // namespace detail
}  // namespace vd::wav
