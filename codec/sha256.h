// SHA-256 (FIPS 180-4) of a byte span, for the digests the manifest of kept
// originals records. Plain C++, no interpreter: the app hashes off the
// interpreter lock, and needs no hashing module of the interpreter's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vd {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(const uint8_t* data, size_t size) noexcept;
// The same without the CPU's SHA extensions, for the tests to hold one to the other.
Sha256 sha256_plain(const uint8_t* data, size_t size) noexcept;

// The digest as 64 lowercase hex digits, as hashlib's hexdigest() gives it.
std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace vd
