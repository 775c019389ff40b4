"""The parent app's originals, kept across runs: no compounding, changes behind
the app's back, retried loads, faults, and crashes at any moment."""
import builtins
import hashlib
import io
import json
import os
import random
import re
import signal
import struct
import subprocess
import time

import pytest

import wavs
from support import APP, HOST, PARENT, SETTINGS, STAGE, ac, log_lines_settled, scale, store_level, tracebacks, vd

KEEP = "apps/python/%s/originals" % APP
MANIFEST = KEEP + "/manifest.json"
BACKUP = KEEP + "/manifest.backup.json"
LOUD = [30000, -30000, -32768, 32767, 1001, -1001, 7, 0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_manifest():
    with open(MANIFEST) as f:
        return json.load(f)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def kept_names():
    """The names in the keep folder but its lock file and the manifest's copy."""
    return sorted(name for name in os.listdir(KEEP) if name not in (".lock", "manifest.backup.json"))


def run(level=None, save_at=None):
    """One run of the app: construction, window, first frame, and a save at
    save_at when given. Returns the app object."""
    if level is not None:
        store_level(level)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    app.acUpdate(0.016)
    if save_at is not None:
        ac.sim.show(app.ac_extra_options_app)
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, save_at)
        ac.sim.click(app.close_button)
    return app


@pytest.fixture
def originals(parent_sounds):
    images = {"a.wav": wavs.pcm(LOUD), "b.wav": wavs.pcm(LOUD, channels=2),
              "c.wav": wavs.pcm([0, 255, 128, 10], width=1)}
    for name, image in images.items():
        (parent_sounds / name).write_bytes(image)
    return images


def assert_at_level(app, originals, level):
    for name, image in originals.items():
        on_disk = read(PARENT + "/" + name)
        expected = [scale(image, level)] + ([image] if level == 10 else [])
        assert on_disk in expected, (name, level)
        assert read(KEEP + "/" + name) == image


def test_levels_never_compound(install, originals):
    app = run(5)
    assert_at_level(app, originals, 5)
    for level, save_at in ((5, None), (5, 0), (0, 10), (10, 3), (3, None)):
        app = run(level, save_at)
        assert_at_level(app, originals, level if save_at is None else save_at)
    assert wavs.samples(read(PARENT + "/a.wav")) == [int(v * (3 / 10)) for v in LOUD]


def test_zero_then_full_brings_the_samples_back(install, originals):
    run(0)
    assert set(wavs.samples(read(PARENT + "/a.wav"))) == {0}
    run(0, save_at=10)
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image


def test_records_scale_from_the_kept_original(install, originals):
    run(4)
    app = run(4)
    for record in app.sound_files_list:
        assert record.orig_data == originals[record.file_name]


def test_the_load_scales_with_whatever_stands_in_for_create_new_sounds(install, originals):
    # The app's own scalings are made beside the load's file work; another in its place is called as ever.
    store_level(4)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    calls = []

    def stand_in(data, level):
        calls.append(level)
        return b"scaled to %d: " % level + data

    app._create_new_sounds = stand_in
    app.acUpdate(0.016)
    assert calls == [4] * (1 + len(originals))  # the test sound and each parent sound
    for record in app.sound_files_list:
        assert read(PARENT + "/" + record.file_name) == record.play_data == stand_in(originals[record.file_name], 4)


def test_keep_folder_layout(install, originals):
    run(6)
    assert sorted(os.listdir(KEEP)) == [".lock", "a.wav", "b.wav", "c.wav", "manifest.backup.json", "manifest.json"]
    assert read(KEEP + "/manifest.backup.json") == read(MANIFEST)
    assert read_manifest() == {"format": 2, "sounds": {
        name: {"file": name, "sha256": sha256(image)} for name, image in originals.items()}}
    assert sorted(os.listdir(PARENT)) == ["a.wav", "b.wav", "c.wav"]  # nothing of ours in the parent's folder


def test_parent_updates_are_kept_beside_the_old_originals(install, originals):
    run(5)
    first, second = wavs.pcm([20000, -20000]), wavs.pcm([8000, -8000, 4000])
    write(PARENT + "/a.wav", first)
    run(5)
    write(PARENT + "/a.wav", second)
    run(5)
    assert wavs.samples(read(PARENT + "/a.wav")) == [4000, -4000, 2000]
    assert (read(KEEP + "/a.wav"), read(KEEP + "/2/a.wav"), read(KEEP + "/3/a.wav")) == (
        originals["a.wav"], first, second)
    assert read_manifest()["sounds"]["a.wav"] == {"file": "3/a.wav", "sha256": sha256(second)}
    # The parent app goes back to its first sound: that kept file is current again, nothing is copied.
    write(PARENT + "/a.wav", originals["a.wav"])
    app = run(2)
    assert_at_level(app, originals, 2)
    assert kept_names() == ["2", "3", "a.wav", "b.wav", "c.wav", "manifest.json"]
    assert read_manifest()["sounds"]["a.wav"]["file"] == "a.wav"


def zeros_after(data, kept):
    """data at its full size with only its first `kept` bytes written: what
    NTFS reads past a file's valid data, as XFS and ext4 in writeback mode can
    after a power loss."""
    return data[:kept] + bytes(len(data) - kept)


# What a power loss can leave of a file the app last wrote: (new bytes, bytes before, original) -> file.
POWER_LOSS = {
    "empty": lambda new, old, image: b"",
    "old bytes": lambda new, old, image: old,
    "header cut": lambda new, old, image: new[:30],
    "mid-sample": lambda new, old, image: new[:47],
    "last byte missing": lambda new, old, image: new[:-1],
    "old bytes, cut": lambda new, old, image: old[:len(old) // 2 + 1],
    "the original": lambda new, old, image: image,  # also what copying the originals back by hand gives
    "zeros after the header cut": lambda new, old, image: zeros_after(new, 30),
    "zeros after mid-sample": lambda new, old, image: zeros_after(new, 47),
    "zeros after half": lambda new, old, image: zeros_after(new, len(new) // 2),
    "zeros for the last byte": lambda new, old, image: zeros_after(new, len(new) - 1),
    "zeros after nothing": lambda new, old, image: zeros_after(new, 0),
    "old bytes, zeros after half": lambda new, old, image: zeros_after(old, len(old) // 2 + 1),
}


# Each write of a parent file: the first load's (at level 5, over the original) and a save's (5 to 8).
@pytest.mark.parametrize("manifest", ["kept", "deleted"])
@pytest.mark.parametrize("lost", sorted(POWER_LOSS))
@pytest.mark.parametrize("write", ["load", "save"])
def test_power_loss_during_a_write(install, originals, lost, manifest, write):
    run(5)
    level = 5
    if write == "save":
        run(5, save_at=8)
        level = 8
    for name, image in originals.items():
        before = scale(image, 5) if write == "save" else image
        write_file = POWER_LOSS[lost](scale(image, level), before, image)
        with open(PARENT + "/" + name, "wb") as f:
            f.write(write_file)
    if manifest == "deleted":
        os.remove(MANIFEST)
    app = run()
    assert_at_level(app, originals, level)
    assert kept_names() == ["a.wav", "b.wav", "c.wav", "manifest.json"]  # nothing taken as new
    assert sorted(read_manifest()["sounds"]) == ["a.wav", "b.wav", "c.wav"]


DAMAGE = {
    "deleted": None,
    "empty": b"",
    "truncated": lambda text: text[:len(text) // 2],
    "not UTF-8": b'{"format": 2, "sounds": {"\xff": 1}}',
    "not JSON": b"{not json",
    "no record of sounds": b'{"format": 2}',
    "records of another shape": b'{"format": 2, "sounds": {"a.wav": "a.wav", "b.wav": {"file": 3}}}',
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_damaged_manifest_loses_nothing(install, originals, damage):
    run(5)
    how = DAMAGE[damage]
    if how is None:
        os.remove(MANIFEST)
    else:
        write(MANIFEST, how(read(MANIFEST)) if callable(how) else how)
    ac.sim.reset()
    app = run(5)
    assert_at_level(app, originals, 5)
    app = run(5, save_at=7)
    assert_at_level(app, originals, 7)
    assert kept_names() == ["a.wav", "b.wav", "c.wav", "manifest.json"]
    assert read_manifest()["sounds"]["b.wav"] == {"file": "b.wav", "sha256": sha256(originals["b.wav"])}
    failures = tracebacks(log_lines_settled())
    assert not any("SystemError" in line for line in failures)
    if damage == "not UTF-8":
        assert len(failures) == 1 and "UnicodeDecodeError" in failures[0]


def test_first_format_manifest_and_a_stale_pending_mark(install, originals):
    app = run(5)
    # As the first format recorded it, with a write announced and never finished.
    write(MANIFEST, json.dumps({"format": 1, "sounds": {
        name: {"original": sha256(image), "written": sha256(scale(image, 5)), "pending": "0" * 64}
        for name, image in originals.items()}}).encode())
    updated = wavs.pcm([20000, -20000])
    write(PARENT + "/a.wav", updated)  # the parent app was updated meanwhile
    run(5)
    assert read(KEEP + "/a.wav") == originals["a.wav"] and read(KEEP + "/2/a.wav") == updated
    assert wavs.samples(read(PARENT + "/a.wav")) == [10000, -10000]
    assert read_manifest()["sounds"]["a.wav"] == {"file": "2/a.wav", "sha256": sha256(updated)}
    assert read_manifest()["sounds"]["b.wav"] == {"file": "b.wav", "sha256": sha256(originals["b.wav"])}


def test_a_sound_written_while_the_load_reads_it_is_taken_over_as_written(install, originals, monkeypatch):
    # Another program finishes a.wav, at the same size, while the load reads it:
    # the load must not write over it with a scaling of what it read.
    updated = wavs.pcm([v // 2 for v in LOUD])
    assert len(updated) == len(originals["a.wav"])
    real_open = builtins.open
    rewritten = []

    def opening(path, mode="r", *args, **kwargs):
        f = real_open(path, mode, *args, **kwargs)
        if str(path).endswith("Verdicta/sounds/a.wav") and mode == "rb" and not rewritten:
            with f:
                data = f.read()
            rewritten.append(path)
            with real_open(path, "r+b") as other:
                other.write(updated)
            os.utime(path, ns=(10 ** 9, 10 ** 9))  # a time the coarsest clock tells apart
            return io.BytesIO(data)
        return f

    monkeypatch.setattr(builtins, "open", opening)
    store_level(5)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    app.acUpdate(0.016)
    assert rewritten and read(PARENT + "/a.wav") == updated
    assert any("Verdicta sound changed while the load read it - Path: %s/a.wav" % PARENT in line
               for line in log_lines_settled())
    app.acUpdate(0.016)  # a later frame takes it over as it is now
    kept = read_manifest()["sounds"]["a.wav"]
    assert kept["sha256"] == sha256(updated) and read(KEEP + "/" + kept["file"]) == updated
    assert read(PARENT + "/a.wav") == scale(updated, 5)
    assert read(PARENT + "/b.wav") == scale(originals["b.wav"], 5)


def test_damaged_kept_original_leaves_the_file_alone(install, originals):
    app = run(5)
    write(KEEP + "/a.wav", originals["b.wav"])  # not what was kept
    ac.sim.reset()
    run(7)
    assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 5)  # maybe ours: left as it is
    assert read(KEEP + "/a.wav") == originals["b.wav"]
    assert read(PARENT + "/b.wav") == scale(originals["b.wav"], 7)
    failures = tracebacks(log_lines_settled())
    assert len(failures) == 1 and "originals/a.wav is missing or damaged" in failures[0]
    # The true original back in the parent's folder is kept again, beside the damaged copy.
    write(PARENT + "/a.wav", originals["a.wav"])
    run(7)
    assert read(KEEP + "/2/a.wav") == originals["a.wav"]
    assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 7)


def test_hashing_and_manifest_writes(install, originals, monkeypatch):
    manifest_writes = []
    real_replace = os.replace
    monkeypatch.setattr(os, "replace",
                        lambda a, b: (b == MANIFEST and manifest_writes.append(b)) or real_replace(a, b))
    app = run(5)
    assert len(manifest_writes) == 1
    assert read_manifest()["sounds"] == {name: {"file": name, "sha256": sha256(image)}
                                         for name, image in originals.items()}
    del manifest_writes[:]
    app = run(5, save_at=2)
    for level in (9, 0):
        ac.sim.show(app.ac_extra_options_app)
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, level)
        ac.sim.click(app.close_button)
    assert_at_level(app, originals, 0)
    assert manifest_writes == []


def temporary(path):
    """A temporary name of one write to path, with its process and count in
    place: path.<pid>.<n>.tmp becomes path.*.tmp."""
    return re.sub(r"\.\d+\.\d+\.tmp$", ".*.tmp", path)


def trace_durability(monkeypatch):
    """The ("fsync", path), ("rename", target), ("link", new name) and
    ("write", path) (an open to write) events from now on, in order; temporary
    names as temporary() gives them."""
    events = []
    real_fsync, real_replace, real_link, real_open = os.fsync, os.replace, os.link, builtins.open

    def open_(path, mode="r", *args, **kwargs):
        if isinstance(path, str) and set(mode) & set("wax+"):
            events.append(("write", temporary(os.path.normpath(path))))
        return real_open(path, mode, *args, **kwargs)

    def fsync(fd):
        events.append(("fsync", temporary(os.path.relpath(os.readlink("/proc/self/fd/%d" % fd)))))
        return real_fsync(fd)

    def replace(source, target):
        events.append(("rename", os.path.normpath(target)))
        return real_replace(source, target)

    def link(source, target):
        events.append(("link", os.path.normpath(target)))
        return real_link(source, target)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    monkeypatch.setattr(os, "link", link)
    monkeypatch.setattr(builtins, "open", open_)
    return events


def test_durability_order(install, originals, monkeypatch):
    events = trace_durability(monkeypatch)
    run(5)
    manifest_at = events.index(("rename", MANIFEST))
    assert events[manifest_at + 1] == ("fsync", KEEP)
    backup_at = events.index(("rename", BACKUP))
    assert events[backup_at + 1] == ("fsync", KEEP)
    for name in originals:
        kept_at = events.index(("link", KEEP + "/" + name))
        assert events.index(("fsync", KEEP + "/" + name + ".*.tmp")) < kept_at
        assert ("fsync", KEEP) in events[kept_at:manifest_at]
        assert events.index(("write", PARENT + "/" + name)) > backup_at + 1
    del events[:]
    run(5, save_at=3)
    settings_at = events.index(("rename", SETTINGS))
    assert events[settings_at + 1] == ("fsync", os.path.dirname(SETTINGS))
    # Each parent file is written once, after the level is stored; a torn one is the app's own.
    assert sorted(e for e in events[settings_at:] if e[1].startswith(PARENT)) == [
        ("write", PARENT + "/" + name) for name in sorted(originals)]


# At level 10 the parent's files already hold the originals, and are not written at the load.
@pytest.mark.parametrize("level", [5, 10])
def test_manifest_that_cannot_be_written(install, originals, monkeypatch, level):
    def failing_dumps(*args, **kwargs):
        raise ValueError("no room for the manifest")

    real_dumps = json.dumps
    monkeypatch.setattr(json, "dumps", failing_dumps)
    app = run(level)
    monkeypatch.setattr(json, "dumps", real_dumps)
    failures = tracebacks(log_lines_settled())
    assert len(failures) == 1 and "no room for the manifest" in failures[0]
    # Kept, but not recorded: no parent file was written, and no save writes one.
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image and read(KEEP + "/" + name) == image
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    ac.sim.click(app.close_button)
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image
    app = run(2)
    assert_at_level(app, originals, 2)


def test_keep_folder_that_cannot_be_listed_whole_overwrites_nothing(install, originals, monkeypatch):
    run(5)
    os.mkdir(KEEP + "/2")
    write(KEEP + "/2/a.wav", wavs.pcm([1, 2, 3]))
    os.remove(MANIFEST)
    real_listdir = os.listdir

    def listdir(path="."):
        if os.path.normpath(path) == KEEP + "/2":
            raise PermissionError("no listing of " + path)
        names = real_listdir(path)
        # The unlistable generation comes first, before the kept originals.
        return sorted(names, key=lambda n: (n != "2", n)) if os.path.normpath(path) == KEEP else names

    monkeypatch.setattr(os, "listdir", listdir)
    ac.sim.reset()
    run(5)
    assert any("no listing of" in failure for failure in tracebacks(log_lines_settled()))
    for name, image in originals.items():
        assert read(KEEP + "/" + name) == image, name


def test_load_stopped_before_its_manifest_is_redone_whole(install, originals, monkeypatch):
    # a.wav and b.wav are kept, then the load stops at c.wav, before the manifest is written.
    real_lstat = os.lstat
    real_listdir = os.listdir
    fails = ["c.wav"]

    def lstat(path, *args, **kwargs):
        if fails and str(path).endswith("/c.wav"):
            fails.pop()
            raise RuntimeError("stat busy")
        return real_lstat(path, *args, **kwargs)

    monkeypatch.setattr(os, "listdir", lambda path=".": sorted(real_listdir(path)))
    monkeypatch.setattr(os, "lstat", lstat)
    store_level(5)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    with pytest.raises(RuntimeError, match="stat busy"):
        app.acUpdate(0.016)
    events = trace_durability(monkeypatch)
    app.acUpdate(0.016)
    assert_at_level(app, originals, 5)
    manifest_at = events.index(("rename", MANIFEST))
    assert ("fsync", KEEP) in events[:manifest_at]
    for name in originals:
        assert events.index(("write", PARENT + "/" + name)) > manifest_at
    assert {name: entry["sha256"] for name, entry in read_manifest()["sounds"].items()} == {
        name: sha256(image) for name, image in originals.items()}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")  # the log writer threads'
# The failed frame's own lines find the log refusing too: their writer reports
# that it could not write them where the interpreter reports what it cannot raise.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unreadable_manifest_while_the_host_log_refuses(install, originals):
    run(5)
    log_lines_settled()  # the first run's lines are in before the log refuses
    write(MANIFEST, b"{not json")
    ac.sim.reset()
    ac.sim.fail("log", OSError("host log is full"))
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    with pytest.raises(OSError, match="host log is full"):
        app.acUpdate(0.016)
    log_lines_settled()
    ac.sim.unfail()
    app.acUpdate(0.016)  # the next frame retries, and the log takes the traceback now
    assert_at_level(app, originals, 5)
    assert "JSONDecodeError" in "".join(tracebacks(log_lines_settled()))


@pytest.mark.parametrize("where", ["test sound", "kept original"])
def test_special_files_do_not_block_the_frame(install, originals, where):
    app = run(5)
    path = "apps/python/%s/sounds/level_test_orig.wav" % APP if where == "test sound" else KEEP + "/a.wav"
    os.remove(path)
    os.mkfifo(path)

    def blocked(signum, frame):
        raise AssertionError("the frame is blocked")

    previous = signal.signal(signal.SIGALRM, blocked)
    signal.alarm(10)
    try:
        ac.sim.reset()
        if where == "test sound":
            with pytest.raises(OSError, match="not a regular file"):
                run(5)
        else:
            run(7)
            assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 5)  # its original is not at hand
            assert read(PARENT + "/b.wav") == scale(originals["b.wav"], 7)
            assert "originals/a.wav is missing or damaged" in "".join(tracebacks(log_lines_settled()))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def test_link_out_of_the_parent_folder_is_not_written_through(install, originals):
    outside = install / "elsewhere.wav"
    outside.write_bytes(originals["a.wav"])
    os.symlink(str(outside), PARENT + "/linked.wav")
    os.symlink("b.wav", PARENT + "/alias.wav")  # a link inside the folder is written through
    app = run(5, save_at=2)
    assert outside.read_bytes() == originals["a.wav"] and not os.path.exists(KEEP + "/linked.wav")
    assert sorted(r.file_name for r in app.sound_files_list) == ["a.wav", "alias.wav", "b.wav", "c.wav"]
    lines = [line for line in log_lines_settled() if "linked.wav" in line]
    assert len(lines) == 1 and "outside the sounds folder" in lines[0] and str(outside) in lines[0]
    assert_at_level(app, dict(originals, **{"alias.wav": originals["b.wav"]}), 2)


def test_retried_load_redoes_only_what_failed(install, originals, refuse_open):
    failures = ["c.wav"]

    def busy_once(path, mode):
        if failures and path.endswith("/" + failures[0]) and mode == "rb" and PARENT in path:
            return failures.pop()
        return False

    store_level(4)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    opened = refuse_open(busy_once, OSError("busy"))
    app.acUpdate(0.016)  # the unreadable file waits; the frame raises nothing
    failures = tracebacks(log_lines_settled())
    assert len(failures) == 1 and "busy" in failures[0]
    # Every sound but the unreadable one is already taken over.
    assert sorted(r.file_name for r in app.sound_files_list) == ["a.wav", "b.wav"]
    assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 4)
    del opened[:]
    app.acUpdate(0.016)
    # The frame's look opens it, the load reads it, and the manifest as it is now.
    assert [path for path, mode in opened if "r" in mode] == [PARENT + "/c.wav"] * 2 + [MANIFEST]
    assert [temporary(path) for path, mode in opened if "w" in mode] == [
        KEEP + "/c.wav.*.tmp", MANIFEST + ".*.tmp", KEEP + "/manifest.backup.json.*.tmp", PARENT + "/c.wav"]
    refuse_open.stop()
    assert sorted(r.file_name for r in app.sound_files_list) == ["a.wav", "b.wav", "c.wav"]
    assert_at_level(app, originals, 4)
    app._load_sound_files()  # once more, by hand: nothing new
    assert len(app.sound_files_list) == 3
    assert_at_level(app, originals, 4)


def test_unwritable_keep_folder_leaves_parent_files_alone(install, originals):
    with open(KEEP, "w") as f:  # a file where the folder should be
        f.write("in the way")
    app = run(3)
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image
    assert len(app.sound_files_list) == 3
    failures = tracebacks(log_lines_settled())
    assert failures and all("originals" in line for line in failures)
    app = run(3, save_at=8)  # a save does not overwrite what it cannot restore either
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image
    with open(SETTINGS) as f:
        assert "sounds_level = 8" in f.read()


def test_missing_app_folder(tmp_path, monkeypatch, originals):
    monkeypatch.chdir(tmp_path)
    import shutil
    shutil.rmtree("apps/python/" + APP)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    with pytest.raises(OSError):
        app.acUpdate(0.016)
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image


def test_read_only_parent_sound(install, originals, refuse_open):
    refuse_open(lambda path, mode: path == PARENT + "/b.wav" and "w" in mode, PermissionError("read-only file"))
    app = run(5)
    app = run(5, save_at=2)
    refuse_open.stop()
    assert read(PARENT + "/b.wav") == originals["b.wav"]
    assert read(PARENT + "/a.wav") == scale(originals["a.wav"], 2)
    app = run(2)  # writable again: now it is scaled, from the original
    assert_at_level(app, originals, 2)


def tmpfs(size_kb):
    """A small tmpfs of our own, where the machine allows it (root, mount)."""
    mount_point = os.path.join(os.getcwd(), "small")
    os.mkdir(mount_point)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "tmpfs", mount_point],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    return mount_point


def test_full_disk(install, originals):
    # Room for the app, its test sounds, the parent's sounds and their small
    # originals, but not for a copy of the big one.
    mount_point = tmpfs(176)
    try:
        # The whole host folder on the small disk, with a sound that nearly fills it.
        os.chdir(mount_point)
        import shutil
        shutil.copytree(str(install / "apps"), "apps")
        big = wavs.pcm([12345, -12345] * 11000)
        with open(PARENT + "/big.wav", "wb") as f:
            f.write(big)
        app = run(5)
        app = run(5, save_at=1)
        assert tracebacks(log_lines_settled())
        # Nothing lost: every sound is its original, or its scaling with the original kept.
        for name, image in dict(originals, **{"big.wav": big}).items():
            on_disk = read(PARENT + "/" + name)
            if on_disk != image:
                assert read(KEEP + "/" + name) == image
    finally:
        os.chdir(str(install))
        subprocess.run(["umount", mount_point])


# Crashes: the stand-in host killed at many moments of loads and saves.


def big_sound_set(folder, count=24, frames=40000):
    rng = random.Random(7)
    images = {}
    for i in range(count):
        samples = [rng.randrange(-32768, 32768) for _ in range(64)] * (frames // 64)
        images["s%02d.wav" % i] = wavs.pcm(samples, channels=1 + i % 2)
    for name, image in images.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(image)
    return images


@pytest.mark.skipif(not os.access(HOST, os.X_OK), reason="stand-in host not built")
def test_kill_at_any_moment_loses_nothing(install, parent_sounds):
    import shutil
    app_dir = install / "apps" / "python" / APP
    shutil.rmtree(str(app_dir))
    shutil.copytree(STAGE, str(app_dir))
    images = big_sound_set(str(parent_sounds))
    session = "frames 2\nshow\n" + "".join("spinner %d\nclick Close\nshow\n" % level
                                            for level in (3, 8, 0, 10, 5, 1, 9, 4)) + "shutdown\n"
    (install / "session.txt").write_text(session)
    (install / "restart.txt").write_text("frames 2\nshutdown\n")
    rng = random.Random(11)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    checker = vd.Extra_Options_App  # the scaling is the app's own; no app state is used
    scale_app = checker.__new__(checker)
    rounds = 24
    for round_ in range(rounds):
        # A level other than the files' own, so that the load rewrites every file too; the kill
        # moments spread over the whole session, its start (the load) as much as the saves.
        store_level(rng.randrange(11))
        proc = subprocess.Popen([HOST, "--app", APP, "--script", "session.txt", "--log", "logs/kill.txt"],
                                cwd=str(install), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        time.sleep(0.01 + 0.5 * (round_ + rng.random()) / rounds)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        if round_ % 4 == 3 and os.path.exists(MANIFEST):
            os.remove(MANIFEST)  # a kill and a lost manifest together
        subprocess.run([HOST, "--app", APP, "--script", "restart.txt", "--log", "logs/restart.txt"],
                       cwd=str(install), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                       timeout=120, check=True)
        level = vd.Settings(APP)._get_sounds_level()
        kept = [name for name in kept_names() if not name.endswith(".tmp")]
        assert kept == sorted(list(images) + ["manifest.json"]), round_  # nothing new kept
        for name, image in images.items():
            assert read(KEEP + "/" + name) == image, (round_, name)
            on_disk = read(PARENT + "/" + name)
            expected = [vd.Extra_Options_App._create_new_sounds(scale_app, image, level)]
            if level == 10:
                expected.append(image)
            assert on_disk in expected, (round_, name, level)


@pytest.mark.parametrize("image", [
    wavs.riff(wavs.fmt(bits=24), wavs.chunk(b"data", wavs.pack([8000000, -8000000] * 4000, 3))),
    wavs.riff(wavs.fmt(bits=32, tag=3), wavs.chunk(b"data", wavs.pack([0.75, -0.5] * 3000, 4, "float"))),
    wavs.riff(wavs.extensible(bits=16), wavs.chunk(b"data", wavs.pack(LOUD * 2000, 2))),
], ids=["pcm24", "float32", "extensible16"])
def test_every_format_the_app_scales_is_known_as_its_own_at_the_next_start(install, parent_sounds, image):
    # Long enough to span several of the comparison's chunks.
    (parent_sounds / "x.wav").write_bytes(image)
    app = run(5)
    assert read(PARENT + "/x.wav") == scale(image, 5) != image
    run(5, save_at=3)
    ac.sim.reset()
    app = run(3)
    assert kept_names() == ["manifest.json", "x.wav"]  # no new generation
    assert read(KEEP + "/x.wav") == image
    assert read(PARENT + "/x.wav") == scale(image, 3)


def test_a_save_whose_write_fails_leaves_the_record_as_it_was(install, originals, refuse_open):
    app = run(5)
    before = {r.file_name: (r.play_data, r.level) for r in app.sound_files_list}
    refuse_open(lambda path, mode: path == PARENT + "/b.wav" and "w" in mode, PermissionError("read-only file"))
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    ac.sim.click(app.close_button)
    refuse_open.stop()
    after = {r.file_name: (r.play_data, r.level) for r in app.sound_files_list}
    assert after["b.wav"] == before["b.wav"] == (read(PARENT + "/b.wav"), 5)
    assert after["a.wav"] == (read(PARENT + "/a.wav"), 2) == (scale(originals["a.wav"], 2), 2)


def with_chunks(fmt_chunk, frames, *extra):
    """An image with chunks the app does not write back: LIST before the data, cue after."""
    info = wavs.chunk(b"LIST", b"INFOINAM" + struct.pack("<I", 7) + b"Warned\0\0")
    cue = wavs.chunk(b"cue ", struct.pack("<I", 1) + struct.pack("<II4sIII", 1, 0, b"data", 0, 0, 3))
    return wavs.riff(fmt_chunk, *extra, info, wavs.chunk(b"data", frames), cue)


FULL_LEVEL_IMAGES = {
    "pcm16": with_chunks(wavs.fmt(), wavs.pack(LOUD, 2)),
    "pcm8 stereo": with_chunks(wavs.fmt(channels=2, bits=8), wavs.pack([0, 255, 128, 1], 1) + b"\x07"),
    "float32 with fact": with_chunks(wavs.fmt(bits=32, tag=3), wavs.pack([1.5, -0.25, 0.1], 4, "float"),
                                     wavs.chunk(b"fact", struct.pack("<I", 3))),
    "extensible24": with_chunks(wavs.extensible(bits=24), wavs.pack([-8388608, 8388607, 5], 3)),
}


@pytest.mark.parametrize("kind", sorted(FULL_LEVEL_IMAGES))
def test_full_level_gives_the_original_back_byte_for_byte(install, parent_sounds, refuse_open, kind):
    image = FULL_LEVEL_IMAGES[kind]
    (parent_sounds / "x.wav").write_bytes(image)
    assert scale(image, 10) != image  # the scaling at gain 1.0 drops the other chunks
    app = run(4, save_at=10)  # a save
    assert read(PARENT + "/x.wav") == image
    assert [r.play_data for r in app.sound_files_list] == [image]
    run(4)
    app = run(10)  # a load
    assert read(PARENT + "/x.wav") == image and [r.play_data for r in app.sound_files_list] == [image]
    # A file that holds its original already is not written again, at a load or a save.
    opened = refuse_open(lambda path, mode: False, None)
    app = run(10, save_at=3)
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 10)
    ac.sim.click(app.close_button)
    assert [mode for path, mode in opened if path == PARENT + "/x.wav"] == ["rb", "wb", "wb"]
    del opened[:]
    app = run(10)
    assert [mode for path, mode in opened if path == PARENT + "/x.wav"] == ["rb"]
    assert read(PARENT + "/x.wav") == image
    assert kept_names() == ["manifest.json", "x.wav"]


def sound_lines(name):
    return [line.split(" - ", 2)[2] for line in log_lines_settled() if "/" + name + " " in line]


def test_log_names_each_sound_left_as_it_is(install, originals, monkeypatch):
    os.makedirs(KEEP)
    real_link, real_replace = os.link, os.replace

    def refusing(real):
        def call(source, target):
            if target == KEEP + "/b.wav":
                raise PermissionError("the keep folder refuses b.wav")
            return real(source, target)
        return call

    # Refused as a link and as the rename of a file system without links.
    monkeypatch.setattr(os, "link", refusing(real_link))
    monkeypatch.setattr(os, "replace", refusing(real_replace))
    app = run(5, save_at=2)
    failures = tracebacks(log_lines_settled())
    assert len(failures) == 1 and "refuses b.wav" in failures[0]
    path = PARENT + "/b.wav"
    why = "its original could not be kept: PermissionError: the keep folder refuses b.wav"
    assert sound_lines("b.wav") == [
        "acUpdate - Verdicta sound rewritten - Path: %s - File: b.wav - Level: 5" % path,
        "acUpdate - Verdicta sound left as it is - Path: %s - %s" % (path, why),
        "_save_new_settings - Verdicta sound rewritten - Path: %s - File: b.wav - Level: 2" % path,
        "_save_new_settings - Verdicta sound left as it is - Path: %s - %s" % (path, why)]
    assert read(path) == originals["b.wav"] and kept_names() == ["a.wav", "c.wav", "manifest.json"]
    assert all("left as it is" not in line for line in sound_lines("a.wav"))


def test_log_names_a_failed_write_and_a_file_already_at_its_level(install, originals, refuse_open):
    run(5)
    ac.sim.reset()
    refuse_open(lambda path, mode: path == PARENT + "/b.wav" and "w" in mode, PermissionError("read-only file"))
    app = run(5, save_at=2)
    path = PARENT + "/b.wav"
    assert sound_lines("b.wav") == [
        "acUpdate - Verdicta sound rewritten - Path: %s - File: b.wav - Level: 5" % path,
        "acUpdate - Verdicta sound left as it is - Path: %s - it already holds this level" % path,
        "_save_new_settings - Verdicta sound rewritten - Path: %s - File: b.wav - Level: 2" % path,
        "_save_new_settings - Verdicta sound left as it is - Path: %s - its write failed, as logged above" % path]
    assert len(tracebacks(log_lines_settled())) == 1


@pytest.mark.parametrize("damage", ["deleted", "not JSON"])
@pytest.mark.parametrize("copy_too", [True, False], ids=["with its copy", "alone"])
def test_damaged_manifest_is_logged_with_what_it_is_rebuilt_from(install, originals, damage, copy_too):
    run(5)
    write(PARENT + "/a.wav", wavs.pcm([5, 6]))
    run(5)  # a.wav's second original
    for path in (MANIFEST, KEEP + "/manifest.backup.json") if copy_too else (MANIFEST,):
        if damage == "deleted":
            os.remove(path)
        else:
            write(path, b"{not json")
    ac.sim.reset()
    run(5)
    (line,) = [line for line in log_lines_settled() if "manifest" in line and "Traceback" not in line]
    if copy_too:
        assert "Verdicta originals manifest rebuilt from the kept files - Path: %s - " % MANIFEST in line
        assert line.endswith("Originals found: 4")
    else:
        assert "Verdicta originals manifest restored from its copy - Path: %s - " % MANIFEST in line
        assert line.endswith("Copy: %s/manifest.backup.json" % KEEP)
    assert ("it is missing" if damage == "deleted" else "JSONDecodeError") in line
    assert read_manifest()["sounds"]["a.wav"]["file"] == "2/a.wav"


def test_first_start_says_nothing_of_a_manifest(install, originals):
    run(5)
    assert not [line for line in log_lines_settled() if "manifest" in line]


def test_manifest_whose_rename_fails_leaves_no_temporary_file(install, originals, monkeypatch):
    real_replace = os.replace

    def replace(source, target):
        if target == MANIFEST:
            raise PermissionError("manifest.json is in use")
        return real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)
    run(5)
    assert sorted(os.listdir(KEEP)) == [".lock", "a.wav", "b.wav", "c.wav"]
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image
    why = "its original could not be recorded in manifest.json: PermissionError: manifest.json is in use"
    assert sound_lines("a.wav")[-1] == "acUpdate - Verdicta sound left as it is - Path: %s/a.wav - %s" % (PARENT, why)


def test_full_level_after_a_save_that_failed_midway_writes_the_original(install, originals, monkeypatch):
    app = run(10)
    real_open = builtins.open

    class Written:
        """A file whose bytes are written, and whose close then fails."""

        def __init__(self, file):
            self.file = file

        def write(self, data):
            return self.file.write(data)

        def close(self):
            self.file.close()
            raise OSError("the disk went away")

    def open_(path, mode="r", *args, **kwargs):
        file = real_open(path, mode, *args, **kwargs)
        return Written(file) if str(path).endswith("/b.wav") and "w" in mode else file

    monkeypatch.setattr(builtins, "open", open_)
    for level in (4, 10):
        ac.sim.show(app.ac_extra_options_app)
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, level)
        ac.sim.click(app.close_button)
        monkeypatch.setattr(builtins, "open", real_open)
    assert any(line.endswith("/b.wav - its write failed, as logged above") for line in sound_lines("b.wav"))
    # The first save wrote b.wav and failed, so its record still says "the original":
    # that does not stop the save at 10 from writing it.
    for name, image in originals.items():
        assert read(PARENT + "/" + name) == image, name
