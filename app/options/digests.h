// SHA-256 digests of new originals, worked out on a thread of the load's own
// while the load goes on reading and keeping the other files.
#pragma once

#include "app/options/load_thread.h"
#include "common/py/runtime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vd::app::options {

// A digest as the manifest records it: SHA-256 in lowercase hex.
py::Ref digest(PyObject* bytes);

// Digests of bytes objects, in the order they were added, worked out on a
// LoadThread: the caller keeps the bytes alive until finish().
class Digests {
public:
    // False with an exception set when `bytes` is not a bytes object.
    bool add(PyObject* bytes);
    // The hex digest of each added object; the thread has ended on return.
    // Called with the interpreter lock held; waits with it released.
    std::vector<std::string> finish();
    size_t size() const { return thread_.size(); }

private:
    struct Job {
        const uint8_t* data;
        size_t size;
        std::string hex;
    };
    static void hash(Job& job);

    LoadThread<Job> thread_{&Digests::hash};
};

}  // namespace vd::app::options
