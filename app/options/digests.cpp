// Digests of the kept originals, computed natively: no hashing module of the
// interpreter is needed, and none is imported.
#include "app/options/digests.h"

#include "codec/sha256.h"

namespace vd::app::options {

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
    thread_.add({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), {}}, static_cast<size_t>(size));
    return true;
}

void Digests::hash(Job& job) { job.hex = sha256_hex(job.data, job.size); }

std::vector<std::string> Digests::finish() {
    thread_.wait();
    std::vector<std::string> hexes;
    hexes.reserve(thread_.size());
    for (size_t i = 0; i < thread_.size(); ++i) hexes.push_back(std::move(thread_[i].hex));
    thread_.clear();
    return hexes;
}

}  // namespace vd::app::options
