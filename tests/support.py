"""What the test modules share: the built app module inside the stand-in host
modules, the paths the app uses in a host working directory, a stored level,
the scaler, the stand-in host program and its two lock modes, and helpers that
wait for the log, read files and run code in a fresh interpreter. The fixtures
are in conftest.py."""
import importlib
import os
import platform
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VD_BUILD", os.path.join(ROOT, "build"))
APP_NAME = "VerdictaExtraOptions"
STAGE = os.path.join(BUILD, "apps", "python", APP_NAME)
STANDIN = os.path.join(ROOT, "host", "python")
BITS = "lib64" if platform.architecture()[0] == "64bit" else "lib"

if not os.path.isdir(os.path.join(STAGE, "modules", BITS)):
    raise pytest.UsageError("no build at %s: run scripts/test.sh, or cmake --build build" % BUILD)

sys.path[:0] = [p for p in (STANDIN, STAGE) if p not in sys.path]

import ac  # noqa: E402
import winsound  # noqa: E402,F401

vd = importlib.import_module("modules.%s.vd_extra_option_app" % BITS)

# Inside a host working directory: the app's files and the parent app's sounds.
APP = APP_NAME
SETTINGS = "apps/python/%s/settings/settings" % APP
TEST_SOUND = "apps/python/%s/sounds/level_test.wav" % APP
TEST_SOURCE = "apps/python/%s/sounds/level_test_orig.wav" % APP
PARENT = "apps/python/Verdicta/sounds"

# The stand-in host program, and its two ways with the interpreter lock between
# frames: given up (the default), or kept (--hold-lock).
HOST = os.environ.get("STANDIN_HOST") or os.path.join(BUILD, "host", "standin_host")
MODES = pytest.mark.parametrize("mode_args", [[], ["--hold-lock"]], ids=["releasing", "holding"])


def store_level(level):
    """A settings file holding level, as a save leaves it."""
    os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
    with open(SETTINGS, "w") as f:
        f.write("[Penalty_System]\nsounds_level = %d\n" % level)


# _create_new_sounds needs nothing of its object, so one that was never
# constructed serves: it starts no thread and reads no file.
_SCALER = vd.Extra_Options_App.__new__(vd.Extra_Options_App)


def scale(image, level):
    """image scaled to level by the app's own _create_new_sounds."""
    return _SCALER._create_new_sounds(image, level)


def _is_writer(thread):
    # A writer's target is gone once its host call is done (Thread.run drops it).
    return getattr(getattr(thread, "_target", None), "__name__", None) in ("_write_ac_log", "_write_ac_console")


def writers_done(timeout=5.0):
    """Waits until every message writer thread the app has started has made its
    host call, and the batch writer has written every batch handed to it: then
    what the log lacks was never sent."""
    deadline = time.monotonic() + timeout
    for thread in threading.enumerate():
        if _is_writer(thread):
            thread.join(max(0.0, deadline - time.monotonic()))
            assert not thread.is_alive(), "a writer thread is still running after %s s" % timeout
        elif hasattr(thread, "wait_written"):
            assert thread.wait_written(max(0.0, deadline - time.monotonic())), \
                "the batch writer has lines unwritten after %s s" % timeout


def log_lines_settled(expected=None, timeout=5.0):
    """The host log once `expected` lines have arrived (messages come from
    writer threads), or once every writer has ended when no count is given."""
    if expected is None:
        writers_done(timeout)
        return ac.sim.log_lines()
    return ac.sim.wait_for_log(expected, timeout=timeout)


def wait_until(predicate, timeout=5.0):
    """Waits until predicate() holds, failing the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.005)


def player_idle(player, timeout=5.0):
    """Waits until the player's worker is waiting for a request with none set:
    whatever it was asked to play has been played by then, and nothing more
    will be without a new request."""
    wait_until(lambda: not player._get_playing() and len(player.play_event._cond._waiters) == 1, timeout)


def read_file(path, mode="r"):
    """The whole content of the file at path, closed again before it returns."""
    with open(path, mode) as f:
        return f.read()


_EXCEPTION_LINE = re.compile(r"^[A-Za-z_][\w.]*(Error|Exception|Warning)(: |$)")


def tracebacks(lines):
    """The host log entries that are formatted exceptions."""
    return [line for line in lines
            if line.startswith("Traceback") or (line.strip() and _EXCEPTION_LINE.match(line.strip().splitlines()[-1]))]


def run_fresh(code, cwd, python=None, timeout=60, path=(STANDIN, STAGE), import_app=True):
    """Runs code in a new interpreter with the stand-in modules and the build in
    reach (the app module imported as vd); returns the completed process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(path)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    prologue = ""
    if import_app:
        prologue = "import importlib\nvd = importlib.import_module('modules.%s.vd_extra_option_app')\n" % BITS
    python = python or sys.executable
    # A child of this interpreter is as strict as it is (python -X dev).
    flags = ["-X", "dev"] if sys.flags.dev_mode and python == sys.executable else []
    return subprocess.run([python] + flags + ["-c", prologue + textwrap.dedent(code)], cwd=str(cwd),
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=timeout)


# Defines load_app_file(folder): the app's file run as module <folder>, the way
# the host (and host/standin_host.cpp) loads it, with nothing of the app on
# sys.path beforehand. For code run by run_fresh with import_app=False.
LOAD_APP_FILE = """
import sys, types
def load_app_file(folder):
    path = 'apps/python/%s/%s.py' % (folder, folder)
    module = types.ModuleType(folder)
    module.__file__ = path
    sys.modules[folder] = module
    with open(path) as f:
        exec(compile(f.read(), path, 'exec'), module.__dict__)
    return module
"""
