"""Measures the common frame: acUpdate through the loader with the window
hidden, the sounds loaded and no message or play on its way, side by side with
a call of a Python function that does nothing. Prints the times and their
ratio; nothing here passes or fails.

Usage: bench_frame.py [BUILD_DIR]   (default: build)
"""
import os
import shutil
import sys
import tempfile
import threading
import time
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
APP_NAME = "VerdictaExtraOptions"
APP = os.path.join(BUILD, "apps", "python", APP_NAME)
BITS = "lib64" if sys.maxsize > 2 ** 32 else "lib"
sys.path[:0] = [os.path.join(ROOT, "host", "python"), APP, os.path.join(APP, "loader", BITS)]

import ac  # noqa: E402

CALLS = 20000
ROUNDS = 15


def noop(delta_t):
    pass


def main():
    host = tempfile.mkdtemp()
    try:
        shutil.copytree(APP, os.path.join(host, "apps", "python", APP_NAME))
        os.chdir(host)
        import vd_extra_option_main as loader
        loader._set_app_name(APP_NAME)
        loader.acMain("1.0")
        loader.acUpdate(0.016)                 # the first frame loads the sounds
        ac.sim.wait_for_log("Test sound copied")
        # The load's writers have ended once no thread but this one is left
        # apart from the player's worker.
        deadline = time.monotonic() + 5
        while threading.active_count() > 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(3):                     # and a frame has seen them gone
            loader.acUpdate(0.016)
        frame = timeit.Timer(lambda: loader.acUpdate(0.016)).repeat(ROUNDS, CALLS)
        call = timeit.Timer(lambda: noop(0.016)).repeat(ROUNDS, CALLS)
        loader.acShutdown()
    finally:
        os.chdir(ROOT)
        shutil.rmtree(host, ignore_errors=True)

    def ns(times):
        per = sorted(t / CALLS * 1e9 for t in times)
        return per[0], per[len(per) // 2]

    (frame_min, frame_med), (call_min, call_med) = ns(frame), ns(call)
    print("build: %s (%s)" % (BUILD, BITS))
    print("idle acUpdate through the loader: min %7.1f ns  median %7.1f ns" % (frame_min, frame_med))
    print("no-op Python function call:       min %7.1f ns  median %7.1f ns" % (call_min, call_med))
    print("ratio frame / call:               min %7.2f     median %7.2f" % (frame_min / call_min, frame_med / call_med))


if __name__ == "__main__":
    main()
