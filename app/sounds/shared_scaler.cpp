// The helper thread of scale_samples_shared and the chunk hand-out it shares
// with the calling thread.
#include "app/sounds/shared_scaler.h"

#include "app/sounds/wav_codec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
constexpr size_t kChunk = 16 * 1024;  // a multiple of every sample width
// How long the helper stays awake after its last chunk: a save rewrites its
// sounds one after another, and a sleeping helper would miss most of them.
constexpr auto kStayAwake = std::chrono::microseconds(300);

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
    bool run(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor) {
        std::unique_lock<std::mutex> slot(slot_, std::try_to_lock);
        if (!slot.owns_lock()) return false;
        in_ = in;
        out_ = out;
        bytes_ = bytes;
        width_ = width;
        factor_ = factor;
        const uint64_t chunks = (bytes + kChunk - 1) / kChunk;
        remaining_.store(chunks, std::memory_order_relaxed);
        ++generation_;
        // Sequentially consistent with the helper's going to sleep: either it
        // sees this job before it sleeps, or this call sees it asleep.
        ticket_.store(generation_ << (2 * kIndexBits) | chunks << kIndexBits);
        if (sleeping_.load()) {
            std::lock_guard<std::mutex> lock(sleep_);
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
    static Helper* start() {
        if (std::thread::hardware_concurrency() < 2) return nullptr;
        // Never destroyed: the thread lives as long as the process, and a
        // destructor at exit would have to stop a thread that may be asleep.
        Helper* helper = nullptr;
        try {
            helper = new Helper;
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
                const size_t begin = static_cast<size_t>(index) * kChunk;
                const size_t length = bytes_ - begin < kChunk ? bytes_ - begin : kChunk;
                scale_samples(in_ + begin, out_ + begin, length, width_, factor_);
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
            auto awake_until = std::chrono::steady_clock::now() + kStayAwake;
            uint64_t ticket = ticket_.load(std::memory_order_acquire);
            unsigned spins = 0;
            while (generation_of(ticket) == seen || next_of(ticket) >= count_of(ticket)) {
                seen = generation_of(ticket);
                if (++spins % 64 == 0 && std::chrono::steady_clock::now() > awake_until) {
                    sleep_until_posted(seen);
                    awake_until = std::chrono::steady_clock::now() + kStayAwake;
                }
                VD_CPU_RELAX();
                ticket = ticket_.load(std::memory_order_acquire);
            }
            while (take(ticket)) {
            }
            seen = generation_of(ticket);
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

    std::mutex sleep_;
    std::condition_variable wake_;
    std::atomic<bool> sleeping_{false};
};

}  // namespace

void scale_samples_shared(const uint8_t* in, uint8_t* out, size_t bytes, unsigned width, double factor) noexcept {
    // Chunks must not split a sample; other widths are copied, which needs no help.
    const bool splittable = (width == 1 || width == 2 || width == 4) && bytes % width == 0;
    if (splittable && bytes > 2 * kChunk && bytes / kChunk < kMaxChunks) {
        Helper* helper = Helper::get();
        if (helper && helper->run(in, out, bytes, width, factor)) return;
    }
    scale_samples(in, out, bytes, width, factor);
}

void write_scaled_shared(const Image& in, double factor, uint8_t* out) noexcept {
    write_header(in, out);
    scale_samples_shared(in.frames, out + kHeaderSize, in.frames_size, in.format.sample_width, factor);
}

}  // namespace vd::wav
