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
// or any of those cut short (a write torn by a crash or a power loss), also
// where the file kept its full size and reads as zeros after the part written.
// Anything else is a new original. So a damaged or deleted manifest loses
// nothing: the kept files and the parent's files say what it needs.
//
// No kept file is ever written over, by construction: a new original is first
// written under a temporary name of its own, then given its kept name only where
// that name is free (a hard link, or an exclusive creation where the file system
// has no links); a name found taken means another host kept something
// meanwhile, and the sound is chosen again from a new scan. Two hosts on one
// install take turns besides: a load or a save holds the keep folder's lock.
// Where the file system ignores case (Windows, or a parent folder that proves
// to), sounds are matched with their kept files by their case-folded names.
#pragma once

#include "app/options/digests.h"
#include "common/py/runtime.h"

#include <utility>
#include <vector>

namespace vd::app::options::originals {

struct Taken {
    py::Ref original;       // the bytes to scale from: the kept original, or the file itself when not kept
    bool kept = false;      // the original is safely kept: the parent's file may be rewritten
    bool at_level = false;  // the parent's file already holds the original at the level asked
    bool recorded = true;   // false until the manifest of this load is written
    py::Ref why;            // when not kept: why, in one line
};

// One load's or save's work on the kept originals: one scan of the keep folder
// (again where a new original's name was taken meanwhile), the manifest read
// afresh and its changes gathered, and written once by commit().
class Keeper {
public:
    // fold: the file system finds names whatever their case (folds_case).
    Keeper(PyObject* self, bool fold) : self_(self), fold_(fold) {}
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
    // 1 when settled, 0 when the name a new original was to have was taken
    // meanwhile (scan again, choose again), -1 with an exception set.
    int choose(PyObject* name, PyObject* current, long level, Taken& out);
    py::Ref candidates(PyObject* key, PyObject* current_file);
    int check_kept_copy(PyObject* name, PyObject* entry, PyObject* current_file, const py::Ref& current_copy,
                        PyObject* current, py::Ref& current_digest);
    int keep_new(PyObject* name, PyObject* key, PyObject* current, py::Ref current_digest, Taken& out);
    bool record(PyObject* name, PyObject* key, PyObject* entry);
    py::Ref key(PyObject* name);
    int same_name(PyObject* a, PyObject* b);
    bool digest_later(PyObject* entry, PyObject* data);
    bool read_manifests();
    bool log_rebuilt(PyObject* why);
    bool scan();
    bool sync_later(PyObject* folder);

    PyObject* self_;
    bool fold_;
    py::Ref sounds_;                // this session's copy of the manifest; the app's once written
    py::Ref names_;                 // key -> the sound's name in sounds_
    py::Ref kept_files_;            // key -> [(generation, relative path), ...], newest first; made by scan()
    py::Ref taken_;                 // the app object's originals_kept
    std::vector<py::Ref> to_sync_;  // folders with new names since the last sync
    std::vector<std::pair<py::Ref, py::Ref>> awaiting_digest_;  // (manifest entry, its bytes), in digests_'s order
    bool changed_ = false;
    bool folder_there_ = false;  // the keep folder was found or made by this keeper
    Digests digests_;  // declared last: destroyed first, its thread ends before the bytes are released
};

// The lock of the keep folder (originals/.lock), held by one host at a time
// for the whole of a load or a save: fcntl's flock on POSIX, msvcrt.locking
// on Windows. Released when the object goes.
class KeepLock {
public:
    explicit KeepLock(PyObject* self) : self_(self) {}
    KeepLock(const KeepLock&) = delete;
    KeepLock& operator=(const KeepLock&) = delete;
    ~KeepLock();

    // 1 once held, and also where the folder can hold no lock at all (logged
    // once; the work goes on as it would alone). 0 when another host keeps it
    // for longer than a frame may wait: logged once, until it is had again.
    // -1 with an exception set.
    int take();

private:
    PyObject* self_;
    py::Ref fd_;
    py::Ref unlock_;  // (function, arguments) that let the lock go, before fd_ is closed
};

// Whether `folder` finds names whatever their case: always on Windows, and
// elsewhere where its own name in another case is the same folder. 1, 0, or
// -1 with an exception set.
int folds_case(PyObject* folder);

// What os.stat says of the file at path that changes when anything writes
// it: (size, mtime_ns, ctime_ns, inode, device, links); None where there is no file.
py::Ref stamp(PyObject* path);
// The same stamp, of a result of os.stat or os.lstat already had.
py::Ref stamp_of(PyObject* status);

// Whether `orig_data` is the kept original the load took over for `name`.
int is_kept(PyObject* self, PyObject* name, PyObject* orig_data);

// Why a sound the load could not take over is left as it is.
py::Ref not_kept_why(PyObject* self, PyObject* name);

// Logs the text of format once per app object and key (PyUnicode_FromFormat
// with the arguments after it); forget_logged lets the key be logged again.
bool log_once(PyObject* self, const char* key, const char* format, ...);
bool forget_logged(PyObject* self, const char* key);

}  // namespace vd::app::options::originals
