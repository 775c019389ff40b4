// The WAV reader and the sample scaler behind the sounds level: a tolerant walk
// over untrusted chunk sizes, and one scaling rule with a scalar and vector form.
#include "codec/wav_codec.h"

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
constexpr uint32_t kIeeeFloat = 3;
constexpr uint32_t kExtensible = 0xFFFE;
// An extensible fmt chunk: the 16 bytes of every format, the extension's size
// (at least 22), valid bits, channel mask, then the subformat's GUID.
constexpr uint32_t kExtensibleMinSize = 40;
constexpr uint32_t kExtensionMinSize = 22;
constexpr size_t kSubformatAt = 24;
// Every subformat GUID of the kind ends alike; its first two bytes are the
// plain format tag it stands for.
constexpr uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// What a fmt chunk says, before the checks every format shares.
struct FmtFields {
    uint32_t tag;  // the plain tag: the subformat's for an extensible chunk
    Encoding encoding;
    uint32_t width;
};

bool read_encoding(const uint8_t* p, uint32_t size, FmtFields& f, std::string& why) {
    uint32_t tag = get16(p);
    const uint32_t bits = get16(p + 14);
    const bool extensible = tag == kExtensible;
    if (extensible) {
        if (size < kExtensibleMinSize || get16(p + 16) < kExtensionMinSize) {
            why = "extensible fmt chunk of " + std::to_string(size) + " bytes has no subformat";
            return false;
        }
        tag = get16(p + kSubformatAt);
        if (std::memcmp(p + kSubformatAt + 2, kSubformatTail, sizeof kSubformatTail) != 0 ||
            (tag != kPcm && tag != kIeeeFloat)) {
            why = "extensible subformat is neither PCM nor IEEE float";
            return false;
        }
    }
    if (bits == 0) {
        why = "bits per sample is 0";
        return false;
    }
    // Plain PCM rounds odd bit counts up to whole bytes; an extensible chunk
    // gives the container itself, and float has exactly two sizes.
    const uint32_t width = (bits + 7) / 8;
    if (tag == kPcm && (width > 4 || (extensible && bits % 8 != 0))) {
        why = "sample width of " + std::to_string(extensible ? bits : width) +
              (extensible ? " bits" : " bytes") + " cannot be scaled";
        return false;
    }
    if (tag == kIeeeFloat && bits != 32 && bits != 64) {
        why = "IEEE float of " + std::to_string(bits) + " bits cannot be scaled";
        return false;
    }
    if (tag != kPcm && tag != kIeeeFloat) {
        why = "format tag " + std::to_string(tag) + " is neither PCM (1), IEEE float (3) nor extensible (65534)";
        return false;
    }
    f.tag = extensible ? kExtensible : tag;
    f.encoding = tag == kPcm ? Encoding::pcm : Encoding::ieee_float;
    f.width = width;
    return true;
}

bool read_fmt(const uint8_t* p, uint32_t size, Format& fmt, bool& canonical, std::string& why) {
    FmtFields f{};
    if (!read_encoding(p, size, f, why)) return false;
    const uint32_t channels = get16(p + 2);
    const uint32_t rate = get32(p + 4);
    if (channels == 0) {
        why = "channel count is 0";
        return false;
    }
    if (rate == 0) {
        why = "frame rate is 0";
        return false;
    }
    const uint64_t frame = static_cast<uint64_t>(channels) * f.width;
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
    fmt.sample_width = static_cast<uint16_t>(f.width);
    fmt.encoding = f.encoding;
    canonical = f.tag == kPcm;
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

int32_t as_signed24(uint32_t u) { return static_cast<int32_t>(u) - static_cast<int32_t>(u & 0x800000u) * 2; }

int32_t as_signed32(uint32_t u) {
    return static_cast<int32_t>(static_cast<int64_t>(u) - (static_cast<int64_t>(u & 0x80000000u) << 1));
}

uint32_t get24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

void put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

void scale_pcm_scalar(const uint8_t* in, uint8_t* out, size_t samples, unsigned width, double factor) {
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
    case 3:
        for (size_t i = 0; i < samples; ++i, in += 3, out += 3) {
            put24(out, static_cast<uint32_t>(scale_one(as_signed24(get24(in)), factor, 8388607.0)));
        }
        break;
    case 4:
        for (size_t i = 0; i < samples; ++i, in += 4, out += 4) {
            put32(out, static_cast<uint32_t>(scale_one(as_signed32(get32(in)), factor, 2147483647.0)));
        }
        break;
    }
}

// An all-ones exponent marks NaN and the infinities, which are kept as they are:
// widening a signalling NaN would quiet it, and a payload is the file's own.
constexpr uint32_t kExponent32 = 0x7F800000u;
constexpr uint64_t kExponent64 = 0x7FF0000000000000u;

void scale_float_scalar(const uint8_t* in, uint8_t* out, size_t samples, unsigned width, double factor) {
    if (width == 4) {
        for (size_t i = 0; i < samples; ++i, in += 4, out += 4) {
            uint32_t u = get32(in);
            if ((u & kExponent32) != kExponent32) {
                float x;
                std::memcpy(&x, &u, 4);
                const float y = static_cast<float>(static_cast<double>(x) * factor);
                std::memcpy(&u, &y, 4);
            }
            put32(out, u);
        }
    } else {
        for (size_t i = 0; i < samples; ++i, in += 8, out += 8) {
            uint64_t u = get64(in);
            if ((u & kExponent64) != kExponent64) {
                double x;
                std::memcpy(&x, &u, 8);
                const double y = x * factor;
                std::memcpy(&u, &y, 8);
            }
            put64(out, u);
        }
    }
}

void scale_scalar(const uint8_t* in, uint8_t* out, size_t samples, unsigned width, double factor,
                  Encoding encoding) {
    if (encoding == Encoding::pcm) {
        scale_pcm_scalar(in, out, samples, width, factor);
    } else {
        scale_float_scalar(in, out, samples, width, factor);
    }
}

// 8-bit sounds have only 256 sample values: a table built with the rule itself
// is exact by construction. Each thread keeps the last one it built, since the
// helper thread scales an image in many chunks at one factor.
struct ByteTable {
    uint64_t factor_bits;
    bool built;
    // The result of every sample is minus that of its opposite (an IEEE product
    // changes only its sign with its operand's); the vector lookup relies on it.
    bool symmetric;
    uint8_t lowest;  // the signed result for -128
    uint8_t table[256];
    // The signed results for the samples 0 to 127 as 8 rows of 16, each row
    // XORed with the one before it: XORing the rows up to a sample's own, each
    // looked up at the sample's low 4 bits, gives that sample's result.
    uint8_t rows[8][16];
};

const ByteTable& byte_table(double factor) {
    thread_local ByteTable cache{};
    uint64_t bits;
    std::memcpy(&bits, &factor, sizeof bits);
    if (cache.built && cache.factor_bits == bits) return cache;
    for (unsigned b = 0; b < 256; ++b) cache.table[b] = static_cast<uint8_t>(b);
    scale_pcm_scalar(cache.table, cache.table, 256, 1, factor);
    cache.symmetric = true;
    for (unsigned s = 1; s < 128; ++s) {
        cache.symmetric = cache.symmetric && cache.table[128 + s] + cache.table[128 - s] == 256;
    }
    cache.lowest = static_cast<uint8_t>(cache.table[0] ^ 0x80);
    for (unsigned s = 0; s < 128; ++s) {
        const unsigned before = s >= 16 ? cache.table[128 + s - 16] ^ 0x80u : 0u;
        cache.rows[s / 16][s % 16] = static_cast<uint8_t>((cache.table[128 + s] ^ 0x80u) ^ before);
    }
    cache.factor_bits = bits;
    cache.built = true;
    return cache;
}

void look_up_bytes(const uint8_t* in, uint8_t* out, size_t bytes, const uint8_t* table) {
    for (size_t i = 0; i < bytes; ++i) out[i] = table[in[i]];
}

// ---- Vector forms ---------------------------------------------------------
//
// Each lane does what scale_one does: an exact int32 -> double conversion, the
// same single IEEE multiply, then clamping and truncation arranged so that the
// lane provably ends on the scalar result. Each form states the factors it is
// exact for; the caller hands anything else (NaN, infinities, factors no
// level produces) to the scalar rule. Each returns the bytes it did, a
// multiple of 16 (of 24 for 24-bit samples); the scalar rule finishes the tail.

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
// An 8-bit sample, stored as sample + 128, is placed under the same exponent.
constexpr double kBias8 = 4503599627370496.0 + 128.0;

inline __m128i truncated_products16_sse2(__m128i biased32, __m128d f, __m128d bias = _mm_set1_pd(kBias16)) {
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent52));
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

// The 16-bit form over bytes. The saturating packs keep every truncated
// product's side, and +-127 is clamped on 16-bit lanes, since SSE2 has no
// byte-wise max.
size_t scale8_sse2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    if (!(std::fabs(factor) < kMaxFactor16)) return 0;
    const __m128d f = _mm_set1_pd(factor), bias = _mm_set1_pd(kBias8);
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(127), floor = _mm_set1_epi16(-127);
    const __m128i flip = _mm_set1_epi8(-128);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
        __m128i a = _mm_packs_epi32(truncated_products16_sse2(_mm_unpacklo_epi16(lo, zero), f, bias),
                                    truncated_products16_sse2(_mm_unpackhi_epi16(lo, zero), f, bias));
        __m128i b = _mm_packs_epi32(truncated_products16_sse2(_mm_unpacklo_epi16(hi, zero), f, bias),
                                    truncated_products16_sse2(_mm_unpackhi_epi16(hi, zero), f, bias));
        a = _mm_max_epi16(_mm_min_epi16(a, top), floor);
        b = _mm_max_epi16(_mm_min_epi16(b, top), floor);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_packs_epi16(a, b), flip));
    }
    return i;
}

// Float lanes: widening to double is exact, then one multiply and one rounding
// to float, as in the scalar rule; lanes holding NaN or an infinity take the
// input back.
size_t scale_f32_sse2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    const __m128d f = _mm_set1_pd(factor);
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent32));
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128 v = _mm_castsi128_ps(x);
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(v), f));
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), f));
        const __m128i r = _mm_castps_si128(_mm_movelh_ps(lo, hi));
        const __m128i keep = _mm_cmpeq_epi32(_mm_and_si128(x, exponent), exponent);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, r)));
    }
    return i;
}

size_t scale_f64_sse2(const uint8_t* in, uint8_t* out, size_t bytes, double factor) {
    const __m128d f = _mm_set1_pd(factor);
    // The exponent lies in the high half of each lane; SSE2 compares 32 bits.
    const __m128i exponent = _mm_set_epi32(static_cast<int>(kExponent64 >> 32), 0, static_cast<int>(kExponent64 >> 32), 0);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i r = _mm_castpd_si128(_mm_mul_pd(_mm_castsi128_pd(x), f));
        const __m128i keep =
            _mm_shuffle_epi32(_mm_cmpeq_epi32(_mm_and_si128(x, exponent), exponent), _MM_SHUFFLE(3, 3, 1, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, r)));
    }
    return i;
}

size_t scale_vector_sse2(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                         Encoding encoding) {
    if (encoding == Encoding::ieee_float) {
        return width == 4 ? scale_f32_sse2(in, out, bytes, factor) : scale_f64_sse2(in, out, bytes, factor);
    }
    switch (width) {
    case 1:
        return scale8_sse2(in, out, bytes, factor);
    case 2:
        return scale16_sse2(in, out, bytes, factor);
    case 4:
        return scale32_sse2(in, out, bytes, factor);
    }
    return 0;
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

// 24-bit samples, 8 at a time: each group of three bytes is shuffled into the
// top of a 32-bit lane and shifted back down with its sign, scaled as the
// 32-bit form does, and the low three bytes of each lane shuffled back
// together. The stores cover exactly the 24 bytes done, so that in place the
// next round still reads its own input; the second load reaches 4 bytes past
// them, hence the 32 bytes asked of each round.
__attribute__((target("avx2"))) size_t scale24_avx2(const uint8_t* in, uint8_t* out, size_t bytes,
                                                    double factor) {
    if (!std::isfinite(factor)) return 0;
    const __m256d f = _mm256_set1_pd(factor);
    const __m256d hi = _mm256_set1_pd(8388607.0), lo = _mm256_set1_pd(-8388607.0);
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 32 <= bytes; i += 24) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m128i sa = _mm_srai_epi32(_mm_shuffle_epi8(a, spread), 8);
        const __m128i sb = _mm_srai_epi32(_mm_shuffle_epi8(b, spread), 8);
        const __m256d pa = _mm256_mul_pd(_mm256_cvtepi32_pd(sa), f);
        const __m256d pb = _mm256_mul_pd(_mm256_cvtepi32_pd(sb), f);
        const __m128i ra = _mm_shuffle_epi8(_mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(pa, hi), lo)), gather);
        const __m128i rb = _mm_shuffle_epi8(_mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(pb, hi), lo)), gather);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(ra, _mm_slli_si128(rb, 12)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + 16), _mm_srli_si128(rb, 4));
    }
    return i;
}

// 8-bit samples through the table, 32 at a time: the magnitude of each sample
// indexes the 8 rows (a row gives 0 where the index, less 16 per row, has gone
// negative), the sample's own sign is put back, and -128, whose magnitude no
// row holds, takes its entry from the table.
//
// 256-bit values must never be spilled to the stack, which Windows x64 does
// not align to 32 bytes: the rows are loaded afresh in each round (a load is
// cheap beside a shuffle), and the index steps down by 16 behind a barrier, so
// that the compiler cannot fold the steps into seven constants of its own.
__attribute__((target("avx2"), always_inline)) inline __m256i look_up_row_avx2(const uint8_t* row, __m256i index) {
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                               index);
}

__attribute__((target("avx2"), always_inline)) inline __m256i step_down_avx2(__m256i index, __m256i step) {
    index = _mm256_sub_epi8(index, step);
    __asm__("" : "+x"(index));
    return index;
}

__attribute__((target("avx2"))) size_t scale8_avx2(const uint8_t* in, uint8_t* out, size_t bytes,
                                                   const ByteTable& t) {
    const __m256i flip = _mm256_set1_epi8(-128), step = _mm256_set1_epi8(16);
    const __m256i lowest = _mm256_set1_epi8(static_cast<char>(t.lowest));
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i s = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), flip);
        __m256i index = _mm256_abs_epi8(s);
        __m256i r = look_up_row_avx2(t.rows[0], index);
#pragma GCC unroll 7
        for (int row = 1; row < 8; ++row) {
            index = step_down_avx2(index, step);
            r = _mm256_xor_si256(r, look_up_row_avx2(t.rows[row], index));
        }
        r = _mm256_blendv_epi8(_mm256_sign_epi8(r, s), lowest, _mm256_cmpeq_epi8(s, flip));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(r, flip));
    }
    return i;
}

__attribute__((target("avx2"))) size_t scale_f32_avx2(const uint8_t* in, uint8_t* out, size_t bytes,
                                                      double factor) {
    const __m256d f = _mm256_set1_pd(factor);
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent32));
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i r = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_castsi128_ps(x)), f)));
        const __m128i keep = _mm_cmpeq_epi32(_mm_and_si128(x, exponent), exponent);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_blendv_epi8(r, x, keep));
    }
    return i;
}

__attribute__((target("avx2"))) size_t scale_f64_avx2(const uint8_t* in, uint8_t* out, size_t bytes,
                                                      double factor) {
    const __m256d f = _mm256_set1_pd(factor);
    const __m256i exponent = _mm256_set1_epi64x(static_cast<long long>(kExponent64));
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i r = _mm256_castpd_si256(_mm256_mul_pd(_mm256_castsi256_pd(x), f));
        const __m256i keep = _mm256_cmpeq_epi64(_mm256_and_si256(x, exponent), exponent);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(r, x, keep));
    }
    return i;
}

// Kept apart from the kernels so that no 256-bit value lives across a call.
size_t scale_vector_avx2(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                         Encoding encoding) {
    if (encoding == Encoding::ieee_float) {
        return width == 4 ? scale_f32_avx2(in, out, bytes, factor) : scale_f64_avx2(in, out, bytes, factor);
    }
    switch (width) {
    case 1: {
        const ByteTable& t = byte_table(factor);
        return t.symmetric ? scale8_avx2(in, out, bytes, t) : 0;
    }
    case 2:
        return scale16_avx2(in, out, bytes, factor);
    case 3:
        return scale24_avx2(in, out, bytes, factor);
    case 4:
        return scale32_avx2(in, out, bytes, factor);
    }
    return 0;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

#endif  // VD_WAV_AVX2

using detail::Path;

// Below this many bytes an 8-bit image is scaled sample by sample: building
// the table would cost more than it saves.
constexpr size_t kByteTableFrom = 1024;

void scale_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
              Encoding encoding) {
    (void)path;  // unused where no vector form is built
    if (bytes == 0) return;
    if (!scalable(width, encoding)) {
        if (in != out) std::memmove(out, in, bytes);
        return;
    }
    const size_t whole = bytes - bytes % width;
    if (whole != bytes && in != out) std::memmove(out + whole, in + whole, bytes - whole);
    size_t done = 0;
#if defined(VD_WAV_AVX2)
    if (path == Path::avx2) done = scale_vector_avx2(in, out, whole, width, factor, encoding);
#endif
#if defined(VD_WAV_SSE2)
    if (path == Path::sse2) done = scale_vector_sse2(in, out, whole, width, factor, encoding);
#endif
    if (encoding == Encoding::pcm && width == 1 && whole - done >= kByteTableFrom) {
        look_up_bytes(in + done, out + done, whole - done, byte_table(factor).table);
        return;
    }
    scale_scalar(in + done, out + done, (whole - done) / width, width, factor, encoding);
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

// RIFF and WAVE, the fmt chunk as read with its pad byte, a fact chunk, and
// the data chunk's header.
uint64_t verbatim_header_size(uint32_t fmt_size, bool fact) {
    return 12 + 8 + static_cast<uint64_t>(fmt_size) + (fmt_size & 1u) + (fact ? 12 : 0) + 8;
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
    bool canonical = true;
    bool fact = false;
    const uint8_t* fmt_chunk = nullptr;
    uint32_t fmt_size = 0;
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
            // The rewritten RIFF size counts everything after its own field
            // and must fit its 32 bits.
            const uint64_t header = canonical ? kHeaderSize : verbatim_header_size(fmt_size, fact);
            if (static_cast<uint64_t>(present) + (header - 8) > 0xFFFFFFFFu) {
                why = "data of " + std::to_string(present) + " bytes is too long for a WAV header";
                return false;
            }
            out.format = fmt;
            out.frames = data + pos;
            out.frames_size = present;
            out.fmt_chunk = canonical ? nullptr : fmt_chunk;
            out.fmt_size = canonical ? 0 : fmt_size;
            out.fact = !canonical && fact;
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
            if (!read_fmt(chunk + 8, declared, fmt, canonical, why)) return false;
            have_fmt = true;
            fmt_chunk = chunk + 8;
            fmt_size = declared;
        } else if (declared > left) {
            why = "no data chunk: chunk \"" + printable_tag(chunk) + "\" declares " + std::to_string(declared) +
                  " bytes but only " + std::to_string(left) + " remain";
            return false;
        } else if (tag_is(chunk, "fact") && declared >= 4) {
            fact = true;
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

size_t header_size(const Image& in) noexcept {
    return in.fmt_chunk ? static_cast<size_t>(verbatim_header_size(in.fmt_size, in.fact)) : kHeaderSize;
}

size_t output_size(const Image& in) noexcept { return header_size(in) + in.frames_size; }

void write_header(const Image& in, uint8_t* out) noexcept {
    const Format& f = in.format;
    const uint32_t data_size = static_cast<uint32_t>(in.frames_size);
    const size_t header = header_size(in);
    put_tag(out, "RIFF");
    put32(out + 4, static_cast<uint32_t>(header - 8) + data_size);
    put_tag(out + 8, "WAVE");
    put_tag(out + 12, "fmt ");
    if (in.fmt_chunk) {
        put32(out + 16, in.fmt_size);
        std::memcpy(out + 20, in.fmt_chunk, in.fmt_size);
        if (in.fmt_size & 1u) out[20 + in.fmt_size] = 0;
        if (in.fact) {
            uint8_t* fact = out + header - 20;
            put_tag(fact, "fact");
            put32(fact + 4, 4);
            put32(fact + 8, static_cast<uint32_t>(in.frames_size / (static_cast<size_t>(f.channels) * f.sample_width)));
        }
    } else {
        const uint32_t frame = static_cast<uint32_t>(f.channels) * f.sample_width;
        put32(out + 16, kFmtMinSize);
        put16(out + 20, kPcm);
        put16(out + 22, f.channels);
        put32(out + 24, f.frame_rate);
        put32(out + 28, f.frame_rate * frame);
        put16(out + 32, frame);
        put16(out + 34, static_cast<uint32_t>(f.sample_width) * 8);
    }
    put_tag(out + header - 8, "data");
    put32(out + header - 4, data_size);
}

void write_scaled(const Image& in, double factor, uint8_t* out) noexcept {
    write_header(in, out);
    scale_samples(in.frames, out + header_size(in), in.frames_size, in.format.sample_width, factor,
                  in.format.encoding);
}

void scale_samples(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                   Encoding encoding) noexcept {
    scale_on(best_path(), in, out, bytes, width, factor, encoding);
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

void scale_samples_on(Path path, const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                      Encoding encoding) noexcept {
    scale_on(path_available(path) ? path : Path::scalar, in, out, bytes, width, factor, encoding);
}

}  // namespace detail
}  // namespace vd::wav
