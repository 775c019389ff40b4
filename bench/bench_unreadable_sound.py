"""Measures what a parent sound that cannot be read costs each frame: the app's
acUpdate while one file of the parent's sounds folder refuses to open (the
load waits for it), side by side in one run with the frame of an app whose load
is done, and with a whole attempt of the load as each frame made it before a
frame only looked at the file (the load called by hand each time; its
traceback is formatted once per change of the file, so not here). Counts the
tracebacks the host log took meanwhile.

The refusal is made by the interpreter's open, which is what the app reads
through (root reads any file whatever its mode). Prints min and median of
each, and the ratios; nothing here passes or fails.

Usage: bench_unreadable_sound.py [BUILD_DIR]   (default: build)
"""
import builtins
import importlib
import os
import shutil
import statistics
import sys
import tempfile
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
APP_NAME = "VerdictaExtraOptions"
STAGE = os.path.join(BUILD, "apps", "python", APP_NAME)
BITS = "lib64" if sys.maxsize > 2 ** 32 else "lib"
sys.path[:0] = [os.path.join(ROOT, "host", "python"), STAGE, os.path.join(ROOT, "tests")]

import ac  # noqa: E402
import wavs  # noqa: E402

vd = importlib.import_module("modules.%s.vd_extra_option_app" % BITS)
PARENT = "apps/python/Verdicta/sounds"
FRAMES = 120
ROUNDS = 15


def lay_out(folder):
    os.makedirs(os.path.join(folder, "apps", "python", APP_NAME, "sounds"))
    shutil.copy(os.path.join(STAGE, "sounds", "level_test_orig.wav"),
                os.path.join(folder, "apps", "python", APP_NAME, "sounds"))
    os.makedirs(os.path.join(folder, PARENT))
    for i in range(12):
        with open(os.path.join(folder, PARENT, "s%02d.wav" % i), "wb") as f:
            f.write(wavs.pcm([1000 * i, -1000 * i] * 4000))


def frame(app):
    """acUpdate as the host calls it: an exception from the app is formatted
    and logged, and the host goes on (an app built before a frame only looked
    at the file raises at each one)."""
    try:
        app.acUpdate(0.016)
    except Exception:
        ac.log(traceback.format_exc())


def started_app():
    app = vd.Extra_Options_App(APP_NAME)
    app.acMain("1.0")
    frame(app)
    return app


def per_frame(work):
    """Seconds per call of work, one figure per round of FRAMES calls."""
    figures = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(FRAMES):
            work()
        figures.append((time.perf_counter() - start) / FRAMES)
    return figures


def main():
    folder = tempfile.mkdtemp(prefix="vd-bench-unreadable-")
    cwd = os.getcwd()
    real_open = builtins.open
    refused = os.path.join(PARENT, "s05.wav")

    def refusing_open(path, mode="r", *args, **kwargs):
        if path == refused and "r" in mode:
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, mode, *args, **kwargs)

    try:
        os.chdir(folder)
        lay_out(folder)
        ac.sim.reset()
        loaded = started_app()
        builtins.open = refusing_open
        waiting = started_app()
        assert waiting.load_sound_files, "the load should wait for the unreadable file"
        figures = {
            "loaded app's frame": per_frame(lambda: frame(loaded)),
            "frame waiting for the file": per_frame(lambda: frame(waiting)),
        }
        tracebacks = [line for line in ac.sim.log_lines() if line.startswith("Traceback")]

        def whole_attempt():
            waiting.unreadable_sounds = {}  # what a frame knew before it only looked
            try:
                waiting._load_sound_files()
            except Exception:
                pass
        figures["whole attempt of the load"] = per_frame(whole_attempt)
    finally:
        builtins.open = real_open
        os.chdir(cwd)
        shutil.rmtree(folder, ignore_errors=True)
    base = statistics.median(figures["loaded app's frame"])
    print("%d frames a round, %d rounds; %d tracebacks in the host log over the first load and %d frames "
          "waiting" % (FRAMES, ROUNDS, len(tracebacks), FRAMES * ROUNDS))
    for name, values in figures.items():
        print("  %-28s min %8.2f us  median %8.2f us  median / loaded frame %7.1f" % (
            name, min(values) * 1e6, statistics.median(values) * 1e6, statistics.median(values) / base))


if __name__ == "__main__":
    main()
