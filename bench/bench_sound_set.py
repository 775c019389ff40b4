"""Measures the load and the save of the parent app's sound set side by side
with their floor, every run in a fresh process, as the host would start it.

The floor is a plain Python loop doing the app's own file work: the keep
folder's lock file taken and let go, the reads, each kept copy written to a
temporary file, flushed, synced, linked under its kept name and the temporary
name removed, the folders' syncs, the manifest and its copy each written to a
temporary file, synced and renamed, the parent files written (in place, not
synced), the settings file, and the test sound; no scaling, comparing, hashing or logging.

Three runs, each in a process of its own, for the app and for the floor,
taking turns on two install folders of one file system:
  first load     the first frame of a new install (timed: that acUpdate, until
                 its log lines are written);
  save           a start, its load, then one save with a new level (timed: the
                 save, likewise);
  second run     the first frame of the next start, at the level saved.
Sets of 30 and 2,000 sounds of 40 KB, on a tmpfs (/dev/shm) and on disk.
Prints each figure as a ratio to its floor, min and median over the repeats,
beside its target, then the peak RSS of each whole app process against the
set's size, and whether the disk's figures are no worse than the tmpfs's.
Beside them, for what a frame does not show, the app process's start: the
module's import, the app object and acMain.

Usage: bench_sound_set.py [BUILD_DIR]   (default: build)
  VD_BENCH_DISK     the folder on disk to work in (default /var/tmp)
  VD_BENCH_QUICK=1  fewer repeats
"""
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APP_NAME = "VerdictaExtraOptions"
PARENT = "apps/python/Verdicta/sounds"
APP_DIR = "apps/python/" + APP_NAME
KEEP = APP_DIR + "/originals"
SETTINGS = APP_DIR + "/settings/settings"
FIGURES = ("first load", "save", "second run")
# set -> figure -> largest median ratio to the floor
TARGETS = {
    30: {"first load": 1.3, "save": 1.5},
    2000: {"first load": 1.5, "save": 1.5, "second run": 1.5},
}
RSS_TARGET = 2.1  # peak RSS of the whole process, times the set's size, where the set outweighs the interpreter
RSS_FROM = 50e6   # sets from this size up


def wav_image(frames_bytes, channels, rng):
    data = rng.getrandbits(8 * frames_bytes).to_bytes(frames_bytes, "little")
    rate = 44100
    header = b"RIFF" + struct.pack("<I", 36 + frames_bytes) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels, 2 * channels, 16) + b"data" + struct.pack(
        "<I", frames_bytes)
    return header + data


def make_set(count):
    rng = random.Random(5)
    return {"s%04d.wav" % i: wav_image(40_000 - 44, 1 + i % 2, rng) for i in range(count)}


def store_level(host, level):
    os.makedirs(os.path.dirname(os.path.join(host, SETTINGS)), exist_ok=True)
    with open(os.path.join(host, SETTINGS), "w") as f:
        f.write("[Penalty_System]\nsounds_level = %d\n" % level)


def new_install(host, images, stage):
    """The host folder of a first start: the parent's sounds as shipped, level 5 stored."""
    shutil.rmtree(os.path.join(host, "apps"), ignore_errors=True)
    os.makedirs(os.path.join(host, APP_DIR, "sounds"))
    shutil.copy(os.path.join(stage, "sounds", "level_test_orig.wav"), os.path.join(host, APP_DIR, "sounds"))
    os.makedirs(os.path.join(host, PARENT))
    for name, image in images.items():
        with open(os.path.join(host, PARENT, name), "wb") as f:
            f.write(image)
    store_level(host, 5)


# ---- the child processes: each runs one figure, and prints its time and peak RSS

def peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def child_app(figure, stage, bits):
    import importlib
    import threading
    import time
    sys.path[:0] = [os.path.join(ROOT, "host", "python"), stage]
    import ac
    started = time.perf_counter()
    vd = importlib.import_module("modules.%s.vd_extra_option_app" % bits)

    def timed(fn, *args):
        before = set(threading.enumerate())
        started = time.perf_counter()
        fn(*args)
        # The work ends once its log lines are written: by the threads it
        # started, and by the batch writer.
        for thread in threading.enumerate():
            if thread not in before:
                thread.join()
            elif hasattr(thread, "wait_written"):
                thread.wait_written(None)
        return time.perf_counter() - started

    app = vd.Extra_Options_App(APP_NAME)
    app.acMain("1.0")
    start = time.perf_counter() - started
    if figure == "save":
        app.acUpdate(0.016)
        ac.setValue(app.penalty_system_sounds_level_spinner, 8)
        elapsed = timed(app._save_new_settings)
    else:
        elapsed = timed(app.acUpdate, 0.016)
    failures = [line for line in ac.sim.log_lines() if "Traceback" in line]
    if failures:
        sys.exit("the app failed:\n" + failures[0])
    return elapsed, start


def child_floor(figure):
    import json
    import time

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def write(path, data, sync=True):
        with open(path, "wb") as f:
            f.write(data)
            if sync:
                f.flush()
                os.fsync(f.fileno())

    def fsync_folder(path):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def write_atomically(path, data, sync_folder=True):
        write(path + ".tmp", data)
        os.replace(path + ".tmp", path)
        if sync_folder:
            fsync_folder(os.path.dirname(path))

    def locked(work):
        import fcntl
        fd = os.open(KEEP + "/.lock", os.O_RDWR | os.O_CREAT)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            try:
                return work()
            finally:
                fcntl.flock(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)

    def test_sound():
        write(APP_DIR + "/sounds/level_test.wav", read(APP_DIR + "/sounds/level_test_orig.wav"), sync=False)

    def first_load():
        test_sound()
        read(SETTINGS)
        os.mkdir(KEEP)
        fsync_folder(APP_DIR)
        locked(keep_all)

    def keep_all():
        names = os.listdir(PARENT)
        held = []
        for name in names:
            data = read(PARENT + "/" + name)
            path = KEEP + "/" + name
            write(path + ".tmp", data)
            os.link(path + ".tmp", path)
            os.remove(path + ".tmp")
            held.append((name, data))
        fsync_folder(KEEP)
        manifest = json.dumps({n: n for n in names}).encode()
        write_atomically(KEEP + "/manifest.json", manifest)
        write_atomically(KEEP + "/manifest.backup.json", manifest)
        for name, data in held:
            write(PARENT + "/" + name, data, sync=False)

    def second_run():
        test_sound()
        read(SETTINGS)
        return locked(read_all)

    def read_all():
        names = os.listdir(PARENT)
        read(KEEP + "/manifest.json")
        return [(name, read(PARENT + "/" + name), read(KEEP + "/" + name)) for name in names]

    def save(held):
        write_atomically(SETTINGS, b"[Penalty_System]\nsounds_level = 8\n")
        locked(lambda: [write(PARENT + "/" + name, kept, sync=False) for name, _, kept in held])

    if figure == "save":
        held = second_run()
        started = time.perf_counter()
        save(held)
    else:
        started = time.perf_counter()
        (first_load if figure == "first load" else second_run)()
    return time.perf_counter() - started


def child_main(side, figure, host, stage, bits):
    os.chdir(host)
    elapsed, start = child_app(figure, stage, bits) if side == "app" else (child_floor(figure), 0.0)
    print(elapsed, peak_rss(), start)


# ---- the parent

def run_child(side, figure, host, stage, bits):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, figure, host, stage, bits],
                         stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout.split()
    return float(out[0]), int(out[1]), float(out[2])


def measure(root, images, repeats, stage, bits):
    """figure -> [(app seconds, floor seconds)], and the app processes' peak RSS."""
    hosts = {side: tempfile.mkdtemp(prefix="vd-bench-%s-" % side, dir=root) for side in ("app", "floor")}
    times = {figure: [] for figure in FIGURES}
    rss, starts = [], []
    try:
        for repeat in range(repeats):
            for host in hosts.values():
                new_install(host, images, stage)
            # Each figure's app and floor runs side by side, taking turns at going first.
            sides = ("app", "floor") if repeat % 2 == 0 else ("floor", "app")
            for figure in FIGURES:
                got = {}
                for side in sides:
                    got[side] = run_child(side, figure, hosts[side], stage, bits)
                times[figure].append((got["app"][0], got["floor"][0]))
                rss.append(got["app"][1])
                starts.append(got["app"][2])
                if figure == "save":
                    for host in hosts.values():
                        store_level(host, 8)  # as the app's save left it, for the floor too
    finally:
        for host in hosts.values():
            shutil.rmtree(host, ignore_errors=True)
    return times, rss, starts


def summary(values):
    return min(values), statistics.median(values)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    stage = os.path.join(build, "apps", "python", APP_NAME)
    bits = "lib64" if platform.architecture()[0] == "64bit" else "lib"
    if not os.path.isdir(os.path.join(stage, "modules", bits)):
        sys.exit("no build at %s" % build)
    quick = os.environ.get("VD_BENCH_QUICK") == "1"
    places = [("tmpfs", "/dev/shm"), ("disk", os.environ.get("VD_BENCH_DISK", "/var/tmp"))]
    verdicts = []
    for count, repeats in ((30, 5 if quick else 15), (2000, 3 if quick else 7)):
        images = make_set(count)
        size = sum(len(image) for image in images.values())
        medians = {}
        for place, root in places:
            if not os.path.isdir(root):
                print("%s: no %s here, skipped" % (place, root))
                continue
            print("%d sounds of 40 KB (%.1f MB) on %s (%s), %d repeats, each run a fresh process:"
                  % (count, size / 1e6, place, root, repeats))
            sys.stdout.flush()
            times, rss, starts = measure(root, images, repeats, stage, bits)
            medians[place] = {}
            for figure in FIGURES:
                ratios = [app / floor for app, floor in times[figure]]
                low, median = summary(ratios)
                app_low, app_median = summary([app for app, _ in times[figure]])
                floor_low, floor_median = summary([floor for _, floor in times[figure]])
                medians[place][figure] = median
                target = TARGETS[count].get(figure)
                verdict = "no target"
                if target is not None:
                    verdict = "met" if median <= target else "NOT met"
                    verdicts.append(verdict == "met")
                print("  %-11s min %5.2f  median %5.2f x the floor   %-16s  (app %7.1f / %7.1f ms, floor %7.1f / %7.1f ms)"
                      % (figure, low, median, ("target <= %.1f: %s" % (target, verdict)) if target else verdict,
                         app_low * 1e3, app_median * 1e3, floor_low * 1e3, floor_median * 1e3))
            print("  %-11s min %5.1f  median %5.1f ms: the module's import, the app object and acMain, "
                  "before any frame (no target)" % ("app start", min(starts) * 1e3, statistics.median(starts) * 1e3))
            peak = max(rss)
            if size >= RSS_FROM:
                verdict = "met" if peak / size <= RSS_TARGET else "NOT met"
                verdicts.append(verdict == "met")
                print("  peak RSS of the whole process %.1f MB, %.2f x the set   target <= %.1f: %s"
                      % (peak / 2 ** 20, peak / size, RSS_TARGET, verdict))
            else:
                print("  peak RSS of the whole process %.1f MB (the interpreter's own outweighs the set: no target)"
                      % (peak / 2 ** 20))
        if len(medians) == 2:
            worse = [f for f in FIGURES if medians["disk"][f] > medians["tmpfs"][f]]
            verdicts.append(not worse)
            print("  on disk no median worse than on tmpfs: %s" % (
                "met" if not worse else "NOT met (%s)" % ", ".join(
                    "%s %.2f vs %.2f" % (f, medians["disk"][f], medians["tmpfs"][f]) for f in worse)))
        sys.stdout.flush()
    print("targets: %d of %d met" % (sum(verdicts), len(verdicts)))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(*sys.argv[2:7])
    else:
        main()
