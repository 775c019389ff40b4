// Digests of the kept originals, computed natively: no hashing module of the
// interpreter is needed, and none is imported.
#include "app/options/digests.h"

#include "codec/sha256.h"

#include <system_error>

namespace vd::app::options {

namespace {
// An idle thread is woken once this much waits for it, not for every sound:
// each wake costs the adding thread a system call and a switch.
constexpr size_t kWakeFrom = 160 * 1024;
}  // namespace

py::Ref digest(PyObject* bytes) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return {};
    std::string hex;
    // The bytes are immutable and held by the caller.
    py::without_lock_if_long(static_cast<size_t>(size), [&] {
        hex = sha256_hex(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    });
    return py::Ref::steal(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

bool Digests::add(PyObject* bytes) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), {}});
    queued_bytes_ += static_cast<size_t>(size);
    if (!tried_thread_) {
        tried_thread_ = true;
        try {
            thread_ = std::thread(&Digests::serve, this);
        } catch (const std::system_error&) {
            // No thread to be had: finish() does the work on the load's thread.
        }
    }
    if (idle_ && queued_bytes_ >= kWakeFrom) changed_.notify_all();
    return true;
}

bool Digests::take_one(std::unique_lock<std::mutex>& lock) {
    if (next_ == jobs_.size()) return false;
    Job& job = jobs_[next_++];
    queued_bytes_ -= job.size;
    lock.unlock();
    std::string hex = sha256_hex(job.data, job.size);
    lock.lock();
    job.hex = std::move(hex);
    // Only wait_all() waits for jobs to be done, and only for the last one.
    if (++done_ == jobs_.size()) changed_.notify_all();
    return true;
}

void Digests::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (take_one(lock)) continue;
        if (closing_) return;
        idle_ = true;
        changed_.wait(lock);
        idle_ = false;
    }
}

void Digests::wait_all() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The load's thread joins in rather than wait for work still queued.
        while (take_one(lock)) {
        }
        changed_.wait(lock, [this] { return done_ == jobs_.size(); });
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Digests::finish() {
    if (!jobs_.empty() || thread_.joinable()) {
        // Called with the interpreter lock held, as all of the app's code is.
        PyThreadState* state = PyEval_SaveThread();
        wait_all();
        PyEval_RestoreThread(state);
    }
    std::vector<std::string> hexes;
    hexes.reserve(jobs_.size());
    for (Job& job : jobs_) hexes.push_back(std::move(job.hex));
    jobs_.clear();
    next_ = done_ = queued_bytes_ = 0;
    idle_ = false;
    closing_ = false;
    tried_thread_ = false;
    return hexes;
}

}  // namespace vd::app::options
