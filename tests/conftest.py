"""Shared fixtures: the built app module inside the stand-in host modules, a
host working directory (apps/python/...) for each test, the paths the app uses
in it, a stored level, the scaler, and an `open` that refuses chosen files."""
import builtins
import importlib
import os
import platform
import re
import shutil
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
import winsound  # noqa: E402

vd = importlib.import_module("modules.%s.vd_extra_option_app" % BITS)

# Inside a host working directory: the app's files and the parent app's sounds.
APP = APP_NAME
SETTINGS = "apps/python/%s/settings/settings" % APP
TEST_SOUND = "apps/python/%s/sounds/level_test.wav" % APP
TEST_SOURCE = "apps/python/%s/sounds/level_test_orig.wav" % APP
PARENT = "apps/python/Verdicta/sounds"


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


@pytest.fixture
def refuse_open():
    """refuse_open(rule, error): open(path, mode) raises error where
    rule(path, mode) holds (root ignores file modes, so a refusal is made here),
    until refuse_open.stop() or the end of the test. Returns the list of every
    (path, mode) opened meanwhile."""
    real_open = builtins.open
    patch = pytest.MonkeyPatch()
    opened = []

    def refuse(rule, error):
        def guarded_open(path, mode="r", *args, **kwargs):
            opened.append((path, mode))
            if rule(path, mode):
                raise error
            return real_open(path, mode, *args, **kwargs)
        patch.setattr(builtins, "open", guarded_open)
        return opened
    refuse.stop = patch.undo
    yield refuse
    patch.undo()


@pytest.fixture
def install(tmp_path, monkeypatch):
    """A host working directory holding the app's folder with its test sound,
    and a clean stand-in host."""
    app_dir = tmp_path / "apps" / "python" / APP_NAME
    (app_dir / "sounds").mkdir(parents=True)
    shutil.copy(os.path.join(STAGE, "sounds", "level_test_orig.wav"), str(app_dir / "sounds"))
    monkeypatch.chdir(tmp_path)
    ac.sim.reset()
    winsound.sim.reset()
    yield tmp_path
    ac.sim.reset()
    winsound.sim.reset()


@pytest.fixture
def parent_sounds(install):
    """The parent app's sounds folder, created empty."""
    folder = install / "apps" / "python" / "Verdicta" / "sounds"
    folder.mkdir(parents=True)
    return folder


def _is_writer(thread):
    # A writer's target is gone once its host call is done (Thread.run drops it).
    return getattr(getattr(thread, "_target", None), "__name__", None) in ("_write_ac_log", "_write_ac_console")


def writers_done(timeout=5.0):
    """Waits until every message writer thread the app has started has made its
    host call: then what the log lacks was never sent."""
    deadline = time.monotonic() + timeout
    for thread in threading.enumerate():
        if _is_writer(thread):
            thread.join(max(0.0, deadline - time.monotonic()))
            assert not thread.is_alive(), "a writer thread is still running after %s s" % timeout


def log_lines_settled(expected=None, timeout=5.0):
    """The host log once `expected` lines have arrived (messages come from
    writer threads), or once every writer has ended when no count is given."""
    if expected is None:
        writers_done(timeout)
        return ac.sim.log_lines()
    return ac.sim.wait_for_log(expected, timeout=timeout)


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
