// SHA-256 of whole sounds, hashed once per new original on a worker thread:
// with the CPU's SHA extensions where it has them (checked at run time), else
// in plain C++. Both give the same digest.
#include "codec/sha256.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <immintrin.h>
// Left undefined on other targets, where `#if VD_SHA_NI` reads it as 0 and compress_plain is the
// only choice. It says the build can emit the instructions, not that the CPU can run them.
#define VD_SHA_NI 1
#endif

namespace vd {

namespace {

// compress_ni loads these four at a time, so they must stay contiguous and in round order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Each byte is widened before its shift, so one of 0x80 or more never reaches the sign bit of an
// int.
inline uint32_t load_be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void compress_one(uint32_t state[8], const uint8_t block[64]);

void compress_plain(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks; --blocks, data += 64) compress_one(state, data);
}

#if VD_SHA_NI
// The state as the SHA instructions take it: ABEF and CDGH. Each 16-byte step
// does four rounds; the message schedule is worked out four words at a time.
__attribute__((target("sha,sse4.1"))) void compress_ni(uint32_t state[8], const uint8_t* data, size_t blocks) {
    // Reverses the bytes within each 32-bit lane, since the message words are big-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The register names list lanes from highest to lowest: a loaded state of a, b, c, d becomes
    // c, d, a, b here.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks; --blocks, data += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];  // w[i % 4]: the words of rounds 4i to 4i + 3
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
            } else {
                // w[i % 4] still holds the words of four steps back. For i = 4 this gives w[0] +
                // s0(w[1]) in the lowest lane, `mid` supplies w[9], and msg2 adds s1(w[14]). That
                // last step also feeds the two words it has just made into the upper two.
                const __m128i older = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
                const __m128i mid = _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4);
                w[i % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(older, mid), w[(i + 3) % 4]);
            }
            __m128i message =
                _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
            // Two rounds use the low two words of `message` and return the new ABEF, while the old
            // ABEF serves as the new CDGH. The variables thus swap roles here, and the second call
            // swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the lane order set up before the loop, so state[] again runs from a to h.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// SSSE3 and SSE4.1 (leaf 1, ECX bits 9 and 19) and SHA (leaf 7, EBX bit 29).
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19))) return false;
    // Leaf 7 has subleaves, so the count form asks for subleaf 0 explicitly.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
}
#endif

using Compress = void (*)(uint32_t*, const uint8_t*, size_t);

Compress chosen_compress() {
#if VD_SHA_NI
    // The CPU is queried once, on first use; initialization of a local static is thread-safe.
    static const Compress chosen = cpu_has_sha() ? compress_ni : compress_plain;
    return chosen;
#else
    return compress_plain;
#endif
}


void compress_one(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifted from h backwards, so each value is copied before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the incoming state chains each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Whole blocks are compressed straight from `data`; only the remainder is copied, into a stack
// buffer.
Sha256 digest_with(Compress compress, const uint8_t* data, size_t size) noexcept {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const size_t whole = size - size % 64;
    if (whole) compress(state, data, whole / 64);
    // The tail, the 0x80 marker and the length in bits fill one or two blocks.
    uint8_t tail[128] = {};
    const size_t rest = size - whole;
    // With size 0 neither this copy nor the block pass runs, so `data` may then be null.
    if (rest) std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The marker and length need 9 bytes: a rest of 55 just fills 64, while 56 needs a second
    // block.
    const size_t tail_size = rest < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    // Writes the length big-endian from the last byte back: 3 bytes of input are 24 bits, so the
    // block ends in 0x18.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state, tail, tail_size / 64);
    Sha256 digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
    return digest;
}

}  // namespace

Sha256 sha256(const uint8_t* data, size_t size) noexcept { return digest_with(chosen_compress(), data, size); }

Sha256 sha256_plain(const uint8_t* data, size_t size) noexcept { return digest_with(compress_plain, data, size); }

std::string sha256_hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const Sha256 digest = sha256(data, size);
    std::string hex(64, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        // High half first: 0xba becomes "ba".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

}  // namespace vd
