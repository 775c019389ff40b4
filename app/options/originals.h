// The parent app's original sounds, kept in this app's own folder so that every
// run scales from them and never from a file an earlier run already scaled.
//
// apps/python/<app>/originals/ holds one copy per parent sound, by its file
// name, and manifest.json, which records per sound the SHA-256 of:
//   original  the kept copy;
//   written   the bytes this app last wrote completely to the parent's file;
//   pending   bytes this app was about to write (set before the write, cleared
//             after it), so that a write torn by a crash is still known as ours.
// A parent file matching none of them, with no write pending, was changed
// behind the app's back (the parent app was updated, or the user replaced it)
// and becomes the new original. Every file here is written to a temporary file
// beside it, flushed, then renamed over: a crash leaves the old or the new one.
#pragma once

#include "common/py/runtime.h"

#include <vector>

namespace vd::app::options::originals {

// The manifest's record of sounds, read from disk on the first call for an app
// object and kept in its attribute originals_manifest. An unreadable manifest
// is logged and started afresh: the parent's files are then met anew.
py::Ref manifest(PyObject* self);

struct Source {
    py::Ref data;       // the bytes to scale from
    bool kept = false;  // the original is safely kept: the parent's file may be rewritten
};

// What a parent sound whose file now holds `current` is to be scaled from,
// keeping `current` as the original when it is one. A failure to keep it is
// logged (one traceback) and leaves kept false. Fails only when logging fails.
bool source_of(PyObject* self, PyObject* name, PyObject* current, Source& out);

// Whether `orig_data` is the kept original of the sound `name`.
int is_kept(PyObject* self, PyObject* name, PyObject* orig_data);

struct Write {
    py::Ref name;
    py::Ref data;
    py::Ref digest;  // set by mark_pending
};

// Marks the writes about to be made, before the first of them.
bool mark_pending(PyObject* self, std::vector<Write>& writes);
// Records the writes that completed; the others stay pending.
bool mark_written(PyObject* self, const std::vector<Write>& completed);

}  // namespace vd::app::options::originals
