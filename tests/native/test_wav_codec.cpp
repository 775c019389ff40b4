// Tests of the WAV reader and scaler: the exact scaling rule on every code path,
// the images it must accept and refuse, and the header it writes back.
#include "app/sounds/wav_codec.h"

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

using vd::wav::Image;
using vd::wav::detail::Path;
using Bytes = std::vector<uint8_t>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Building images --------------------------------------------------------

void add16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void add32(Bytes& b, uint32_t v) {
    add16(b, v & 0xFFFF);
    add16(b, v >> 16);
}

void add_tag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A chunk whose size field says `declared`, padded when the body is odd.
Bytes chunk(const char* tag, const Bytes& body, uint32_t declared) {
    Bytes b;
    add_tag(b, tag);
    add32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
    return b;
}

Bytes chunk(const char* tag, const Bytes& body) { return chunk(tag, body, static_cast<uint32_t>(body.size())); }

Bytes fmt_body(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t tag = 1) {
    Bytes b;
    add16(b, tag);
    add16(b, channels);
    add32(b, rate);
    const uint32_t width = (bits + 7) / 8;
    add32(b, channels * rate * width);
    add16(b, channels * width);
    add16(b, bits);
    return b;
}

Bytes fmt(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t tag = 1) {
    return chunk("fmt ", fmt_body(channels, rate, bits, tag));
}

// The RIFF size is the honest one unless a test wants it to lie.
Bytes riff(std::initializer_list<Bytes> chunks, std::optional<uint32_t> riff_size = std::nullopt) {
    Bytes body;
    add_tag(body, "WAVE");
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    add_tag(b, "RIFF");
    add32(b, riff_size ? *riff_size : static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes samples16(std::initializer_list<int32_t> values) {
    Bytes b;
    for (int32_t v : values) add16(b, static_cast<uint32_t>(v) & 0xFFFF);
    return b;
}

Bytes samples32(std::initializer_list<int64_t> values) {
    Bytes b;
    for (int64_t v : values) add32(b, static_cast<uint32_t>(v));
    return b;
}

// ---- The rule, written out plainly -----------------------------------------

int32_t reference_sample(int32_t s, double factor, int32_t limit) {
    const double p = static_cast<double>(s) * factor;
    if (std::isnan(p)) return 0;
    if (p >= limit) return limit;
    if (p <= -limit) return -limit;
    return static_cast<int32_t>(std::trunc(p));
}

Bytes reference_scale(const Bytes& in, unsigned width, double factor) {
    Bytes out = in;
    for (size_t i = 0; i + width <= in.size(); i += width) {
        if (width == 1) {
            out[i] = static_cast<uint8_t>(reference_sample(in[i] - 128, factor, 127) + 128);
        } else if (width == 2) {
            const int32_t s = static_cast<int16_t>(static_cast<uint16_t>(in[i] | in[i + 1] << 8));
            const uint32_t r = static_cast<uint32_t>(reference_sample(s, factor, 32767));
            out[i] = static_cast<uint8_t>(r);
            out[i + 1] = static_cast<uint8_t>(r >> 8);
        } else {
            uint32_t u = 0;
            for (unsigned k = 0; k < 4; ++k) u |= static_cast<uint32_t>(in[i + k]) << (8 * k);
            const uint32_t r = static_cast<uint32_t>(reference_sample(static_cast<int32_t>(u), factor, 2147483647));
            for (unsigned k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(r >> (8 * k));
        }
    }
    return out;
}

std::vector<Path> available_paths() {
    std::vector<Path> paths;
    for (Path p : {Path::scalar, Path::sse2, Path::avx2}) {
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
    int64_t out;
};

Bytes one_sample(unsigned width, int64_t v) {
    if (width == 1) return Bytes{static_cast<uint8_t>(v)};
    if (width == 2) return samples16({static_cast<int32_t>(v)});
    return samples32({v});
}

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
    };
    for (Path path : available_paths()) {
        for (const ScaleCase& c : cases) {
            SCOPED_TRACE(testing::Message() << path_name(path) << " width " << c.width << " factor " << c.factor
                                            << " sample " << c.in);
            // Long enough to pass through the vector body and the scalar tail.
            Bytes in, want;
            for (int i = 0; i < 37; ++i) {
                in = in + one_sample(c.width, c.in);
                want = want + one_sample(c.width, c.out);
            }
            Bytes out(in.size(), 0xEE);
            vd::wav::detail::scale_samples_on(path, in.data(), out.data(), in.size(), c.width, c.factor);
            EXPECT_EQ(out, want);
        }
    }
}

TEST(ScaleSamples, EveryLevelOverEdgeSamples) {
    struct Row {
        unsigned width;
        int64_t in;
        int64_t out[11];  // at level 0..10, factor = level / 10
    };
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
    };
    for (const Row& r : rows) {
        for (int level = 0; level <= 10; ++level) {
            SCOPED_TRACE(testing::Message() << "width " << r.width << " sample " << r.in << " level " << level);
            Bytes in = one_sample(r.width, r.in);
            vd::wav::scale_samples(in.data(), in.data(), in.size(), r.width, level / 10.0);
            EXPECT_EQ(in, one_sample(r.width, r.out[level]));
        }
    }
}

TEST(ScaleSamples, PartialSamplesAndUnknownWidthsAreCopied) {
    const Bytes in = {0x00, 0x80, 0x34, 0x12, 0xAB};
    Bytes out(in.size());
    vd::wav::scale_samples(in.data(), out.data(), in.size(), 2, 0.5);
    EXPECT_EQ(out, (Bytes{0x00, 0xC0, 0x1A, 0x09, 0xAB}));
    vd::wav::scale_samples(in.data(), out.data(), in.size(), 3, 0.5);
    EXPECT_EQ(out, in);
}

// Every vector path must equal the plain rule over random samples, for every
// level and some factors outside them, at every length and misalignment.
TEST(ScaleSamples, EveryPathMatchesTheRule) {
    std::mt19937 rng(20240611);
    // Beside the levels: both sides of the factor ranges where the vector
    // forms hand over to a clamped form or to the scalar rule.
    const double extra[] = {-0.5, -1.0, 1.0000000000000002, 1.5, -1e-300, 65535.75, -65535.75, 65536.0,
                            70000.0, 1e12, -kInf, kInf, kNaN, 5e-324};
    std::vector<double> factors;
    for (int level = 0; level <= 10; ++level) factors.push_back(level / 10.0);
    factors.insert(factors.end(), std::begin(extra), std::end(extra));
    const size_t lengths[] = {0, 1, 2, 3, 5, 7, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1023, 4099};

    Bytes pool(4099 + 8);
    for (uint8_t& b : pool) b = static_cast<uint8_t>(rng());
    // Plant the edge values where the vector lanes will see them.
    for (size_t i = 0; i + 4 <= pool.size(); i += 52) {
        std::memcpy(&pool[i], "\x00\x00\x00\x80", 4);
        if (i + 12 <= pool.size()) std::memcpy(&pool[i + 8], "\xFF\xFF\xFF\x7F", 4);
    }

    for (Path path : available_paths()) {
        for (unsigned width : {1u, 2u, 4u}) {
            for (double factor : factors) {
                for (size_t len : lengths) {
                    // Every start of the destination within a 16-byte block,
                    // with the source misaligned differently.
                    for (size_t shift = 0; shift < 16; ++shift) {
                        const size_t offset = shift % 5;
                        SCOPED_TRACE(testing::Message() << path_name(path) << " width " << width << " factor "
                                                        << factor << " length " << len << " shift " << shift);
                        const Bytes in(pool.data() + offset, pool.data() + offset + len);
                        const Bytes want = reference_scale(in, width, factor);
                        // Sized to the byte, so a sanitizer sees any stray access.
                        Bytes src(offset + len), dst(shift + len);
                        std::copy(in.begin(), in.end(), src.begin() + static_cast<std::ptrdiff_t>(offset));
                        uint8_t* const from = src.data() + offset;
                        uint8_t* const to = dst.data() + shift;
                        vd::wav::detail::scale_samples_on(path, from, to, len, width, factor);
                        ASSERT_EQ(Bytes(to, to + len), want);
                        vd::wav::detail::scale_samples_on(path, from, from, len, width, factor);
                        ASSERT_EQ(Bytes(from, from + len), want) << "in place";
                    }
                }
            }
        }
    }
}

// ---- Reading ---------------------------------------------------------------

Image parse_ok(const Bytes& b) {
    Image img{};
    std::string why;
    EXPECT_TRUE(vd::wav::parse(b.data(), b.size(), img, why)) << why;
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
    EXPECT_EQ(img.frames, image.data() + 44);
    EXPECT_EQ(frames_of(img), frames);
    EXPECT_EQ(vd::wav::output_size(img), 44 + frames.size());
}

struct Accepted {
    const char* name;
    Bytes image;
    uint16_t channels;
    uint16_t width;
    Bytes frames;
};

TEST(Parse, AcceptedLayouts) {
    const Bytes four = samples16({100, -100, 200, -200});
    Bytes fmt18 = fmt_body(1, 8000, 16);
    add16(fmt18, 0);
    Bytes fmt40 = fmt_body(1, 8000, 16);
    fmt40.resize(40, 0);
    Bytes fmt17 = fmt_body(1, 8000, 16);
    fmt17.push_back(0x5A);  // odd size, so a pad byte follows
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
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = parse_ok(c.image);
        EXPECT_EQ(img.format.channels, c.channels);
        EXPECT_EQ(img.format.sample_width, c.width);
        EXPECT_EQ(frames_of(img), c.frames);
        EXPECT_GE(img.frames, c.image.data());
        EXPECT_LE(img.frames + img.frames_size, c.image.data() + c.image.size());
        EXPECT_EQ(vd::wav::output_size(img), 44 + c.frames.size());
    }
}

TEST(Parse, RefusedImages) {
    struct Refused {
        const char* name;
        Bytes image;
        const char* reason;
    };
    const Bytes data = chunk("data", samples16({1, 2}));
    Bytes rifx = riff({fmt(1, 8000, 16), data});
    rifx[3] = 'X';
    Bytes avi = riff({fmt(1, 8000, 16), data});
    std::memcpy(&avi[8], "AVI ", 4);
    Bytes body14 = fmt_body(1, 8000, 16);
    body14.resize(14);
    const Bytes fmt14 = chunk("fmt ", body14);
    Bytes truncated_fmt = riff({fmt(1, 8000, 16)});
    truncated_fmt.resize(truncated_fmt.size() - 4);
    const Refused cases[] = {
        {"empty", {}, "not a RIFF/WAVE image"},
        {"shorter than the RIFF header", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "not a RIFF/WAVE"},
        {"RIFX", rifx, "not a RIFF/WAVE image"},
        {"another RIFF form", avi, "not a RIFF/WAVE image"},
        {"IEEE float", riff({fmt(1, 8000, 32, 3), data}), "format tag 3 is not PCM (1)"},
        {"extensible", riff({fmt(2, 8000, 16, 0xFFFE), data}), "format tag 65534 is not PCM (1)"},
        {"nothing but the RIFF header", riff({}), "no fmt chunk"},
        {"data only", riff({data}), "no fmt chunk before the data chunk"},
        {"data before fmt", riff({data, fmt(1, 8000, 16)}), "no fmt chunk before the data chunk"},
        {"fmt only", riff({fmt(1, 8000, 16)}), "no data chunk"},
        {"zero channels", riff({fmt(0, 8000, 16), data}), "channel count is 0"},
        {"zero bits", riff({fmt(1, 8000, 0), data}), "bits per sample is 0"},
        {"24-bit", riff({fmt(1, 8000, 24), data}), "sample width of 3 bytes cannot be scaled"},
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
        img.frames_size = 12345;
        std::string why;
        EXPECT_FALSE(vd::wav::parse(c.image.data(), c.image.size(), img, why));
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
    const uint64_t span = 44 + 0xFFFFFFFFull;
    void* mem = mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "no room for a sparse 4 GiB mapping";
    auto* base = static_cast<uint8_t*>(mem);
    const Bytes head = riff({fmt(1, 8000, 8)}) + Bytes{'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(base, head.data(), head.size());
    Image img{};
    std::string why;
    EXPECT_FALSE(vd::wav::parse(base, static_cast<size_t>(span), img, why));
    EXPECT_NE(why.find("too long for a WAV header"), std::string::npos) << why;
    // The longest length that still fits is taken as it is.
    base[40] = 0xDB;
    base[41] = base[42] = base[43] = 0xFF;
    ASSERT_TRUE(vd::wav::parse(base, static_cast<size_t>(span), img, why)) << why;
    EXPECT_EQ(img.frames_size, 0xFFFFFFDBu);
    munmap(mem, static_cast<size_t>(span));
}
#endif

// ---- Writing ---------------------------------------------------------------

TEST(WriteScaled, CanonicalHeaderAndScaledFrames) {
    Bytes fmt18 = fmt_body(2, 48000, 16);
    add16(fmt18, 0);
    const Bytes image = riff({chunk("LIST", Bytes(3, 'i')), chunk("fmt ", fmt18),
                              chunk("data", samples16({1001, -1001, 32767, -32768}) + Bytes{0x11}, 9),
                              chunk("cue ", Bytes(8, 0))});
    const Image img = parse_ok(image);
    Bytes out(vd::wav::output_size(img) + 1, 0xEE);
    vd::wav::write_scaled(img, 5 / 10.0, out.data());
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
    EXPECT_EQ(again.format.channels, 2);
    EXPECT_EQ(again.format.frame_rate, 48000u);
    EXPECT_EQ(again.format.sample_width, 2);
    EXPECT_EQ(again.frames_size, 8u);
}

TEST(WriteScaled, EightAndThirtyTwoBitHeaders) {
    struct Row {
        Bytes image;
        double factor;
        Bytes want;
    };
    const Row rows[] = {
        {riff({fmt(1, 11025, 8), chunk("data", Bytes{0, 128, 255})}), 0.0,
         Bytes{'R', 'I', 'F', 'F', 39, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
               0x11, 0x2B, 0, 0, 0x11, 0x2B, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 3, 0, 0, 0, 128, 128, 128}},
        // 28 bits are written back as the 4 bytes they occupy.
        {riff({fmt(1, 96000, 28), chunk("data", samples32({-2147483648LL}))}), 1.0,
         Bytes{'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
               0x00, 0x77, 0x01, 0, 0x00, 0xDC, 0x05, 0, 4, 0, 32, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 0, 0x80}},
    };
    for (const Row& r : rows) {
        const Image img = parse_ok(r.image);
        Bytes out(vd::wav::output_size(img));
        vd::wav::write_scaled(img, r.factor, out.data());
        EXPECT_EQ(out, r.want);
    }
}

}  // namespace
