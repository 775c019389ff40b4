// Scaling of large sample buffers with a helper thread that joins in while it
// is awake. Plain C++, no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/wav_codec.h"

namespace vd::wav {

// As scale_samples (same result, bit for bit), with the work cut into chunks
// that this thread and one long-lived helper thread take in turn. The caller
// never waits for the helper to wake: what the helper has not taken, the
// caller does itself, and it waits at most for the one chunk the helper holds.
// One job runs at a time; a call that finds the helper busy, or a process
// allowed onto one CPU only, scales on the calling thread alone. Between jobs
// the helper sleeps; it spins a little first only where the process has at
// least three CPUs, so that it never holds a core the game's threads need.
// Thread-safe.
void scale_samples_shared(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                          Encoding encoding = Encoding::pcm) noexcept;

// As write_scaled, through scale_samples_shared.
void write_scaled_shared(const Image& in, double factor, uint8_t* out) noexcept;

}  // namespace vd::wav
