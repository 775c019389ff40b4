// The parent app's original sounds, kept in this app's own folder so that every
// run scales from them and never from a file an earlier run already scaled.
//
// apps/python/<app>/originals/ holds the first kept copy of each parent sound
// by its file name; a later original of the same sound (the parent app was
// updated, or the user replaced the file) goes beside it into a numbered
// folder, originals/2/<name>, originals/3/<name>, ..., and no kept copy is ever
// overwritten or deleted. manifest.json records, per sound, which kept file is
// current and its SHA-256.
//
// A parent file is told apart by what it holds: it is the app's own when it is
// a kept original scaled at any level from 0 to 10, the original itself, empty,
// or any of those cut short (a write torn by a crash or a power loss). Anything
// else is a new original. So a damaged or deleted manifest loses nothing: the
// kept files and the parent's files say what it needs.
#pragma once

#include "app/options/digests.h"
#include "common/py/runtime.h"

#include <utility>
#include <vector>

namespace vd::app::options::originals {

// The manifest's record of sounds, read from disk on the first call for an app
// object and kept in its attribute originals_manifest. An unreadable manifest
// is logged and started afresh; the kept files then rebuild it. When that
// first read finds it damaged or missing, *rebuilt says why.
py::Ref manifest(PyObject* self, py::Ref* rebuilt = nullptr);

struct Taken {
    py::Ref original;       // the bytes to scale from: the kept original, or the file itself when not kept
    bool kept = false;      // the original is safely kept: the parent's file may be rewritten
    bool at_level = false;  // the parent's file already holds the original at the level asked
    bool recorded = true;   // false until the manifest of this load is written
    py::Ref why;            // when not kept: why, in one line
};

// One load's work on the kept originals: one scan of the keep folder, the
// manifest's changes gathered, and written once by commit().
class Keeper {
public:
    explicit Keeper(PyObject* self) : self_(self) {}
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // What the parent sound `name`, whose file holds `current`, is scaled from
    // at `level`; keeps `current` as a new original when it is one. A failure
    // to keep or to find the original is logged (one traceback) and leaves
    // kept false. Fails only when logging fails.
    bool take(PyObject* name, PyObject* current, PyObject* level, Taken& out);

    // Syncs the keep folders and writes the manifest once, if anything changed.
    // False with an exception set when the changes could not be recorded.
    bool commit();

private:
    bool choose(PyObject* name, PyObject* current, long level, Taken& out);
    bool keep_new(PyObject* name, PyObject* current, py::Ref current_digest, Taken& out);
    bool digest_later(PyObject* entry, PyObject* data);
    bool scan();
    bool sync_later(PyObject* folder);
    bool log_rebuilt(PyObject* why);

    PyObject* self_;
    py::Ref sounds_;                // this load's copy of the manifest; the app's once written
    py::Ref kept_files_;            // name -> [relative path, ...], newest first; made by scan()
    py::Ref taken_;                 // the app object's originals_kept
    std::vector<py::Ref> to_sync_;  // folders with new names since the last sync
    std::vector<std::pair<py::Ref, py::Ref>> awaiting_digest_;  // (manifest entry, its bytes), in digests_'s order
    Digests digests_;  // declared last: destroyed first, its thread ends before the bytes are released
    bool changed_ = false;
};

// Whether `orig_data` is the kept original the load took over for `name`.
int is_kept(PyObject* self, PyObject* name, PyObject* orig_data);

// Why a sound the load could not take over is left as it is.
py::Ref not_kept_why(PyObject* self, PyObject* name);

}  // namespace vd::app::options::originals
