// SHA-256 digests of new originals, worked out on a thread of the load's own
// while the load goes on reading and keeping the other files.
#pragma once

#include "common/py/runtime.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vd::app::options {

// A digest as the manifest records it: SHA-256 in lowercase hex.
py::Ref digest(PyObject* bytes);

// Digests of bytes objects, in the order they were added. The thread starts
// with the first one and never outlives the object; it touches no Python
// object, only the buffers of the bytes, which the caller keeps alive until
// finish(). Where no thread can be started, finish() hashes them all itself.
class Digests {
public:
    Digests() = default;
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;
    ~Digests() { finish(); }

    // False with an exception set when `bytes` is not a bytes object.
    bool add(PyObject* bytes);
    // The hex digest of each added object; the thread has ended on return.
    // Waits with the interpreter lock released when the lock is held.
    std::vector<std::string> finish();
    size_t size() const { return jobs_.size(); }

private:
    struct Job {
        const uint8_t* data;
        size_t size;
        std::string hex;
    };
    void serve();
    // Hashes the next job not yet taken; false when none is left. Called with mutex_ held.
    bool take_one(std::unique_lock<std::mutex>& lock);
    void wait_all();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;  // a deque: adding one moves none that a thread is hashing
    size_t next_ = 0, done_ = 0;
    size_t queued_bytes_ = 0;  // of the jobs not yet taken
    bool idle_ = false;        // the thread waits for work
    bool closing_ = false;
    bool tried_thread_ = false;
    std::thread thread_;
};

}  // namespace vd::app::options
