// Work of one load or save done on a thread of its own while the load goes on
// with its files: the digests of new originals, the scaled images.
#pragma once

#include "common/py/runtime.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vd::app::options {

// Jobs done in the order they were added, by `work`. The thread starts with
// the first job and never outlives the object; it touches no Python object,
// only what the jobs point to, which the caller keeps alive until wait() has
// returned. Where no thread can be started, wait() does the jobs itself.
template <class Job>
class LoadThread {
public:
    using Work = void (*)(Job&);
    explicit LoadThread(Work work) : work_(work) {}
    LoadThread(const LoadThread&) = delete;
    LoadThread& operator=(const LoadThread&) = delete;
    // Where the load stops early, its jobs are seen through all the same: the
    // thread never outlives what they point to.
    ~LoadThread() { wait(); }

    // `bytes`: how much the job works through, for when the thread is woken.
    void add(Job job, size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back({std::move(job), bytes});
        queued_bytes_ += bytes;
        if (!tried_thread_) {
            tried_thread_ = true;
            try {
                thread_ = std::thread(&LoadThread::serve, this);
            } catch (const std::system_error&) {
                // No thread to be had: wait() does the work on the caller's thread.
            }
        }
        if (idle_ && queued_bytes_ >= kWakeFrom) changed_.notify_all();
    }

    // Every job added is done, and the thread has ended. Called with the
    // interpreter lock held; waits with it released. The jobs stay, in their
    // order, until clear().
    void wait() {
        if (jobs_.empty() && !thread_.joinable()) return;
        PyThreadState* state = PyEval_SaveThread();
        finish();
        PyEval_RestoreThread(state);
    }

    size_t size() const { return jobs_.size(); }
    Job& operator[](size_t i) { return jobs_[i].job; }

    // Ready for a new set of jobs, on a thread of its own; after wait().
    void clear() {
        jobs_.clear();
        next_ = done_ = queued_bytes_ = 0;
        idle_ = closing_ = tried_thread_ = false;
    }

private:
    // An idle thread is woken once this much waits for it, not for every job:
    // each wake costs the adding thread a system call and a switch.
    static constexpr size_t kWakeFrom = 160 * 1024;

    struct Entry {
        Job job;
        size_t bytes;
    };

    void finish() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The caller joins in rather than wait for work still queued, and
            // the thread, left idle by work too small to wake it for, with it.
            if (idle_ && next_ < jobs_.size()) changed_.notify_all();
            while (take_one(lock)) {
            }
            changed_.wait(lock, [this] { return done_ == jobs_.size(); });
            closing_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    // Does the next job not yet taken; false when none is left. Called with mutex_ held.
    bool take_one(std::unique_lock<std::mutex>& lock) {
        if (next_ == jobs_.size()) return false;
        Entry& entry = jobs_[next_++];  // a deque: adding jobs moves none that is being done
        queued_bytes_ -= entry.bytes;
        lock.unlock();
        work_(entry.job);
        lock.lock();
        // Only finish() waits for jobs to be done, and only for the last one.
        if (++done_ == jobs_.size()) changed_.notify_all();
        return true;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (take_one(lock)) continue;
            if (closing_) return;
            idle_ = true;
            changed_.wait(lock);
            idle_ = false;
        }
    }

    Work work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> jobs_;
    size_t next_ = 0, done_ = 0;
    size_t queued_bytes_ = 0;  // of the jobs not yet taken
    bool idle_ = false;        // the thread waits for work
    bool closing_ = false;
    bool tried_thread_ = false;
    std::thread thread_;
};

}  // namespace vd::app::options
