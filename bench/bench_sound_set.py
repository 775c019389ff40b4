"""Measures the load and the saves of the parent app's sound set side by side
with their floor: a plain Python loop doing the same durable file work as the
app (the reads, the kept copies with temporary file + fsync + rename and the
folder's fsync, the manifest, the parent writes with their fsyncs), without
scaling, comparing or hashing. Two sets (30 files of 50 KB to 2 MB, and about
300 MB), each on a tmpfs (/dev/shm) and on disk. Prints each figure as a
ratio to its floor, min and median over the repeats, beside its target, and
the peak RSS of a child process that runs the load and two saves, and of one
that runs a second start, against the set's size. Nothing here passes or fails.

Usage: bench_sound_set.py [BUILD_DIR]   (default: build)
  VD_BENCH_DISK   the folder on disk to work in (default /var/tmp)
  VD_BENCH_QUICK=1  the small set only, fewer repeats
"""
import importlib
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                        else os.path.join(ROOT, "build"))
APP_NAME = "VerdictaExtraOptions"
STAGE = os.path.join(BUILD, "apps", "python", APP_NAME)
BITS = "lib64" if platform.architecture()[0] == "64bit" else "lib"
PARENT = "apps/python/Verdicta/sounds"
APP_DIR = "apps/python/" + APP_NAME
KEEP = APP_DIR + "/originals"
SETTINGS = APP_DIR + "/settings/settings"
TARGETS = {"first-frame load": 1.3, "save with a new level": 1.5, "second run's first frame": 1.5}
RSS_TARGET = 2.1


def wav_image(frames_bytes, channels, rng):
    import struct
    data = rng.getrandbits(8 * frames_bytes).to_bytes(frames_bytes, "little")
    rate = 44100
    header = b"RIFF" + struct.pack("<I", 36 + frames_bytes) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels, 2 * channels, 16) + b"data" + struct.pack(
        "<I", frames_bytes)
    return header + data


def make_set(kind):
    rng = random.Random(5)
    if kind == "small":
        sizes = [int(50e3 * (2e6 / 50e3) ** (i / 29)) // 4 * 4 for i in range(30)]
    else:
        sizes = [rng.randrange(1_000_000, 4_000_000) // 4 * 4 for _ in range(120)]
    return {"s%03d.wav" % i: wav_image(size, 1 + i % 2, rng) for i, size in enumerate(sizes)}


def lay_out(host, images, level, first):
    """The host folder before a run: the parent's files as the last run left
    them (or as shipped, for a first run), the stored level."""
    if first:
        shutil.rmtree(os.path.join(host, "apps"), ignore_errors=True)
        os.makedirs(os.path.join(host, APP_DIR, "sounds"))
        shutil.copy(os.path.join(STAGE, "sounds", "level_test_orig.wav"), os.path.join(host, APP_DIR, "sounds"))
        os.makedirs(os.path.join(host, PARENT))
        for name, image in images.items():
            with open(os.path.join(host, PARENT, name), "wb") as f:
                f.write(image)
    os.makedirs(os.path.dirname(os.path.join(host, SETTINGS)), exist_ok=True)
    with open(os.path.join(host, SETTINGS), "w") as f:
        f.write("[Penalty_System]\nsounds_level = %d\n" % level)


# The floors: the app's durable file work, as plain loops.

def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_durably(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def fsync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomically(path, data, sync_folder=True):
    write_durably(path + ".tmp", data)
    os.replace(path + ".tmp", path)
    if sync_folder:
        fsync_folder(os.path.dirname(path))


def test_sound():
    data = read(APP_DIR + "/sounds/level_test_orig.wav")
    with open(APP_DIR + "/sounds/level_test.wav", "wb") as f:
        f.write(data)


def floor_first_load(names):
    test_sound()
    os.mkdir(KEEP)
    held = []
    for name in names:
        data = read(PARENT + "/" + name)
        write_atomically(KEEP + "/" + name, data, sync_folder=False)
        held.append((name, data))
    fsync_folder(KEEP)
    fsync_folder(APP_DIR)
    write_atomically(KEEP + "/manifest.json", json.dumps({n: n for n in names}).encode())
    for name, data in held:
        write_durably(PARENT + "/" + name, data)
    return held


def floor_save(held, level):
    write_atomically(SETTINGS, ("[Penalty_System]\nsounds_level = %d\n" % level).encode())
    for name, data in held:
        write_durably(PARENT + "/" + name, data)


def floor_second_start(names):
    test_sound()
    read(KEEP + "/manifest.json")
    return [(name, read(PARENT + "/" + name), read(KEEP + "/" + name)) for name in names]


# The app, in this process.

def load_app():
    sys.path[:0] = [os.path.join(ROOT, "host", "python"), STAGE]
    import ac
    ac.sim.reset()
    return ac, importlib.import_module("modules.%s.vd_extra_option_app" % BITS)


def app_run(ac, vd):
    ac.sim.reset()
    app = vd.Extra_Options_App(APP_NAME)
    app.acMain("1.0")
    started = time.perf_counter()
    app.acUpdate(0.016)
    return app, time.perf_counter() - started


def app_save(ac, app, level):
    ac.setValue(app.penalty_system_sounds_level_spinner, level)
    started = time.perf_counter()
    app._save_new_settings()
    return time.perf_counter() - started


def timed(fn, *args):
    started = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - started


def measure(host, images, repeats, ac, vd):
    ratios = {figure: [] for figure in TARGETS}
    names = sorted(images)
    os.chdir(host)
    def app_side():
        lay_out(host, images, 5, first=True)
        app, load = app_run(ac, vd)
        saved = app_save(ac, app, 8)
        del app
        lay_out(host, images, 8, first=False)
        app, second = app_run(ac, vd)
        return load, saved, second

    def floor_side():
        lay_out(host, images, 5, first=True)
        held, load = timed(floor_first_load, names)
        _, saved = timed(floor_save, held, 8)
        del held
        _, second = timed(floor_second_start, names)
        return load, saved, second

    for repeat in range(repeats):
        # First start, save, second start: the app's and the floor's on the same
        # layout, taking turns at going first.
        if repeat % 2:
            floor, app = floor_side(), app_side()
        else:
            app, floor = app_side(), floor_side()
        for figure, app_time, floor_time in zip(TARGETS, app, floor):
            ratios[figure].append(app_time / floor_time)
    os.chdir(ROOT)
    return ratios


CHILD = r"""
import importlib, os, sys, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
os.chdir(sys.argv[3])
import ac
vd = importlib.import_module("modules.%s.vd_extra_option_app" % sys.argv[4])

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

app = vd.Extra_Options_App("VerdictaExtraOptions")
app.acMain("1.0")
# What the load imports costs the same for any set: counted in the baseline.
import json  # noqa: F401
baseline = status("VmRSS")
app.acUpdate(0.016)
for level in sys.argv[5:]:
    ac.setValue(app.penalty_system_sounds_level_spinner, int(level))
    app._save_new_settings()
time.sleep(0.1)  # the log's writer threads
print(baseline, status("VmHWM"))
"""


def peak_rss(host, images, first, saves):
    lay_out(host, images, 5, first=first)
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(ROOT, "host", "python"), STAGE, host, BITS]
                         + [str(level) for level in saves], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout.split()
    return int(out[0]), int(out[1])


def report(label, values, target):
    values = sorted(values)
    verdict = "met" if values[len(values) // 2] <= target else "NOT met"
    print("  %-26s min %5.2f  median %5.2f   target <= %.1f  (%s)" % (
        label, values[0], statistics.median(values), target, verdict))


def main():
    if not os.path.isdir(os.path.join(STAGE, "modules", BITS)):
        sys.exit("no build at %s" % BUILD)
    quick = os.environ.get("VD_BENCH_QUICK") == "1"
    disk = os.environ.get("VD_BENCH_DISK", "/var/tmp")
    places = [("tmpfs", "/dev/shm"), ("disk", disk)]
    sets = [("30 files, 50 KB-2 MB", "small", 3 if quick else 5)]
    if not quick:
        sets.append(("about 300 MB", "big", 5))
    ac, vd = load_app()
    for set_label, kind, repeats in sets:
        images = make_set(kind)
        size = sum(len(image) for image in images.values())
        for place, root in places:
            if not os.path.isdir(root):
                print("%s: no %s here, skipped" % (place, root))
                continue
            host = tempfile.mkdtemp(prefix="vd-bench-", dir=root)
            try:
                print("%s (%d files, %.1f MB) on %s (%s), %d repeats:" % (
                    set_label, len(images), size / 1e6, place, root, repeats))
                ratios = measure(host, images, repeats, ac, vd)
                for figure, target in TARGETS.items():
                    report(figure, ratios[figure], target)
                for label, first, saves in (("peak RSS, load + 2 saves", True, (8, 2)),
                                            ("peak RSS, second start", False, ())):
                    baseline, peak = peak_rss(host, images, first, saves)
                    print("  %-26s %5.2f x the set  (%.2f x above the %d MB of the interpreter and its modules)   target <= %.1f  (%s)"
                          % (label, peak / size, (peak - baseline) / size, baseline // 2 ** 20, RSS_TARGET,
                             "met" if peak / size <= RSS_TARGET else
                             "met above the interpreter's own" if (peak - baseline) / size <= RSS_TARGET
                             else "NOT met"))
            finally:
                os.chdir(ROOT)
                shutil.rmtree(host, ignore_errors=True)


if __name__ == "__main__":
    main()
