// Tests of the WAV reader and scaler: the exact scaling rule on every code path,
// the images it must accept and refuse, and the header it writes back.
#include "codec/wav_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace {

using vd::wav::Encoding;
using vd::wav::Image;
using vd::wav::detail::Path;
using Bytes = std::vector<uint8_t>;

// No level gives these two as a factor. They check that the scaler still has a defined result when
// the product is not a finite number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Building images --------------------------------------------------------

void add16(Bytes& b, uint32_t v) {
    // Low byte first, as WAV stores its fields. Bits above the sixteenth are dropped without
    // complaint, so a frame size of 65536 is stored as 0 and samples can be passed as two's
    // complement.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Splitting into two little-endian halves gives a little-endian whole: 48000 is 0x0000BB80 and is
// stored as 80 BB 00 00.
void add32(Bytes& b, uint32_t v) {
    add16(b, v & 0xFFFF);
    add16(b, v >> 16);
}

// `tag` must have at least four characters. Exactly four are copied, so a literal's terminating
// zero stays out of the image.
void add_tag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A chunk whose size field says `declared`, padded when the body is odd.
Bytes chunk(const char* tag, const Bytes& body, uint32_t declared) {
    Bytes b;
    add_tag(b, tag);
    // The declared size is written unchecked, which is how the tests build chunks that claim more
    // or less than they hold.
    add32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
    // The pad follows the real body size, not the declared one, and is counted in neither. A
    // 7-byte body with an honest size takes 8 + 7 + 1 = 16 bytes.
    if (body.size() % 2) b.push_back(0);
    return b;
}

Bytes chunk(const char* tag, const Bytes& body) { return chunk(tag, body, static_cast<uint32_t>(body.size())); }

Bytes fmt_body(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t tag = 1) {
    Bytes b;
    add16(b, tag);
    add16(b, channels);
    add32(b, rate);
    // Rounds up to whole bytes, so 12 bits take 2 bytes, 20 take 3 and 28 take 4.
    const uint32_t width = (bits + 7) / 8;
    // This product wraps modulo 2^32. Three channels of one byte at rate 0x55555556 store a byte
    // rate of 2, yet the refusal expected for that image names 4294967298, so the reader has to
    // work out the rate from the other fields.
    add32(b, channels * rate * width);
    add16(b, channels * width);
    add16(b, bits);
    return b;
}

Bytes fmt(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t tag = 1) {
    return chunk("fmt ", fmt_body(channels, rate, bits, tag));
}

// WAVE_FORMAT_EXTENSIBLE: `bits` is the container, `subformat` the plain tag
// the GUID stands for.
Bytes extensible_body(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t subformat, uint32_t valid_bits,
                      uint32_t channel_mask) {
    // The 16 common bytes come first, then 2 + 2 + 4 + 2 + 14 more, which makes a body of 40
    // bytes.
    Bytes b = fmt_body(channels, rate, bits, 0xFFFE);
    // The size of the extension after this field: 2 bytes of valid bits, 4 of channel mask and 16
    // of GUID. It sits at offset 16 of the body, where a refused case below lowers it to 21.
    add16(b, 22);
    add16(b, valid_bits);
    add32(b, channel_mask);
    add16(b, subformat);
    // Together with the two-byte subformat before it, this completes the 16-byte GUID. A change to
    // any byte here would make the extensible images foreign to the reader.
    const uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    return b;
}

// The RIFF size is the honest one unless a test wants it to lie.
Bytes riff(std::initializer_list<Bytes> chunks, std::optional<uint32_t> riff_size = std::nullopt) {
    Bytes body;
    // The form type belongs to the RIFF body, so the honest size is the whole image less the 8
    // bytes of the RIFF header.
    add_tag(body, "WAVE");
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    add_tag(b, "RIFF");
    // A lying size changes only this field. The chunks that follow are the same bytes either way.
    add32(b, riff_size ? *riff_size : static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The left operand is taken by value, so the append works on a copy and leaves the caller's bytes
// as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes samples16(std::initializer_list<int32_t> values) {
    Bytes b;
    // The conversion to unsigned keeps the two's complement bits, so -1 becomes FF FF and -32768
    // becomes 00 80.
    for (int32_t v : values) add16(b, static_cast<uint32_t>(v) & 0xFFFF);
    return b;
}

// The values are 64-bit so that both ends of the 32-bit range, and unsigned counts such as those
// of a fact chunk, can be passed without a narrowing error.
Bytes samples32(std::initializer_list<int64_t> values) {
    Bytes b;
    for (int64_t v : values) add32(b, static_cast<uint32_t>(v));
    return b;
}

Bytes samples24(std::initializer_list<int32_t> values) {
    Bytes b;
    for (int32_t v : values) {
        add16(b, static_cast<uint32_t>(v) & 0xFFFF);
        // The third byte carries the sign: -8388608 is 0xFF800000 in 32 bits and leaves 00 00 80,
        // the top byte being dropped.
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 16));
    }
    return b;
}

template <typename F>
Bytes floats(std::initializer_list<F> values) {
    // The values are copied in the host's own byte order, so the result is a WAV sample only on a
    // little-endian host.
    Bytes b(values.size() * sizeof(F));
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

// ---- The rule, written out plainly -----------------------------------------

int32_t reference_sample(int32_t s, double factor, int32_t limit) {
    // A 32-bit integer fits a double exactly, so this multiplication is the only rounding before
    // the truncation. The vector paths must round at the same point to give the same sample.
    const double p = static_cast<double>(s) * factor;
    // This test has to come first: every comparison with NaN is false, so a NaN would pass both
    // limits and reach a cast with no defined result. Infinity times a zero sample also ends here
    // and gives 0.
    if (std::isnan(p)) return 0;
    // Clamping comes before the cast because converting a double outside the range of int32_t is
    // undefined. An infinite product is caught here or on the next line.
    if (p >= limit) return limit;
    // The range is symmetric, so -32768 at factor 1.0 gives -32767. Negating `limit` cannot
    // overflow, since the largest one used is 2147483647.
    if (p <= -limit) return -limit;
    return static_cast<int32_t>(std::trunc(p));
}

// Integer PCM of any width through 64-bit integers, floats through their own
// types; little-endian hosts only, as every x86 is.
Bytes reference_scale(const Bytes& in, unsigned width, double factor, Encoding encoding = Encoding::pcm) {
    // Starting from a copy settles the cases the loop does not write: a partial sample at the end,
    // and floats that are not finite.
    Bytes out = in;
    // Only whole samples are visited. Five bytes of width 2 give samples at 0 and 2, and byte 4
    // stays as copied.
    for (size_t i = 0; i + width <= in.size(); i += width) {
        if (encoding == Encoding::ieee_float) {
            if (width == 4) {
                // NaN and infinities stay as the copy left them.
                float x;
                std::memcpy(&x, &in[i], 4);
                if (std::isfinite(x)) {
                    // The factor stays a double and only the product is narrowed. For 0x3F800001
                    // at 0.7 this gives 0x3F333335, while narrowing the factor to float first
                    // would give 0x3F333334.
                    const float y = static_cast<float>(static_cast<double>(x) * factor);
                    std::memcpy(&out[i], &y, 4);
                }
            } else {
                // Any float width other than 4 is read as 8 bytes here, so callers may ask only
                // for widths 4 and 8.
                double x;
                std::memcpy(&x, &in[i], 8);
                if (std::isfinite(x)) {
                    const double y = x * factor;
                    std::memcpy(&out[i], &y, 8);
                }
            }
            continue;
        }
        if (width == 1) {
            // Stored bytes 0 to 255 stand for -128 to 127. With the limit of 127 the result lies
            // in 1 to 255, so byte 0 at factor 1.0 goes -128, -127 and comes back as 1.
            out[i] = static_cast<uint8_t>(reference_sample(in[i] - 128, factor, 127) + 128);
            continue;
        }
        uint64_t u = 0;
        for (unsigned k = 0; k < width; ++k) u |= static_cast<uint64_t>(in[i + k]) << (8 * k);
        const unsigned bits = 8 * width;
        // Sign extension: the sample is moved to the top of 64 bits and shifted back
        // arithmetically. For width 3, 0x800000 shifted by 40 each way becomes -8388608.
        const int64_t s = static_cast<int64_t>(u << (64 - bits)) >> (64 - bits);
        // Gives 32767, 8388607 or 2147483647. The one being shifted must be 64 bits wide, because
        // at width 4 it moves up by 31.
        const int64_t top = (int64_t{1} << (bits - 1)) - 1;
        const uint64_t r = static_cast<uint64_t>(
            reference_sample(static_cast<int32_t>(s), factor, static_cast<int32_t>(top)));
        // A negative result was widened with its sign, so its low `width` bytes are already the
        // two's complement sample.
        for (unsigned k = 0; k < width; ++k) out[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return out;
}

std::vector<Path> available_paths() {
    std::vector<Path> paths;
    for (Path p : {Path::scalar, Path::sse2, Path::avx2}) {
        // A path this CPU lacks is left out, since running its instructions would kill the test
        // process. A pass therefore speaks only for the paths of the machine it ran on.
        if (vd::wav::detail::path_available(p)) paths.push_back(p);
    }
    return paths;
}

const char* path_name(Path p) { return p == Path::scalar ? "scalar" : p == Path::sse2 ? "sse2" : "avx2"; }

// ---- Scaling ---------------------------------------------------------------

struct ScaleCase {
    unsigned width;
    double factor;
    int64_t in;   // a signed sample for widths 2 and 4, the stored byte for width 1
    // Written in the same form as `in`. Width 3 uses signed samples too, and only width 1 uses the
    // stored byte.
    int64_t out;
};

// For width 1 the value is the raw byte, with no offset of 128 added. Any width other than 1, 2 or
// 3 yields four bytes.
Bytes one_sample(unsigned width, int64_t v) {
    if (width == 1) return Bytes{static_cast<uint8_t>(v)};
    if (width == 2) return samples16({static_cast<int32_t>(v)});
    if (width == 3) return samples24({static_cast<int32_t>(v)});
    return samples32({v});
}

// Each row is a sample whose result was worked out by hand, so this test stands apart from
// reference_scale and would notice a mistake in the rule itself. One row: byte 138 at 0.7 is 10 *
// 0.7 = 7, stored as 135.
TEST(ScaleSamples, KnownSamplesOnEveryPath) {
    const ScaleCase cases[] = {
        // The most negative value is not kept, even at full level.
        {2, 1.0, -32768, -32767}, {2, 1.0, 32767, 32767}, {2, 1.0, -1, -1}, {2, 1.0, 0, 0},
        {4, 1.0, -2147483648LL, -2147483647}, {4, 1.0, 2147483647, 2147483647}, {4, 1.0, -5, -5},
        // Truncation toward zero on both sides.
        {2, 0.5, 1001, 500}, {2, 0.5, -1001, -500}, {2, 0.5, 32767, 16383}, {2, 0.5, -32768, -16384},
        {4, 0.5, 2147483647, 1073741823}, {4, 0.5, -2147483648LL, -1073741824},
        // The double product rounds up to 7.0; an extended-precision product
        // would truncate to 6.
        {2, 7 / 10.0, 10, 7}, {4, 7 / 10.0, 10, 7}, {2, 3 / 10.0, -32760, -9828},
        // The double product stays just short of -16380; exact integer
        // arithmetic would give -16380.
        {2, 7 / 10.0, -23400, -16379},
        // 8-bit: unsigned around 128, limit +-127.
        {1, 1.0, 0, 1}, {1, 1.0, 1, 1}, {1, 1.0, 128, 128}, {1, 1.0, 255, 255},
        {1, 0.0, 0, 128}, {1, 0.0, 255, 128}, {1, 0.5, 255, 191}, {1, 0.5, 0, 64}, {1, 7 / 10.0, 138, 135},
        // Factors no level produces still have a defined result.
        {2, -1.0, -32768, 32767}, {2, -1.0, 32767, -32767}, {2, -0.5, 1001, -500}, {2, 3.0, 20000, 32767},
        {2, 3.0, -20000, -32767}, {4, 2.0, 1073741824, 2147483647}, {4, 2.0, -1073741825, -2147483647},
        {4, -1.0, -2147483648LL, 2147483647}, {4, -1.0, 2147483647, -2147483647}, {4, 1.5, 2147483647, 2147483647},
        {2, 70000.0, 32767, 32767}, {2, 70000.0, -32768, -32767},
        {4, 1e300, 1, 2147483647}, {4, -1e300, 1, -2147483647}, {2, 1e-320, 32767, 0},
        {2, kInf, 1, 32767}, {2, kInf, -1, -32767}, {2, kInf, 0, 0}, {4, -kInf, 7, -2147483647},
        {4, kInf, 0, 0}, {2, kNaN, 1234, 0}, {4, kNaN, -2147483648LL, 0}, {1, kNaN, 200, 128}, {1, kInf, 129, 255},
        {1, -kInf, 129, 1},
        // 24-bit: signed little-endian, limit +-(2^23 - 1).
        {3, 1.0, -8388608, -8388607}, {3, 1.0, 8388607, 8388607}, {3, 0.5, 8388607, 4194303},
        {3, 0.5, -8388608, -4194304}, {3, 7 / 10.0, 10, 7}, {3, 0.5, -1001, -500}, {3, -1.0, -8388608, 8388607},
        {3, 3.0, 4000000, 8388607}, {3, kInf, -1, -8388607}, {3, kNaN, 77, 0},
    };
    for (Path path : available_paths()) {
        for (const ScaleCase& c : cases) {
            SCOPED_TRACE(testing::Message() << path_name(path) << " width " << c.width << " factor " << c.factor
                                            << " sample " << c.in);
            // Long enough to pass through the vector body and the scalar tail.
            Bytes in, want;
            // 37 is prime, so no block of two or more samples divides it and some are always left
            // over. In blocks of 16 it is two blocks and 5 samples.
            for (int i = 0; i < 37; ++i) {
                in = in + one_sample(c.width, c.in);
                want = want + one_sample(c.width, c.out);
            }
            // The filler differs from the wanted bytes, so a sample the scaler forgot to write
            // shows up as a mismatch.
            Bytes out(in.size(), 0xEE);
            vd::wav::detail::scale_samples_on(path, in.data(), out.data(), in.size(), c.width, c.factor);
            EXPECT_EQ(out, want);
        }
    }
}

// Covers the factors that levels really produce, for samples at the ends of the range and close to
// zero, where truncation and clamping matter most.
TEST(ScaleSamples, EveryLevelOverEdgeSamples) {
    struct Row {
        unsigned width;
        int64_t in;
        // Indexed by the level itself, which works only because the lowest level is 0.
        int64_t out[vd::wav::kLevelMax + 1];  // at each level, from kLevelMin (0)
    };
    // For example 32767 at level 7 is 22936.9 and gives 22936, while -32768 gives -22937.6 and so
    // -22937. The most negative samples meet the clamp only in the last column.
    const Row rows[] = {
        {2, 32767, {0, 3276, 6553, 9830, 13106, 16383, 19660, 22936, 26213, 29490, 32767}},
        {2, -32768, {0, -3276, -6553, -9830, -13107, -16384, -19660, -22937, -26214, -29491, -32767}},
        {2, -32767, {0, -3276, -6553, -9830, -13106, -16383, -19660, -22936, -26213, -29490, -32767}},
        {2, 3, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
        {2, -10, {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10}},
        {4, 2147483647,
         {0, 214748364, 429496729, 644245094, 858993458, 1073741823, 1288490188, 1503238552, 1717986917,
          1932735282, 2147483647}},
        {4, -2147483648LL,
         {0, -214748364, -429496729, -644245094, -858993459, -1073741824, -1288490188, -1503238553, -1717986918,
          -1932735283, -2147483647}},
        {4, 1073741825,
         {0, 107374182, 214748365, 322122547, 429496730, 536870912, 644245095, 751619277, 858993460, 966367642,
          1073741825}},
        {4, -3, {0, 0, 0, 0, -1, -1, -1, -2, -2, -2, -3}},
        {3, 8388607, {0, 838860, 1677721, 2516582, 3355442, 4194303, 5033164, 5872024, 6710885, 7549746, 8388607}},
        {3, -8388608,
         {0, -838860, -1677721, -2516582, -3355443, -4194304, -5033164, -5872025, -6710886, -7549747, -8388607}},
        {3, -5, {0, 0, -1, -1, -2, -2, -3, -3, -4, -4, -5}},
    };
    for (const Row& r : rows) {
        for (long level = vd::wav::kLevelMin; level <= vd::wav::kLevelMax; ++level) {
            SCOPED_TRACE(testing::Message() << "width " << r.width << " sample " << r.in << " level " << level);
            Bytes in = one_sample(r.width, r.in);
            // Source and destination are the same buffer, so this also checks scaling in place on
            // a buffer of just one sample.
            vd::wav::scale_samples(in.data(), in.data(), in.size(), r.width, vd::wav::factor_of_level(level));
            EXPECT_EQ(in, one_sample(r.width, r.out[level]));
        }
    }
}

// Float samples given by their bits: rounding to nearest even, no clamping,
// and NaN (payload and all) and infinities left as they are.
TEST(ScaleSamples, FloatSamplesOnEveryPath) {
    struct FloatCase {
        unsigned width;
        double factor;
        // The raw bits of the sample. For width 4 only the low 32 bits are used.
        uint64_t in;
        uint64_t out;
    };
    const FloatCase cases[] = {
        {4, 0.5, 0x3F800000, 0x3F000000},             // 1.0 -> 0.5
        {4, 1.5, 0x40000000, 0x40400000},             // 2.0 -> 3.0: beyond 1.0 is legal
        {4, 10.0, 0x7F000000, 0x7F800000},            // overflows to infinity, unclamped
        {4, 0.5, 0x80000000, 0x80000000},             // -0.0
        {4, 0.0, 0xBF800000, 0x80000000},             // -1.0 -> -0.0
        {4, 0.5, 0x00000001, 0x00000000},             // half the least subnormal: a tie, to even
        {4, 0.5, 0x00000003, 0x00000002},             // 1.5 of it: a tie, to even
        {4, 0.7, 0x00000001, 0x00000001},
        {4, 0.7, 0x3F800001, 0x3F333335},             // the double product, rounded once
        {4, 0.5, 0x7F800001, 0x7F800001},             // signalling NaN, not quieted
        {4, 0.5, 0xFFC12345, 0xFFC12345},             // NaN payload
        {4, 0.0, 0x7F800000, 0x7F800000},             // +inf, even at level 0
        {4, 0.5, 0xFF800000, 0xFF800000},             // -inf
        {8, 0.5, 0x3FF0000000000000, 0x3FE0000000000000},
        {8, 10.0, 0x7FE0000000000000, 0x7FF0000000000000},
        {8, 0.5, 0x0000000000000003, 0x0000000000000002},
        {8, 0.5, 0x8000000000000000, 0x8000000000000000},
        {8, 0.7, 0x3FF0000000000000, 0x3FE6666666666666},
        {8, 0.5, 0x7FF0000000000001, 0x7FF0000000000001},
        {8, 0.0, 0xFFF0000000000000, 0xFFF0000000000000},
        {8, 0.3, 0xFFF8DEADBEEF0001, 0xFFF8DEADBEEF0001},
    };
    for (Path path : available_paths()) {
        for (const FloatCase& c : cases) {
            SCOPED_TRACE(testing::Message() << path_name(path) << " width " << c.width << " factor " << c.factor
                                            << " sample 0x" << std::hex << c.in);
            Bytes in, want;
            for (int i = 0; i < 37; ++i) {
                // The bits go into the buffer as bytes and never through a float variable, where a
                // signalling NaN could be quieted on the way.
                for (unsigned k = 0; k < c.width; ++k) {
                    in.push_back(static_cast<uint8_t>(c.in >> (8 * k)));
                    want.push_back(static_cast<uint8_t>(c.out >> (8 * k)));
                }
            }
            Bytes out(in.size(), 0xEE);
            vd::wav::detail::scale_samples_on(path, in.data(), out.data(), in.size(), c.width, c.factor,
                                              Encoding::ieee_float);
            // Comparing bytes rather than numbers is what makes the check exact: a NaN is unequal
            // to itself, and -0.0 equals 0.0.
            EXPECT_EQ(out, want);
        }
    }
}

// `out` is reused between the calls, so when width 5 is tried it still holds scaled bytes, and
// equality with `in` shows that the copy was really made.
TEST(ScaleSamples, PartialSamplesAndUnknownWidthsAreCopied) {
    const Bytes in = {0x00, 0x80, 0x34, 0x12, 0xAB};
    Bytes out(in.size());
    vd::wav::scale_samples(in.data(), out.data(), in.size(), 2, 0.5);
    // 00 80 is -32768, halved to -16384 or 00 C0. 34 12 is 4660, halved to 2330 or 1A 09. The
    // fifth byte is half a sample and is copied.
    EXPECT_EQ(out, (Bytes{0x00, 0xC0, 0x1A, 0x09, 0xAB}));
    vd::wav::scale_samples(in.data(), out.data(), in.size(), 3, 0.5);
    // 00 80 34 is 0x348000, halved to 0x1A4000 or 00 40 1A. The two bytes left over are too few
    // for a sample and stay.
    EXPECT_EQ(out, (Bytes{0x00, 0x40, 0x1A, 0x12, 0xAB}));
    for (unsigned width : {5u, 8u}) {
        vd::wav::scale_samples(in.data(), out.data(), in.size(), width, 0.5);
        EXPECT_EQ(out, in) << width;
    }
    // None of these widths is a float format, although as integer PCM all three would be scaled.
    for (unsigned width : {1u, 2u, 3u}) {
        vd::wav::scale_samples(in.data(), out.data(), in.size(), width, 0.5, Encoding::ieee_float);
        EXPECT_EQ(out, in) << "float of " << width;
    }
}

// Every vector path must equal the plain rule over random samples, for every
// level and some factors outside them, at every length and misalignment.
TEST(ScaleSamples, EveryPathMatchesTheRule) {
    // A fixed seed makes each run use the same bytes, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Beside the levels: both sides of the factor ranges where the vector
    // forms hand over to a clamped form or to the scalar rule.
    const double extra[] = {-0.5, -1.0, 1.0000000000000002, 1.5, -1e-300, 65535.75, -65535.75, 65536.0,
                            70000.0, 1e12, -kInf, kInf, kNaN, 5e-324};
    std::vector<double> factors;
    for (long level = vd::wav::kLevelMin; level <= vd::wav::kLevelMax; ++level)
        factors.push_back(vd::wav::factor_of_level(level));
    factors.insert(factors.end(), std::begin(extra), std::end(extra));
    // These lie on both sides of 16, 32 and 64 bytes, and many are no multiple of the sample
    // width, so the copied tail is checked as well. Length 0 must write nothing.
    const size_t lengths[] = {0, 1, 2, 3, 5, 7, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1023, 1024, 4099};

    // The longest run is 4099 bytes and the source offset is at most 4, so the 8 spare bytes keep
    // every slice inside the pool.
    Bytes pool(4099 + 8);
    for (uint8_t& b : pool) b = static_cast<uint8_t>(rng());
    // Plant the edge values where the vector lanes will see them.
    for (size_t i = 0; i + 4 <= pool.size(); i += 52) {
        // Read as 32 bits this is the most negative sample, and its upper half is the most
        // negative 16-bit one. A step of 52 is 4 more than a multiple of 16, so successive plants
        // fall into different lanes of a 16-byte vector.
        std::memcpy(&pool[i], "\x00\x00\x00\x80", 4);
        if (i + 12 <= pool.size()) std::memcpy(&pool[i + 8], "\xFF\xFF\xFF\x7F", 4);
    }

    // Float specials where the lanes will see them too: a signalling NaN, -inf,
    // and the largest float.
    for (size_t i = 24; i + 12 <= pool.size(); i += 52) {
        // The literal contains zero bytes, so its length has to be given. Starting at 24 with the
        // same step of 52, these never overwrite the integer edge values planted above.
        std::memcpy(&pool[i], "\x01\x00\x80\x7F\x00\x00\x80\xFF\xFF\xFF\x7F\x7F", 12);
    }
    struct Kind {
        unsigned width;
        Encoding encoding;
    };
    const Kind kinds[] = {{1, Encoding::pcm},        {2, Encoding::pcm}, {3, Encoding::pcm}, {4, Encoding::pcm},
                          {4, Encoding::ieee_float}, {8, Encoding::ieee_float}};
    for (Path path : available_paths()) {
        for (const Kind& kind : kinds) {
            const unsigned width = kind.width;
            for (double factor : factors) {
                for (size_t len : lengths) {
                    // Every start of the destination within a 16-byte block,
                    // with the source misaligned differently.
                    for (size_t shift = 0; shift < 16; ++shift) {
                        // Keeps the source offset within 0 to 4 while the destination moves
                        // through all 16 positions: shift 7, for instance, pairs with offset 2.
                        const size_t offset = shift % 5;
                        SCOPED_TRACE(testing::Message()
                                     << path_name(path) << " width " << width
                                     << (kind.encoding == Encoding::pcm ? " PCM" : " float") << " factor " << factor
                                     << " length " << len << " shift " << shift);
                        const Bytes in(pool.data() + offset, pool.data() + offset + len);
                        // Worked out from a separate copy of the input, because the run in place
                        // below destroys the source.
                        const Bytes want = reference_scale(in, width, factor, kind.encoding);
                        // Sized to the byte, so a sanitizer sees any stray access.
                        Bytes src(offset + len), dst(shift + len);
                        // At shift 0 and length 0 both vectors are empty and their pointers may be
                        // null, so the scaler must cope with a null pointer and no bytes.
                        std::copy(in.begin(), in.end(), src.begin() + static_cast<std::ptrdiff_t>(offset));
                        uint8_t* const from = src.data() + offset;
                        uint8_t* const to = dst.data() + shift;
                        vd::wav::detail::scale_samples_on(path, from, to, len, width, factor, kind.encoding);
                        // An assertion that stops the test is used because one broken path could
                        // otherwise report a failure for each of the 18 * 16 pairs of length and
                        // shift, for every factor.
                        ASSERT_EQ(Bytes(to, to + len), want);
                        // This has to be the last run, as it overwrites the source. It would also
                        // fail if the run before had altered its input.
                        vd::wav::detail::scale_samples_on(path, from, from, len, width, factor, kind.encoding);
                        ASSERT_EQ(Bytes(from, from + len), want) << "in place";
                    }
                }
            }
        }
    }
}

// ---- Reading ---------------------------------------------------------------

Image parse_ok(const Bytes& b) {
    // Zeroed first, so that after a failed parse the caller compares against defined values. The
    // check below does not stop the test, since gtest's fatal assertions cannot be used in a
    // function that returns a value.
    Image img{};
    std::string why;
    EXPECT_TRUE(vd::wav::parse(b.data(), b.size(), img, why)) << why;
    // The image points into the bytes of `b` and does not own them, so `frames` may be used only
    // while the caller's buffer lives.
    return img;
}

Bytes frames_of(const Image& img) { return Bytes(img.frames, img.frames + img.frames_size); }

TEST(Parse, StereoSixteenBit) {
    const Bytes frames = samples16({1, -1, 1000, -1000, 32767, -32768});
    const Bytes image = riff({fmt(2, 44100, 16), chunk("data", frames)});
    const Image img = parse_ok(image);
    EXPECT_EQ(img.format.channels, 2);
    EXPECT_EQ(img.format.frame_rate, 44100u);
    EXPECT_EQ(img.format.sample_width, 2);
    // 44 is 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header. Comparing the
    // pointers shows that parsing copies nothing.
    EXPECT_EQ(img.frames, image.data() + 44);
    EXPECT_EQ(frames_of(img), frames);
    EXPECT_EQ(vd::wav::output_size(img), 44 + frames.size());
}

struct Accepted {
    const char* name;
    Bytes image;
    uint16_t channels;
    uint16_t width;
    // The frames the reader should report, which is less than the data chunk holds where a partial
    // frame is dropped.
    Bytes frames;
    // The defaults describe plain PCM, so only rows of other formats need to give these last two
    // fields.
    Encoding encoding = Encoding::pcm;
    bool canonical = true;  // written back with the 44-byte header
};

TEST(Parse, AcceptedLayouts) {
    const Bytes four = samples16({100, -100, 200, -200});
    Bytes fmt18 = fmt_body(1, 8000, 16);
    // An extension size of zero, the usual form of an 18-byte fmt chunk.
    add16(fmt18, 0);
    Bytes fmt40 = fmt_body(1, 8000, 16);
    // The format tag is still 1, so the 24 zero bytes after the common part must be ignored and
    // the chunk not taken for an extensible one.
    fmt40.resize(40, 0);
    Bytes fmt17 = fmt_body(1, 8000, 16);
    fmt17.push_back(0x5A);  // odd size, so a pad byte follows
    // The frames kept are the smaller of what is declared and what is present, cut to whole
    // frames. Declared 5 bytes of 2-byte frames keep 4; 20 bytes of 8-byte frames keep 16; 4 bytes
    // of a 65535-byte frame keep none. Three channels at 0x55555555 reach the highest byte rate
    // allowed, 0xFFFFFFFF.
    const Accepted cases[] = {
        {"18-byte fmt", riff({chunk("fmt ", fmt18), chunk("data", four)}), 1, 2, four},
        {"40-byte PCM fmt", riff({chunk("fmt ", fmt40), chunk("data", four)}), 1, 2, four},
        {"odd fmt with pad", riff({chunk("fmt ", fmt17), chunk("data", four)}), 1, 2, four},
        {"odd chunk with pad before data", riff({fmt(1, 8000, 16), chunk("LIST", Bytes(7, 'x')), chunk("data", four)}),
         1, 2, four},
        {"empty chunk before fmt", riff({chunk("junk", {}), fmt(1, 8000, 16), chunk("data", four)}), 1, 2, four},
        {"later fmt chunks are skipped",
         riff({fmt(1, 8000, 16), fmt(2, 22050, 8), chunk("fmt ", Bytes(4, 0)), chunk("data", four)}), 1, 2, four},
        {"chunks after data are ignored",
         riff({fmt(1, 8000, 16), chunk("data", four), chunk("fmt ", {}, 0xFFFFFFFF)}), 1, 2, four},
        {"RIFF size of 0", riff({fmt(1, 8000, 16), chunk("data", four)}, 0), 1, 2, four},
        {"RIFF size of 0xFFFFFFFF", riff({fmt(1, 8000, 16), chunk("data", four)}, 0xFFFFFFFF), 1, 2, four},
        {"empty data", riff({fmt(1, 8000, 16), chunk("data", {})}), 1, 2, {}},
        {"data declares less than follows", riff({fmt(1, 8000, 16), chunk("data", four, 6)}), 1, 2,
         samples16({100, -100, 200})},
        {"data declared odd", riff({fmt(1, 8000, 16), chunk("data", four, 5)}), 1, 2, samples16({100, -100})},
        {"data declared 0xFFFFFFFF", riff({fmt(1, 8000, 16), chunk("data", four, 0xFFFFFFFF)}), 1, 2, four},
        // Declared 0x1FFFFFFF frames of 8 bytes: 44 + that wraps a 32-bit size_t.
        {"data declared far beyond, partial frame dropped",
         riff({fmt(2, 8000, 32), chunk("data", samples32({1, 2, 3, 4, 5}), 0xFFFFFFF8)}), 2, 4,
         samples32({1, 2, 3, 4})},
        {"stereo partial frame dropped", riff({fmt(2, 8000, 16), chunk("data", Bytes(9, 1), 9)}), 2, 2, Bytes(8, 1)},
        {"8-bit", riff({fmt(1, 11025, 8), chunk("data", Bytes{0, 128, 255})}), 1, 1, Bytes{0, 128, 255}},
        {"12 bits are 2 bytes", riff({fmt(1, 8000, 12), chunk("data", four)}), 1, 2, four},
        {"28 bits are 4 bytes", riff({fmt(1, 8000, 28), chunk("data", four)}), 1, 4, four},
        {"byte rate of exactly 0xFFFFFFFF", riff({fmt(3, 0x55555555, 8), chunk("data", Bytes(7, 9))}), 3, 1,
         Bytes(6, 9)},
        {"frame of exactly 0xFFFF bytes", riff({fmt(0xFFFF, 1, 8), chunk("data", Bytes(4, 9))}), 0xFFFF, 1, {}},
        {"24-bit", riff({fmt(1, 8000, 24), chunk("data", Bytes(7, 3))}), 1, 3, Bytes(6, 3)},
        {"20 bits are 3 bytes", riff({fmt(2, 8000, 20), chunk("data", Bytes(13, 3))}), 2, 3, Bytes(12, 3)},
        {"IEEE float", riff({fmt(1, 8000, 32, 3), chunk("data", four)}), 1, 4, four, Encoding::ieee_float, false},
        {"IEEE double", riff({fmt(1, 8000, 64, 3), chunk("data", four + four)}), 1, 8, four + four,
         Encoding::ieee_float, false},
        {"extensible 8-bit", riff({chunk("fmt ", extensible_body(1, 8000, 8, 1, 8, 4)), chunk("data", four)}), 1, 1,
         four, Encoding::pcm, false},
        {"extensible 16-bit", riff({chunk("fmt ", extensible_body(2, 8000, 16, 1, 16, 3)), chunk("data", four)}), 2,
         2, four, Encoding::pcm, false},
        {"extensible 24-bit with 20 valid bits",
         riff({chunk("fmt ", extensible_body(1, 8000, 24, 1, 20, 4)), chunk("data", four)}), 1, 3, samples16({100, -100, 200}),
         Encoding::pcm, false},
        {"extensible 32-bit", riff({chunk("fmt ", extensible_body(1, 8000, 32, 1, 32, 4)), chunk("data", four)}), 1,
         4, four, Encoding::pcm, false},
        {"extensible float", riff({chunk("fmt ", extensible_body(1, 8000, 32, 3, 32, 4)), chunk("data", four)}), 1,
         4, four, Encoding::ieee_float, false},
        {"extensible double", riff({chunk("fmt ", extensible_body(1, 8000, 64, 3, 64, 4)), chunk("data", four)}), 1,
         8, four, Encoding::ieee_float, false},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = parse_ok(c.image);
        EXPECT_EQ(img.format.channels, c.channels);
        EXPECT_EQ(img.format.sample_width, c.width);
        EXPECT_EQ(img.format.encoding, c.encoding);
        EXPECT_EQ(frames_of(img), c.frames);
        // However large the declared size, the frames must lie within the image, and this holds
        // for empty data too.
        EXPECT_GE(img.frames, c.image.data());
        EXPECT_LE(img.frames + img.frames_size, c.image.data() + c.image.size());
        // Every case here has nothing between fmt and data.
        const size_t header = c.canonical ? 44 : static_cast<size_t>(img.frames - c.image.data());
        // A null fmt_chunk marks plain PCM, whose header is made anew. For the other formats it is
        // set, and the header written is as long as the input's, because these images go straight
        // from fmt to data.
        EXPECT_EQ(img.fmt_chunk == nullptr, c.canonical);
        EXPECT_EQ(vd::wav::output_size(img), header + c.frames.size());
    }
}

TEST(Parse, RefusedImages) {
    struct Refused {
        const char* name;
        Bytes image;
        const char* reason;
    };
    // A well-formed chunk of 12 bytes, so that each image built with it is refused for the one
    // thing its row gets wrong.
    const Bytes data = chunk("data", samples16({1, 2}));
    Bytes rifx = riff({fmt(1, 8000, 16), data});
    rifx[3] = 'X';
    Bytes avi = riff({fmt(1, 8000, 16), data});
    // Offset 8 holds the form type, after the RIFF tag and its size.
    std::memcpy(&avi[8], "AVI ", 4);
    Bytes body14 = fmt_body(1, 8000, 16);
    // Cuts off the last field, the bits per sample. The chunk then honestly declares 14 bytes.
    body14.resize(14);
    const Bytes fmt14 = chunk("fmt ", body14);
    Bytes short_extension = extensible_body(1, 8000, 16, 1, 16, 4);
    // Byte 16 is the low byte of the extension size, 22 before. The body keeps its 40 bytes, so
    // the refusal must come from this field and not from the chunk's length.
    short_extension[16] = 21;
    Bytes foreign_guid = extensible_body(1, 8000, 16, 1, 16, 4);
    // One changed bit at the end of the GUID is enough, although the subformat tag in front still
    // says PCM. The reader must compare all of it.
    foreign_guid.back() ^= 1;
    Bytes truncated_fmt = riff({fmt(1, 8000, 16)});
    // The image was 12 + 8 + 16 = 36 bytes. Losing 4 leaves the chunk header whole and 12 of the
    // 16 bytes it declares.
    truncated_fmt.resize(truncated_fmt.size() - 4);
    // The numbers in the reasons follow from the images: 0x4000 channels of 4 bytes make a frame
    // of 65536, and the chunk declaring 17 bytes has its own 4 and the 12 of the data chunk after
    // it, so 16 remain. An unprintable character in a chunk's tag is shown as a question mark.
    const Refused cases[] = {
        {"empty", {}, "not a RIFF/WAVE image"},
        {"shorter than the RIFF header", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "not a RIFF/WAVE"},
        {"RIFX", rifx, "not a RIFF/WAVE image"},
        {"another RIFF form", avi, "not a RIFF/WAVE image"},
        {"ADPCM", riff({fmt(1, 8000, 4, 2), data}), "format tag 2 is neither PCM (1), IEEE float (3) nor extensible"},
        {"IEEE float of 16 bits", riff({fmt(1, 8000, 16, 3), data}), "IEEE float of 16 bits cannot be scaled"},
        {"IEEE float of 0 bits", riff({fmt(1, 8000, 0, 3), data}), "bits per sample is 0"},
        {"extensible without its extension", riff({fmt(2, 8000, 16, 0xFFFE), data}),
         "extensible fmt chunk of 16 bytes has no subformat"},
        {"extensible with a short extension", riff({chunk("fmt ", short_extension), data}), "has no subformat"},
        {"extensible ADPCM", riff({chunk("fmt ", extensible_body(1, 8000, 16, 2, 16, 4)), data}),
         "extensible subformat is neither PCM nor IEEE float"},
        {"extensible of a foreign GUID", riff({chunk("fmt ", foreign_guid), data}),
         "extensible subformat is neither PCM nor IEEE float"},
        {"extensible container of 20 bits", riff({chunk("fmt ", extensible_body(1, 8000, 20, 1, 20, 4)), data}),
         "sample width of 20 bits cannot be scaled"},
        {"extensible PCM of 64 bits", riff({chunk("fmt ", extensible_body(1, 8000, 64, 1, 64, 4)), data}),
         "sample width of 64 bits cannot be scaled"},
        {"extensible float of 24 bits", riff({chunk("fmt ", extensible_body(1, 8000, 24, 3, 24, 4)), data}),
         "IEEE float of 24 bits cannot be scaled"},
        {"extensible with no channels", riff({chunk("fmt ", extensible_body(0, 8000, 16, 1, 16, 4)), data}),
         "channel count is 0"},
        {"nothing but the RIFF header", riff({}), "no fmt chunk"},
        {"data only", riff({data}), "no fmt chunk before the data chunk"},
        {"data before fmt", riff({data, fmt(1, 8000, 16)}), "no fmt chunk before the data chunk"},
        {"fmt only", riff({fmt(1, 8000, 16)}), "no data chunk"},
        {"zero channels", riff({fmt(0, 8000, 16), data}), "channel count is 0"},
        {"zero bits", riff({fmt(1, 8000, 0), data}), "bits per sample is 0"},
        {"40-bit", riff({fmt(1, 8000, 40), data}), "sample width of 5 bytes cannot be scaled"},
        {"64-bit", riff({fmt(1, 8000, 64), data}), "sample width of 8 bytes cannot be scaled"},
        {"zero frame rate", riff({fmt(1, 0, 16), data}), "frame rate is 0"},
        {"frame wider than 0xFFFF", riff({fmt(0x4000, 8000, 32), data}), "frame of 65536 bytes"},
        {"byte rate above 0xFFFFFFFF", riff({fmt(3, 0x55555556, 8), data}), "byte rate of 4294967298"},
        {"fmt of 14 bytes", riff({fmt14, data}), "fmt chunk of 14 bytes is shorter than 16"},
        {"fmt of 0xFFFFFFFF bytes", riff({chunk("fmt ", fmt_body(1, 8000, 16), 0xFFFFFFFF), data}),
         "fmt chunk declares 4294967295 bytes"},
        {"fmt cut short", truncated_fmt, "fmt chunk declares 16 bytes but only 12 remain"},
        {"chunk of 0xFFFFFFFF bytes before data",
         riff({fmt(1, 8000, 16), chunk("LIST", Bytes(4, 0), 0xFFFFFFFF), data}), "no data chunk"},
        {"chunk running past the end", riff({fmt(1, 8000, 16), chunk("LI\x01T", Bytes(4, 0), 17), data}),
         "chunk \"LI?T\" declares 17 bytes but only 16 remain"},
        {"a partial chunk header at the end", riff({fmt(1, 8000, 16)}) + Bytes{'d', 'a', 't', 'a', 4}, "no data chunk"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Image img{};
        // A marker value, so that a write to the result before the refusal can be seen below.
        img.frames_size = 12345;
        std::string why;
        EXPECT_FALSE(vd::wav::parse(c.image.data(), c.image.size(), img, why));
        // Each reason is only a part of the message, so the wording around it may change without
        // breaking the row.
        EXPECT_NE(why.find(c.reason), std::string::npos) << "reason: " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
        EXPECT_EQ(img.frames_size, 12345u) << "a refused image must leave the result alone";
    }
}

#if defined(__unix__) && defined(MAP_NORESERVE)
// A 4 GiB data chunk cannot be rewritten: 36 + its length overflows the RIFF
// size. The pages stay untouched apart from the header, so nothing is committed.
TEST(Parse, DataTooLongForTheHeader) {
    if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    // Exactly the 44-byte header plus the longest length a data chunk can declare, so the size is
    // refused for its own sake and not because bytes are absent.
    const uint64_t span = 44 + 0xFFFFFFFFull;
    void* mem = mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A limit on address space can make the mapping fail, which says nothing about the reader, so
    // the test is skipped.
    if (mem == MAP_FAILED) GTEST_SKIP() << "no room for a sparse 4 GiB mapping";
    auto* base = static_cast<uint8_t*>(mem);
    // The RIFF header and fmt chunk take 36 bytes, so the data size field lands at offsets 40 to
    // 43, which are patched below.
    const Bytes head = riff({fmt(1, 8000, 8)}) + Bytes{'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(base, head.data(), head.size());
    Image img{};
    std::string why;
    EXPECT_FALSE(vd::wav::parse(base, static_cast<size_t>(span), img, why));
    EXPECT_NE(why.find("too long for a WAV header"), std::string::npos) << why;
    // The longest length that still fits is taken as it is.
    base[40] = 0xDB;
    // The size is now 0xFFFFFFDB, low byte first. Adding the 36 other bytes the RIFF size counts
    // gives exactly 0xFFFFFFFF, and one byte more would overflow it.
    base[41] = base[42] = base[43] = 0xFF;
    ASSERT_TRUE(vd::wav::parse(base, static_cast<size_t>(span), img, why)) << why;
    // With one channel of 8 bits a frame is a single byte, so no part of this odd length is
    // dropped.
    EXPECT_EQ(img.frames_size, 0xFFFFFFDBu);
    munmap(mem, static_cast<size_t>(span));
}
#endif

// ---- Writing ---------------------------------------------------------------

TEST(WriteScaled, CanonicalHeaderAndScaledFrames) {
    // The 18-byte fmt chunk, the LIST chunk before it and the cue chunk after the data must all be
    // gone from the output, which has the plain 16-byte fmt only.
    Bytes fmt18 = fmt_body(2, 48000, 16);
    add16(fmt18, 0);
    const Bytes image = riff({chunk("LIST", Bytes(3, 'i')), chunk("fmt ", fmt18),
                              chunk("data", samples16({1001, -1001, 32767, -32768}) + Bytes{0x11}, 9),
                              chunk("cue ", Bytes(8, 0))});
    const Image img = parse_ok(image);
    // One byte more than asked for. It must still be 0xEE afterwards, which shows that output_size
    // covers everything write_scaled writes.
    Bytes out(vd::wav::output_size(img) + 1, 0xEE);
    vd::wav::write_scaled(img, 5 / 10.0, out.data());
    // The RIFF size is 36 + 8 = 44. The data chunk declared 9 bytes, but a frame is 4, so the
    // stray ninth byte is dropped and 8 are written.
    const Bytes want = Bytes{'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                             1, 0, 2, 0,                                             // PCM, 2 channels
                             0x80, 0xBB, 0, 0,                                       // 48000 frames/s
                             0x00, 0xEE, 0x02, 0,                                    // 192000 bytes/s
                             4, 0, 16, 0,                                            // frame, bits
                             'd', 'a', 't', 'a', 8, 0, 0, 0} +
                       samples16({500, -500, 16383, -16384}) + Bytes{0xEE};
    EXPECT_EQ(out, want);

    // What we write must read back as the same sound.
    const Image again = parse_ok(Bytes(out.begin(), out.end() - 1));
    // The bytes parsed were a temporary without the guard byte. They are gone by now, so only
    // values stored in the image itself may be read here, not what `frames` points to.
    EXPECT_EQ(again.format.channels, 2);
    EXPECT_EQ(again.format.frame_rate, 48000u);
    EXPECT_EQ(again.format.sample_width, 2);
    EXPECT_EQ(again.frames_size, 8u);
}

TEST(WriteScaled, OtherPcmWidthsHaveTheCanonicalHeader) {
    struct Row {
        Bytes image;
        double factor;
        Bytes want;
    };
    // The sizes are 36 plus the data: 39, 40 and 42. In the first row the data has an odd length
    // of 3 and no pad byte follows it. Level 0 turns 8-bit samples into 128, which is silence. In
    // the second row the most negative sample comes out as 01 00 00 80, one above it.
    const Row rows[] = {
        {riff({fmt(1, 11025, 8), chunk("data", Bytes{0, 128, 255})}), 0.0,
         Bytes{'R', 'I', 'F', 'F', 39, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
               0x11, 0x2B, 0, 0, 0x11, 0x2B, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 3, 0, 0, 0, 128, 128, 128}},
        // 28 bits are written back as the 4 bytes they occupy.
        {riff({fmt(1, 96000, 28), chunk("data", samples32({-2147483648LL}))}), 1.0,
         Bytes{'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
               0x00, 0x77, 0x01, 0, 0x00, 0xDC, 0x05, 0, 4, 0, 32, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 0, 0x80}},
        // Plain 24-bit PCM, of 20 valid bits, keeps the canonical header too.
        {riff({fmt(1, 8000, 20), chunk("data", samples24({-8388608, 1001}))}), 0.5,
         Bytes{'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
               0x40, 0x1F, 0, 0, 0xC0, 0x5D, 0, 0, 3, 0, 24, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
               0x00, 0x00, 0xC0, 0xF4, 0x01, 0x00}},
    };
    for (const Row& r : rows) {
        const Image img = parse_ok(r.image);
        // Exactly the size promised, so a sanitizer would see a write past the end.
        Bytes out(vd::wav::output_size(img));
        vd::wav::write_scaled(img, r.factor, out.data());
        EXPECT_EQ(out, r.want);
    }
}

// Every format but plain PCM keeps its fmt chunk byte for byte (an extensible
// one its channel mask and valid bits), and a fact chunk when it had one, which
// then gives the frames written; only the frames change.
TEST(WriteScaled, OtherFormatsKeepTheirFmtChunk) {
    struct Row {
        const char* name;
        // The whole chunk with its header and any pad byte, since all of it must reappear in the
        // output.
        Bytes fmt_chunk;
        Bytes frames;
        double factor;
        Bytes want_frames;
        // Counts frames, not samples: the row with 6 channels has six samples and so a count of 1.
        uint32_t frame_count;
    };
    Bytes float18 = fmt_body(2, 44100, 32, 3);
    add16(float18, 0);
    Bytes odd = fmt_body(1, 8000, 64, 3);
    // Makes a body of 17 bytes, so a pad byte follows it in the image, and that pad has to be
    // copied along.
    odd.push_back(0x5A);
    const Row rows[] = {
        {"extensible 24-bit", chunk("fmt ", extensible_body(2, 48000, 24, 1, 20, 0x3)),
         samples24({8388607, -8388608, 1001, -1001}), 0.5, samples24({4194303, -4194304, 500, -500}), 2},
        {"extensible 16-bit, 6 channels", chunk("fmt ", extensible_body(6, 48000, 16, 1, 16, 0x3F)),
         samples16({1001, -1001, 32767, -32768, 2, 3}), 0.5, samples16({500, -500, 16383, -16384, 1, 1}), 1},
        {"extensible float", chunk("fmt ", extensible_body(1, 96000, 32, 3, 32, 0x4)), floats<float>({1.0f, -3.0f}),
         0.5, floats<float>({0.5f, -1.5f}), 2},
        {"IEEE float, 18-byte fmt", chunk("fmt ", float18), floats<float>({0.25f, 2.0f}), 0.5,
         floats<float>({0.125f, 1.0f}), 1},
        {"IEEE double, odd fmt with pad", chunk("fmt ", odd), floats<double>({1.0, -0.5}), 0.5,
         floats<double>({0.5, -0.25}), 2},
    };
    for (const Row& r : rows) {
        for (bool with_fact : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (with_fact ? ", with a fact chunk" : ""));
            // The input's fact chunk claims 7 frames; the output counts its own.
            const Bytes fact = with_fact ? chunk("fact", samples32({7})) : Bytes{};
            // When `fact` is empty it adds no bytes, so the same line builds both images.
            const Bytes image = riff({chunk("LIST", Bytes(3, 'i')), r.fmt_chunk, fact, chunk("data", r.frames),
                                      chunk("cue ", Bytes(8, 0))});
            const Image img = parse_ok(image);
            Bytes out(vd::wav::output_size(img));
            vd::wav::write_scaled(img, r.factor, out.data());
            const Bytes want_fact = with_fact ? chunk("fact", samples32({r.frame_count})) : Bytes{};
            // Comparing with a freshly built image checks the RIFF size and the order fmt, fact,
            // data as well, and shows that the LIST and cue chunks were left out.
            EXPECT_EQ(out, riff({r.fmt_chunk, want_fact, chunk("data", r.want_frames)}));

            // Reading the output back must give the same format and length, so a file can be
            // scaled again. `out` is still alive here, as the image needs.
            const Image again = parse_ok(out);
            EXPECT_EQ(again.format.channels, img.format.channels);
            EXPECT_EQ(again.format.sample_width, img.format.sample_width);
            EXPECT_EQ(again.format.encoding, img.format.encoding);
            EXPECT_EQ(again.frames_size, img.frames_size);
            // The reader must notice the fact chunk when there is one, and the writer must not
            // invent one when there is none.
            EXPECT_EQ(again.fact, with_fact);
        }
    }
}

}  // namespace
