"""The kept originals against everything else that writes where the app does:
a second host on the same install, the player during a run, hard links, a file
system that ignores case, stray names in the keep folder, and a parent file
that cannot be read."""
import builtins
import fcntl
import os
import time

import pytest

import wavs
from support import APP, PARENT, ac, log_lines_settled, scale, store_level, tracebacks, vd
from test_originals import (KEEP, MANIFEST, assert_at_level, kept_names, originals, read, read_manifest,  # noqa: F401
                            run, write)

LOCK = KEEP + "/.lock"


def save_at(app, level):
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, level)
    ac.sim.click(app.close_button)


def log_with(text):
    return [line for line in log_lines_settled() if text in line]


@pytest.fixture
def sorted_listing(monkeypatch):
    """os.listdir in name order, so that a test knows which file a load reads first."""
    real_listdir = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path=".": sorted(real_listdir(path)))


# A replacement during a run: the player's new sound, or the kept original put back by hand.
@pytest.mark.parametrize("replaced_by", ["a new sound", "the original"])
def test_sound_replaced_during_a_run_is_kept_before_a_save(install, originals, replaced_by):
    app = run(5)
    new = wavs.pcm([12000, -12000, 6000]) if replaced_by == "a new sound" else originals["a.wav"]
    write(PARENT + "/a.wav", new)
    save_at(app, 2)
    assert read(KEEP + "/a.wav") == originals["a.wav"]
    if replaced_by == "a new sound":
        assert read(KEEP + "/2/a.wav") == new
        assert read_manifest()["sounds"]["a.wav"]["file"] == "2/a.wav"
    else:
        assert kept_names() == ["a.wav", "b.wav", "c.wav", "manifest.json"]
    assert read(PARENT + "/a.wav") == scale(new, 2)
    save_at(app, 7)  # the record scales from what was kept at the save
    assert read(PARENT + "/a.wav") == scale(new, 7)
    assert_at_level(app, {n: i for n, i in originals.items() if n != "a.wav"}, 7)
    assert not tracebacks(log_lines_settled())


def hold_lock():
    """The keep folder's lock, held as another host holds it; close() lets it go."""
    os.makedirs(KEEP, exist_ok=True)
    holder = open(LOCK, "a+b")
    fcntl.flock(holder.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    return holder


def test_a_host_waits_for_the_lock_of_another(install, originals):
    store_level(5)
    holder = hold_lock()
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    for _ in range(3):
        app.acUpdate(0.016)
    assert app.sound_files_list == [] and app.load_sound_files
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image
    holder.close()
    app.acUpdate(0.016)
    assert_at_level(app, originals, 5)
    # A save while the other host holds it: the level is stored, the files wait for a frame without it.
    holder = hold_lock()
    save_at(app, 4)
    app.acUpdate(0.016)
    assert_at_level(app, originals, 5)
    assert vd.Settings(APP)._get_sounds_level() == 4
    holder.close()
    app.acUpdate(0.016)
    assert_at_level(app, originals, 4)
    app.acUpdate(0.016)
    assert len(log_with("in use by another host")) == 2  # once per wait
    assert not tracebacks(log_lines_settled())


@pytest.mark.parametrize("lock", ["held", "not to be had"])
def test_second_host_between_the_scan_and_the_keep(install, originals, monkeypatch, sorted_listing, lock):
    """Host A has scanned the keep folder and read a.wav when host B, on the
    same install, keeps and scales every sound; then A reads b.wav, which B scaled."""
    if lock == "not to be had":
        # A file system without locks: the exclusive keep alone must hold.
        def no_locks(fd, how):
            raise OSError(37, "No locks available")
        monkeypatch.setattr(fcntl, "flock", no_locks)
    store_level(5)
    host_b = vd.Extra_Options_App(APP)
    host_b.acMain("1.0")
    host_a = vd.Extra_Options_App(APP)
    host_a.acMain("1.0")
    real_open = builtins.open
    reads = []

    def interleaved_open(path, mode="r", *args, **kwargs):
        if path == PARENT + "/b.wav" and mode == "rb" and not reads:
            reads.append(path)
            host_b.acUpdate(0.016)  # B's first frame, inside A's load
        return real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", interleaved_open)
    host_a.acUpdate(0.016)
    monkeypatch.setattr(builtins, "open", real_open)
    assert reads
    host_b.acUpdate(0.016)
    for name, image in originals.items():
        assert read(KEEP + "/" + name) == image, name
    assert kept_names() == ["a.wav", "b.wav", "c.wav", "manifest.json"]
    assert_at_level(host_a, originals, 5)
    assert sorted(r.file_name for r in host_b.sound_files_list) == ["a.wav", "b.wav", "c.wav"]
    assert not tracebacks(log_lines_settled())


@pytest.mark.parametrize("linked", ["before a start", "during a run"])
def test_parent_sound_linked_to_its_kept_original(install, originals, linked):
    app = run(5)
    if linked == "during a run":
        os.remove(PARENT + "/a.wav")
        os.link(KEEP + "/a.wav", PARENT + "/a.wav")  # put back as a backup tool that links does
        save_at(app, 2)
        level = 2
    else:
        os.remove(PARENT + "/a.wav")
        os.link(KEEP + "/a.wav", PARENT + "/a.wav")
        app = run(3)
        level = 3
    assert read(KEEP + "/a.wav") == originals["a.wav"]
    assert os.stat(KEEP + "/a.wav").st_nlink == 1  # the link is broken, the kept name keeps its bytes
    assert_at_level(app, originals, level)
    assert kept_names() == ["a.wav", "b.wav", "c.wav", "manifest.json"]


class CaseFolding:
    """os and open as a file system that ignores case (and keeps it) shows them,
    for every path below root: each component of a path names the entry whose
    name folds to the same text, where one does."""

    def __init__(self, root, monkeypatch):
        self.root = os.path.abspath(str(root))
        self.real = {name: getattr(os, name) for name in (
            "stat", "lstat", "listdir", "mkdir", "open", "remove", "unlink", "rmdir", "replace", "rename", "link")}
        self.real_open = builtins.open
        for name, function in self.real.items():
            monkeypatch.setattr(os, name, self.folding(function, 2 if name in ("replace", "rename", "link") else 1))
        monkeypatch.setattr(builtins, "open", self.folding(self.real_open, 1))

    def resolve(self, path):
        if not isinstance(path, str):
            return path
        absolute = os.path.abspath(path)
        if not absolute.startswith(self.root + os.sep):
            return path
        current = self.root
        for part in os.path.relpath(absolute, self.root).split(os.sep):
            candidate = os.path.join(current, part)
            try:
                self.real["lstat"](candidate)
            except OSError:
                try:
                    names = self.real["listdir"](current)
                except OSError:
                    names = []
                same = [name for name in names if name.casefold() == part.casefold()]
                if same:
                    candidate = os.path.join(current, same[0])
            current = candidate
        return current

    def folding(self, function, paths):
        def folded(*args, **kwargs):
            args = [self.resolve(a) if i < paths else a for i, a in enumerate(args)]
            return function(*args, **kwargs)
        return folded


def test_names_on_a_file_system_that_ignores_case(install, parent_sounds, monkeypatch):
    CaseFolding(install, monkeypatch)
    original = wavs.pcm([30000, -30000, 1001])
    write(PARENT + "/Alarm.wav", original)
    run(5)
    assert read(PARENT + "/alarm.wav") == scale(original, 5)  # the layer at work
    # The player renames it in case only: the same sound, at its level.
    os.rename(PARENT + "/Alarm.wav", PARENT + "/alarm.tmp")
    os.rename(PARENT + "/alarm.tmp", PARENT + "/alarm.wav")
    assert "alarm.wav" in os.listdir(PARENT)
    app = run(3)
    assert read(KEEP + "/Alarm.wav") == original
    assert kept_names() == ["Alarm.wav", "manifest.json"]
    assert read(PARENT + "/alarm.wav") == scale(original, 3)
    # An update under the new case: a new generation of that sound.
    update = wavs.pcm([8000, -8000])
    write(PARENT + "/alarm.wav", update)
    app = run(3)
    assert read(KEEP + "/Alarm.wav") == original and read(KEEP + "/2/alarm.wav") == update
    assert read_manifest()["sounds"] == {"alarm.wav": {"file": "2/alarm.wav", "sha256": __import__("hashlib").sha256(
        update).hexdigest()}}
    assert [r.file_name for r in app.sound_files_list] == ["alarm.wav"]
    assert read(PARENT + "/alarm.wav") == scale(update, 3)
    assert not tracebacks(log_lines_settled())


# Names in the keep folder that are no generation: numbers past a long of
# either bitness, past a 64-bit long's last step, another script's digit, and
# a file with the name the next generation's folder would have.
STRAY = {
    "twenty digits": ("99999999999999999999", "folder", "2"),
    "64-bit long's largest": ("9223372036854775807", "folder", "2"),
    "past 32 bits": ("2147483648", "folder", "2"),
    "past 32 bits unsigned": ("4294967297", "folder", "2"),
    "Arabic-Indic three": ("\u0663", "folder", "2"),
    "ten digits": ("1000000000", "folder", "2"),
    "file named 2": ("2", "file", "3"),
}


@pytest.mark.parametrize("case", sorted(STRAY))
def test_stray_names_in_the_keep_folder(install, originals, case):
    name, kind, next_generation = STRAY[case]
    run(5)
    stray = KEEP + "/" + name
    if kind == "folder":
        os.mkdir(stray)
        write(stray + "/a.wav", wavs.pcm([1, 2, 3]))  # as though it held a generation of a.wav
    else:
        write(stray, b"not a generation")
    ac.sim.reset()
    update = wavs.pcm([20000, -20000])
    write(PARENT + "/a.wav", update)
    app = run(5)
    assert read(KEEP + "/%s/a.wav" % next_generation) == update
    assert read_manifest()["sounds"]["a.wav"]["file"] == next_generation + "/a.wav"
    assert read(PARENT + "/a.wav") == scale(update, 5)
    # A save that scans again logs nothing more.
    write(PARENT + "/b.wav", update)
    save_at(app, 2)
    assert read(KEEP + "/%s/b.wav" % next_generation) == update
    assert read(PARENT + "/b.wav") == scale(update, 2)
    assert not tracebacks(log_lines_settled())
    assert len(log_with("Keep folder name ignored")) == 1 and stray in log_with("Keep folder name ignored")[0]


def test_parent_file_that_cannot_be_read(install, originals, refuse_open):
    refuse_open(lambda path, mode: path == PARENT + "/c.wav" and "r" in mode, PermissionError("no reading c.wav"))
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    frames = 120
    started = time.perf_counter()
    for _ in range(frames):
        app.acUpdate(0.016)  # raises nothing
    spent = time.perf_counter() - started
    print("a frame with one unreadable parent file: %.1f us on average over %d" % (spent / frames * 1e6, frames))
    assert sorted(r.file_name for r in app.sound_files_list) == ["a.wav", "b.wav"]
    assert len(tracebacks(log_lines_settled())) == 1
    # Its traceback again once per change of the file.
    os.utime(PARENT + "/c.wav", ns=(1, 1))
    for _ in range(3):
        app.acUpdate(0.016)
    assert len(tracebacks(log_lines_settled())) == 2
    # Readable again: the next frame finishes the load.
    refuse_open.stop()
    app.acUpdate(0.016)
    assert sorted(r.file_name for r in app.sound_files_list) == ["a.wav", "b.wav", "c.wav"]
    assert not app.load_sound_files
    assert read(KEEP + "/c.wav") == originals["c.wav"]
    assert len(tracebacks(log_lines_settled())) == 2


def test_lost_manifest_and_an_empty_parent_file(install, originals):
    # a.wav was updated, then went back to its first sound: the older generation is current.
    run(5)
    update = wavs.pcm([20000, -20000])
    write(PARENT + "/a.wav", update)
    run(5)
    write(PARENT + "/a.wav", originals["a.wav"])
    run(5)
    assert read_manifest()["sounds"]["a.wav"]["file"] == "a.wav"
    os.remove(MANIFEST)
    write(PARENT + "/a.wav", b"")  # as a write torn at its start leaves it
    app = run(5)
    assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 5)
    assert read_manifest()["sounds"]["a.wav"]["file"] == "a.wav"
    assert_at_level(app, originals, 5)
