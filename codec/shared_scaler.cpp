// The helper thread of scale_samples_shared and the chunk hand-out it shares
// with the calling thread.
#include "codec/shared_scaler.h"

#include "codec/wav_codec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_IX86)
#include <emmintrin.h>
#define VD_CPU_RELAX() _mm_pause()
#else
#define VD_CPU_RELAX() std::this_thread::yield()
#endif

namespace vd::wav {

namespace {

// A chunk is a few microseconds of work: small enough that the caller never
// waits long for the helper's last one, large enough that handing it out is free.
// Each job rounds it down to whole samples.
constexpr size_t kChunk = 16 * 1024;
// How long the helper stays awake after a job where the process has CPUs to
// spare: long enough to catch a job that follows straight on, short beside
// the work of one. Past it, and always on fewer CPUs, the helper sleeps and
// the next job wakes it.
constexpr auto kStayAwake = std::chrono::microseconds(20);
constexpr unsigned kSpinFromCpus = 3;
// Waking a sleeping helper costs the caller a system call, and the helper
// needs tens of microseconds to come in: only a job of this size outlasts that.
constexpr size_t kWakeFrom = 512 * 1024;

// The CPUs this process may run on, which a game may have narrowed to some of
// the machine's: a helper on a CPU the caller also needs would only slow it.
unsigned allowed_cpus() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
#elif defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

// The job in hand is published as one word, so that taking a chunk is one
// compare-and-swap that can only succeed for the job it was read for:
// generation (24 bits) | chunk count (20 bits) | next chunk (20 bits).
constexpr int kIndexBits = 20;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr size_t kMaxChunks = kIndexMask - 2;

uint64_t count_of(uint64_t ticket) { return (ticket >> kIndexBits) & kIndexMask; }
uint64_t next_of(uint64_t ticket) { return ticket & kIndexMask; }
uint64_t generation_of(uint64_t ticket) { return ticket >> (2 * kIndexBits); }

class Helper {
public:
    // The helper, started on first use; null where no thread can be had.
    static Helper* get() {
        static Helper* helper = start();
        return helper;
    }

    // Runs the job with the helper's help, unless another job holds it.
    bool run(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor, Encoding encoding) {
        std::unique_lock<std::mutex> slot(slot_, std::try_to_lock);
        if (!slot.owns_lock()) return false;
        // Should the helper fall asleep right after this, the job goes out
        // unannounced and the caller does all of it.
        if (bytes < kWakeFrom && sleeping_.load()) return false;
        in_ = in;
        out_ = out;
        bytes_ = bytes;
        width_ = width;
        factor_ = factor;
        encoding_ = encoding;
        chunk_ = kChunk - kChunk % width;
        const uint64_t chunks = (bytes + chunk_ - 1) / chunk_;
        remaining_.store(chunks, std::memory_order_relaxed);
        ++generation_;
        // Sequentially consistent with the helper's going to sleep: either it
        // sees this job before it sleeps, or this call sees it asleep.
        ticket_.store(generation_ << (2 * kIndexBits) | chunks << kIndexBits);
        if (sleeping_.load()) {
            // Through the lock, so that the helper is in its wait by now;
            // outside it, so that it does not wake only to block on it.
            { std::lock_guard<std::mutex> lock(sleep_); }
            wake_.notify_one();
        }
        uint64_t ticket = ticket_.load(std::memory_order_acquire);
        while (take(ticket)) {
        }
        // Only a chunk the helper took can be left; it is a few microseconds.
        while (remaining_.load(std::memory_order_acquire) != 0) VD_CPU_RELAX();
        return true;
    }

private:
    explicit Helper(bool spin) : spin_(spin) {}

    static Helper* start() {
        const unsigned cpus = allowed_cpus();
        if (cpus < 2) return nullptr;
        // Never destroyed: the thread lives as long as the process, and a
        // destructor at exit would have to stop a thread that may be asleep.
        Helper* helper = nullptr;
        try {
            helper = new Helper(cpus >= kSpinFromCpus);
            std::thread(&Helper::serve, helper).detach();
        } catch (...) {
            delete helper;
            return nullptr;
        }
        return helper;
    }

    // Takes and scales the next chunk of the job `ticket` was read for; false
    // once that job has no chunk left (or is no longer the one in hand).
    bool take(uint64_t& ticket) {
        for (;;) {
            const uint64_t index = next_of(ticket);
            if (index >= count_of(ticket)) return false;
            if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                const size_t begin = static_cast<size_t>(index) * chunk_;
                const size_t length = bytes_ - begin < chunk_ ? bytes_ - begin : chunk_;
                scale_samples(in_ + begin, out_ + begin, length, width_, factor_, encoding_);
                remaining_.fetch_sub(1, std::memory_order_release);
                ticket = ticket_.load(std::memory_order_acquire);
                return true;
            }
            // `ticket` now holds the current value: another job, or the next chunk.
        }
    }

    void serve() {
        uint64_t seen = 0;
        for (;;) {
            uint64_t ticket = wait_for_job(seen);
            while (take(ticket)) {
            }
            seen = generation_of(ticket);
        }
    }

    // The ticket of a job after `seen` that still has chunks to take.
    uint64_t wait_for_job(uint64_t seen) {
        bool spin = spin_;
        const auto awake_until = std::chrono::steady_clock::now() + kStayAwake;
        for (unsigned spins = 1;; ++spins) {
            const uint64_t ticket = ticket_.load(std::memory_order_acquire);
            if (generation_of(ticket) != seen) {
                if (next_of(ticket) < count_of(ticket)) return ticket;
                seen = generation_of(ticket);  // done before this thread came to it
            }
            if (spin && spins % 16 == 0 && std::chrono::steady_clock::now() > awake_until) spin = false;
            if (spin) {
                VD_CPU_RELAX();
            } else {
                sleep_until_posted(seen);
            }
        }
    }

    void sleep_until_posted(uint64_t seen) {
        std::unique_lock<std::mutex> lock(sleep_);
        sleeping_.store(true);
        wake_.wait(lock, [&] { return generation_of(ticket_.load()) != seen; });
        sleeping_.store(false);
    }

    std::mutex slot_;  // one job at a time
    uint64_t generation_ = 0;
    std::atomic<uint64_t> ticket_{0};
    std::atomic<uint64_t> remaining_{0};
    // The job in hand: written before its ticket is published, read only by
    // whoever took one of its chunks, and not changed until all are done.
    const uint8_t* in_ = nullptr;
    uint8_t* out_ = nullptr;
    size_t bytes_ = 0;
    unsigned width_ = 0;
    double factor_ = 0;
    Encoding encoding_ = Encoding::pcm;
    size_t chunk_ = kChunk;

    const bool spin_;  // whether to stay awake a little after a job

    std::mutex sleep_;
    std::condition_variable wake_;
    std::atomic<bool> sleeping_{false};
};

}  // namespace

void scale_samples_shared(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor,
                          Encoding encoding) noexcept {
    // Chunks must not split a sample; other widths are copied, which needs no help.
    const bool scaled = scalable(width, encoding);
    if (scaled && bytes % width == 0 && bytes > 2 * kChunk && bytes / (kChunk - kChunk % width) < kMaxChunks) {
        Helper* helper = Helper::get();
        if (helper && helper->run(in, out, bytes, width, factor, encoding)) return;
    }
    scale_samples(in, out, bytes, width, factor, encoding);
}

void write_scaled_shared(const Image& in, double factor, uint8_t* out) noexcept {
    write_header(in, out);
    scale_samples_shared(in.frames, out + header_size(in), in.frames_size, in.format.sample_width, factor,
                         in.format.encoding);
}

}  // namespace vd::wav
