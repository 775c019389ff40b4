"""The app in an interpreter without the extension modules that 3.3's Windows
build keeps in separate files: a host that embeds the interpreter decides
which of those it ships (winsound surely, which the app plays through), so a
whole run with all the others refused must do exactly what it does with them."""
import json
import os
import shutil
import sys

import pytest

import wavs
from support import APP_NAME, STAGE, STANDIN, LOAD_APP_FILE, run_fresh, scale, tracebacks
from test_interpreters import interpreters

# 3.3's Windows build, DLLs\ (winsound aside: the stand-in serves it).
SEPARATE_FILES = ("_bz2 _ctypes _decimal _elementtree _hashlib _lzma _msi _multiprocessing _socket _sqlite3 _ssl "
                  "_testbuffer _testcapi _tkinter pyexpat select unicodedata xxlimited").split()

# An import hook in front of every finder, built-in ones included. One
# exception: `select` imported by subprocess itself, whose POSIX branch needs
# it where its Windows branch (_winapi, msvcrt) does not; platform imports
# subprocess at its top on 3.6, as on 3.3. The names refused are written to
# refused.txt, outside the host folder.
REFUSE = """
import sys
REFUSED = frozenset(REFUSING)
refused = []
def importer():
    frame = sys._getframe(2)
    while frame is not None and frame.f_globals.get('__name__', '').startswith(('importlib', '_frozen_importlib')):
        frame = frame.f_back
    return frame.f_globals.get('__name__') if frame is not None else None
class RefuseSeparateFiles(object):
    def find_spec(self, name, path=None, target=None):
        if name not in REFUSED or (name == 'select' and importer() == 'subprocess'):
            return None
        refused.append(name)
        raise ImportError('No module named %r (refused)' % name, name=name)
sys.meta_path.insert(0, RefuseSeparateFiles())
import atexit
def write_refused():
    with open('../refused.txt', 'a') as f:
        f.write(repr(sorted(set(refused))) + '\\n')
atexit.register(write_refused)
"""

SESSION = LOAD_APP_FILE + """
import threading, time, ac, winsound
winsound.sim.set_time_scale(speedup=50)
app_file = load_app_file(APP_FOLDER)
app_file.acMain('1.0')
app = sys.modules['vd_extra_option_main'].extra_options_app
def frames(n):
    for _ in range(n):
        app_file.acUpdate(0.016)
        time.sleep(0.005)
frames(3)
if FIRST_START:
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 4)
    ac.sim.click(app.sounds_level_test_button)
    deadline = time.monotonic() + 10
    while not [p for p in winsound.sim.plays() if p.ended] and time.monotonic() < deadline:
        frames(1)
    ac.sim.click(app.close_button)
    frames(3)
app_file.acShutdown()
for thread in threading.enumerate():
    if getattr(getattr(thread, '_target', None), '__name__', None) in ('_write_ac_log', '_write_ac_console'):
        thread.join(5)
    elif hasattr(thread, 'wait_written'):
        thread.wait_written(5)
print('plays', [os.path.basename(p.path) for p in winsound.sim.plays()])
# Only now, and past the hook: nothing of the harness goes before the app's own imports.
sys.meta_path[:] = [finder for finder in sys.meta_path if type(finder).__name__ != 'RefuseSeparateFiles']
import json
print('log', json.dumps(sorted(ac.sim.log_lines())))
"""

SOUNDS = {"mono.wav": wavs.pcm([24000, -24000, 999] * 50), "stereo.wav": wavs.pcm([10000, -10000, 5, -5], channels=2),
          "eight.wav": wavs.pcm([0, 64, 128, 255], width=1)}


def whole_run(folder, python, refuse=()):
    """Two starts of the app in `folder` (the first one lowers the level to 4
    and plays the test sound, the second reads the stored level): what each
    start printed, and every file the runs left, by path."""
    host = folder / "host"
    shutil.copytree(STAGE, str(host / "apps" / "python" / APP_NAME))
    sounds = host / "apps" / "python" / "Verdicta" / "sounds"
    sounds.mkdir(parents=True)
    for name, image in SOUNDS.items():
        (sounds / name).write_bytes(image)
    printed = []
    for first in (True, False):
        code = ("REFUSING = %r\n" % (list(refuse),) + REFUSE if refuse else "") + "import os\nAPP_FOLDER, FIRST_START = %r, %r\n" % (APP_NAME, first) + SESSION
        out = run_fresh(code, host, python=python, path=(STANDIN,), import_app=False)
        assert out.returncode == 0, out.stdout
        printed.append(out.stdout)
    files = {}
    for top, _, names in os.walk(str(host)):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, str(host))] = f.read()
    refused = (folder / "refused.txt").read_text() if refuse else None
    return printed, files, refused


def oldest_other():
    found = [(tuple(map(int, version.split("."))), path) for version, path in interpreters()]
    others = [item for item in sorted(found) if os.path.realpath(item[1]) != os.path.realpath(sys.executable)]
    return others[0][1] if others and others[0][0] < (3, 11) else None


@pytest.mark.parametrize("which", ["this", "oldest"])
def test_a_whole_run_without_the_separate_file_modules(tmp_path, which):
    python = sys.executable if which == "this" else oldest_other()
    if python is None:
        pytest.skip("no CPython 3 older than this one, of this bitness, on the machine")
    (tmp_path / "plain").mkdir()
    (tmp_path / "refused").mkdir()
    plain, plain_files, _ = whole_run(tmp_path / "plain", python)
    bare, bare_files, refused = whole_run(tmp_path / "refused", python, refuse=SEPARATE_FILES)
    assert bare == plain
    assert sorted(bare_files) == sorted(plain_files)
    for path in plain_files:
        assert bare_files[path] == plain_files[path], path
    # And the run is the app's main job, done: no error, sounds kept and rescaled.
    log = json.loads(plain[0].splitlines()[-1][len("log "):])
    assert not tracebacks(log), log
    assert plain[0].splitlines()[-2] == "plays ['level_test.wav']"
    for name, image in SOUNDS.items():
        assert plain_files[os.path.join("apps", "python", "Verdicta", "sounds", name)] == scale(image, 4)
        assert plain_files[os.path.join("apps", "python", APP_NAME, "originals", name)] == image
    print("refused under %s, by start: %s" % (python, refused))


def test_without_json_the_sounds_are_still_rescaled(tmp_path):
    # json keeps the manifest, which the app adds on top of its main job: the
    # kept originals themselves are the record that matters.
    printed, files, refused = whole_run(tmp_path, sys.executable, refuse=SEPARATE_FILES + ["json"])
    assert "json" in refused
    for start in printed:
        failures = tracebacks(json.loads(start.splitlines()[-1][len("log "):]))
        assert all(failure.rstrip().endswith("No module named 'json' (refused)") for failure in failures), failures
    for name, image in SOUNDS.items():
        assert files[os.path.join("apps", "python", "Verdicta", "sounds", name)] == scale(image, 4)
        assert files[os.path.join("apps", "python", APP_NAME, "originals", name)] == image
    assert os.path.join("apps", "python", APP_NAME, "originals", "manifest.json") not in files
