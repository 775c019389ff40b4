"""The parent app's originals, kept across runs: no compounding, changes behind
the app's back, retried loads, faults, and crashes at any moment."""
import json
import os
import random
import signal
import struct
import subprocess
import time

import pytest

import wavs
from conftest import BUILD, STAGE, ac, log_lines_settled, tracebacks, vd

APP = "VerdictaExtraOptions"
PARENT = "apps/python/Verdicta/sounds"
KEEP = "apps/python/%s/originals" % APP
SETTINGS = "apps/python/%s/settings/settings" % APP
LOUD = [30000, -30000, -32768, 32767, 1001, -1001, 7, 0]


def store_level(level):
    os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
    with open(SETTINGS, "w") as f:
        f.write("[Penalty_System]\nsounds_level = %d\n" % level)


def read(path):
    with open(path, "rb") as f:
        return f.read()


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


def scaled(app, image, level):
    return app._create_new_sounds(image, level)


def assert_at_level(app, originals, level):
    for name, image in originals.items():
        on_disk = read(PARENT + "/" + name)
        expected = [scaled(app, image, level)] + ([image] if level == 10 else [])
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
    assert wavs.samples(read(PARENT + "/a.wav")) == [max(v, -32767) for v in LOUD]
    assert read(PARENT + "/c.wav")[44:] == bytes([1, 255, 128, 10])


def test_records_scale_from_the_kept_original(install, originals):
    run(4)
    app = run(4)
    for record in app.sound_files_list:
        assert record.orig_data == originals[record.file_name]


def test_keep_folder_layout(install, originals):
    run(6)
    assert sorted(os.listdir(KEEP)) == ["a.wav", "b.wav", "c.wav", "manifest.json"]
    manifest = json.loads(read(KEEP + "/manifest.json"))
    assert manifest["format"] == 1 and sorted(manifest["sounds"]) == ["a.wav", "b.wav", "c.wav"]
    assert all(e["pending"] is None and e["written"] for e in manifest["sounds"].values())
    assert sorted(os.listdir(PARENT)) == ["a.wav", "b.wav", "c.wav"]  # nothing of ours in the parent's folder


def test_parent_update_becomes_the_new_original(install, originals):
    run(5)
    updated = wavs.pcm([20000, -20000])
    with open(PARENT + "/a.wav", "wb") as f:
        f.write(updated)
    app = run(5)
    assert read(KEEP + "/a.wav") == updated
    assert wavs.samples(read(PARENT + "/a.wav")) == [10000, -10000]
    assert read(KEEP + "/b.wav") == originals["b.wav"]


def test_torn_write_is_still_ours(install, originals):
    app = run(5)
    # A write cut short by a crash: announced in the manifest, half on disk.
    manifest_path = KEEP + "/manifest.json"
    manifest = json.loads(read(manifest_path))
    manifest["sounds"]["a.wav"]["pending"] = "0" * 64
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    with open(PARENT + "/a.wav", "wb") as f:
        f.write(read(PARENT + "/a.wav")[:30])
    app = run(7)
    assert read(KEEP + "/a.wav") == originals["a.wav"]
    assert read(PARENT + "/a.wav") == scaled(app, originals["a.wav"], 7)


def test_retried_load_neither_duplicates_nor_rescales(install, originals, monkeypatch):
    import builtins
    real_open = builtins.open
    failures = ["c.wav"]

    def flaky_open(path, mode="r", *args, **kwargs):
        if failures and path.endswith("/" + failures[0]) and mode == "rb" and PARENT in path:
            failures.pop()
            raise OSError("busy")
        return real_open(path, mode, *args, **kwargs)

    store_level(4)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    builtins.open = flaky_open
    try:
        with pytest.raises(OSError):
            app.acUpdate(0.016)
        app.acUpdate(0.016)
    finally:
        builtins.open = real_open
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
    assert b"sounds_level = 8" in read(SETTINGS)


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


def test_read_only_parent_sound(install, originals):
    import builtins
    real_open = builtins.open

    def read_only(path, mode="r", *args, **kwargs):
        if path == PARENT + "/b.wav" and "w" in mode:
            raise PermissionError("read-only file")
        return real_open(path, mode, *args, **kwargs)

    builtins.open = read_only
    try:
        app = run(5)
        app = run(5, save_at=2)
    finally:
        builtins.open = real_open
    assert read(PARENT + "/b.wav") == originals["b.wav"]
    assert read(PARENT + "/a.wav") == scaled(app, originals["a.wav"], 2)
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

HOST = os.path.join(BUILD, "host", "standin_host")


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
    for round_ in range(20):
        proc = subprocess.Popen([HOST, "--app", APP, "--script", "session.txt", "--log", "logs/kill.txt"],
                                cwd=str(install), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        time.sleep(rng.uniform(0.02, 0.6))  # the whole session takes about half a second
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        subprocess.run([HOST, "--app", APP, "--script", "restart.txt", "--log", "logs/restart.txt"],
                       cwd=str(install), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                       timeout=120, check=True)
        level = vd.Settings(APP)._get_sounds_level()
        for name, image in images.items():
            assert read(KEEP + "/" + name) == image, (round_, name)
            on_disk = read(PARENT + "/" + name)
            expected = [vd.Extra_Options_App._create_new_sounds(scale_app, image, level)]
            if level == 10:
                expected.append(image)
            assert on_disk in expected, (round_, name, level)
