"""Measures the frame: acUpdate through the loader, side by side in one run
with a pure-Python implementation of the same frame loop (carried here, on the
same interpreter and the same stand-in host) and with a call of a Python
function that does nothing. Two cases:

- idle: the window hidden, the sounds loaded, no message or play on its way;
  target: at most the pure-Python frame's time, goal at most 1.5 x the no-op call;
- shown: the window shown, with a thin ac.getCarState (it returns a speed and
  does nothing else); target: at most 1.2 x the floor, a plain Python
  function that makes the frame's one statement as written, lookups and all:
  ac.getCarState(0, acsys.CS.SpeedKMH) > 50. Two more figures show where the
  time goes: the app object's acUpdate called without the loader in front of
  it, and the same statement with the host call and its argument bound
  beforehand (no lookups at all).
  The case runs twice: with a thin getCarState written in Python, and with a
  native one, as the host's own ac module is: operator.mul, a C function of two
  arguments, which for car 0 returns a speed of 0. Calling Python code from C
  costs more than calling it from bytecode; calling a C function does not.

Every figure is called the same way, by name from a timeit statement. Prints
min and median of each, the ratios, and for each target whether the median
meets it.

A host's frame comes 16 ms after the last one, when the caches and the TLB
hold other work: the warm loop above does not show what such a frame costs.
So the shown case with the Python getCarState runs once more cold: each call
right after a copy of 64 MB (more than a last-level cache holds), the four
figures taking turns. Prints p50 and p90 in microseconds, with no target:
it says how the cold cost of a frame splits between the loader's hop to the
app object and the app object's own frame.

Usage: bench_frame.py [BUILD_DIR]   (default: build)
"""
import operator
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
import acsys  # noqa: E402

CALLS = 20000
ROUNDS = 15
COLD_CALLS = 200
EVICT_BYTES = 64 << 20

# The frame loop of the app and of its loader in Python, as the interpreted app
# would have it: the loader's acUpdate forwards to the app object's, which
# applies the speed rule to a shown window and loads the sounds at the first frame.
PURE_PYTHON = '''
class Extra_Options_App(object):
    def __init__(self):
        self.app_visible = False
        self.load_sound_files = False
        self.ac_extra_options_app = 0

    def acUpdate(self, deltaT):
        if self.app_visible:
            if ac.getCarState(0, acsys.CS.SpeedKMH) > 50:
                ac.setVisible(self.ac_extra_options_app, 0)
                self._save_new_settings()
                self.app_visible = False
        if self.load_sound_files:
            self._load_sound_files()
            self.load_sound_files = False

extra_options_app = Extra_Options_App()

def acUpdate(deltaT):
    extra_options_app.acUpdate(deltaT)
'''


def noop(deltaT):
    pass


def thin_get_car_state(car, what):
    return 0


# The thin getCarState of each shown case.
THIN = {"python": thin_get_car_state, "native": operator.mul}


def floor(deltaT):
    return ac.getCarState(0, acsys.CS.SpeedKMH) > 50


def bound_of(get_car_state):
    def bound(deltaT, get_car_state=get_car_state, speed_kmh=acsys.CS.SpeedKMH):
        return get_car_state(0, speed_kmh) > 50
    return bound


def per_call_ns(*functions):
    """(min, median) ns per call of each; the rounds interleave, so that a
    slower spell of the machine falls on every figure alike."""
    timers = [timeit.Timer("f(0.016)", globals={"f": f}) for f in functions]
    times = [[] for _ in functions]
    for _ in range(ROUNDS):
        for timer, kept in zip(timers, times):
            kept.append(timer.timeit(CALLS) / CALLS * 1e9)
    return [(min(t), sorted(t)[len(t) // 2]) for t in times]


def cold_call_us(*functions):
    """(p50, p90) us of one call of each, each call made right after a copy that
    leaves the caches as a frame finds them; the figures take turns."""
    source, target = bytes(EVICT_BYTES), bytearray(EVICT_BYTES)
    clock = time.perf_counter
    times = [[] for _ in functions]
    for _ in range(COLD_CALLS):
        for function, kept in zip(functions, times):
            target[:] = source
            began = clock()
            function(0.016)
            kept.append((clock() - began) * 1e6)
    return [(sorted(t)[len(t) // 2], sorted(t)[len(t) * 9 // 10]) for t in times]


def settle(loader):
    """Until the first frame's load, its messages and the player are done."""
    loader.acUpdate(0.016)                     # the first frame loads the sounds
    ac.sim.wait_for_log("Test sound copied")
    deadline = time.monotonic() + 5
    # Left running: the main thread, the player's worker and the batch writer.
    while threading.active_count() > 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    for thread in threading.enumerate():
        if hasattr(thread, "wait_written"):
            thread.wait_written(max(0.0, deadline - time.monotonic()))
    for _ in range(3):                         # and a frame has seen them gone
        loader.acUpdate(0.016)


def main():
    host = tempfile.mkdtemp()
    pure = {"ac": ac, "acsys": acsys}
    exec(PURE_PYTHON, pure)
    results = {}
    real_get_car_state = ac.getCarState
    try:
        shutil.copytree(APP, os.path.join(host, "apps", "python", APP_NAME))
        os.chdir(host)
        import vd_extra_option_main as loader
        loader._set_app_name(APP_NAME)
        loader.acMain("1.0")
        settle(loader)
        results["idle"] = per_call_ns(loader.acUpdate, pure["acUpdate"], noop)

        app = loader.extra_options_app
        ac.sim.show(app.ac_extra_options_app)
        pure["extra_options_app"].app_visible = True
        for kind, thin in THIN.items():
            ac.getCarState = thin
            results[kind] = per_call_ns(loader.acUpdate, pure["acUpdate"], floor, app.acUpdate, bound_of(thin))
            assert app.app_visible is True
        ac.getCarState = THIN["python"]
        results["cold"] = cold_call_us(loader.acUpdate, app.acUpdate, pure["acUpdate"], floor)
        ac.getCarState = real_get_car_state
        loader.acShutdown()
    finally:
        ac.getCarState = real_get_car_state
        os.chdir(ROOT)
        shutil.rmtree(host, ignore_errors=True)

    print("build: %s (%s), Python %d.%d" % ((BUILD, BITS) + sys.version_info[:2]))
    print("%-52s %9s %9s" % ("ns per call", "min", "median"))
    names = {"idle": ("idle acUpdate through the loader", "idle acUpdate, pure Python", "no-op Python function call")}
    for kind in THIN:
        names[kind] = ("shown window, %s getCarState, through the loader" % kind, "shown window, pure Python",
                       "floor: the statement, with its lookups", "  the same, the app object's acUpdate itself",
                       "  the statement, host call and argument bound")
    for case in names:
        for name, (low, median) in zip(names[case], results[case]):
            print("%-52s %9.1f %9.1f" % (name, low, median))

    def ratio(name, a, b, target=None):
        verdict = "-" if target is None else "target <= %s: %s" % (
            target, "met" if a[1] / b[1] <= target else "NOT MET")
        print("%-52s %9.2f %9.2f   %s" % (name, a[0] / b[0], a[1] / b[1], verdict))

    frame, pure_frame, call = results["idle"]
    print("ratios (min, median; a target is judged on the median)")
    ratio("idle frame / pure-Python idle frame", frame, pure_frame, 1)
    ratio("idle frame / no-op call (a goal)", frame, call, 1.5)
    for kind in THIN:
        shown, pure_shown, floor_, direct, bound = results[kind]
        print("shown window, %s getCarState" % kind)
        ratio("  shown frame / floor", shown, floor_, 1.2)
        ratio("  shown frame / pure-Python shown frame", shown, pure_shown, 1)
        ratio("  app object's own shown frame / floor", direct, floor_)
        ratio("  shown frame / the statement bound", shown, bound)
        ratio("  floor / the statement bound", floor_, bound)

    print("cold: shown window, python getCarState, one call after a %d MB copy (us, no target)" % (EVICT_BYTES >> 20))
    print("%-52s %9s %9s" % ("", "p50", "p90"))
    for name, (p50, p90) in zip(("through the loader", "the app object's acUpdate itself", "pure Python",
                                 "floor: the statement, with its lookups"), results["cold"]):
        print("  %-50s %9.2f %9.2f" % (name, p50, p90))


if __name__ == "__main__":
    main()
