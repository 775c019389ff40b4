"""One binary per bitness: the built module imports and works under every
CPython 3 of that bitness on this machine."""
import glob
import os
import shutil
import struct
import subprocess
import sys

import pytest

from support import run_fresh


def interpreters():
    found = {}
    candidates = [sys.executable, "/usr/bin/python3", shutil.which("python3")]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3")))
    for path in candidates:
        if not path or not os.path.exists(path):
            continue
        try:
            out = subprocess.run([path, "-c", "import sys, struct; print('%d.%d %d' % (sys.version_info[:2] + "
                                  "(struct.calcsize('P') * 8,)))"], stdout=subprocess.PIPE,
                                 universal_newlines=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            continue
        version, bits = out.stdout.split()
        if version.startswith("3.") and int(bits) == struct.calcsize("P") * 8:
            found.setdefault(os.path.realpath(path), version)
    return sorted((version, path) for path, version in found.items())


# An install with the app's test sound, and the app object with its window.
APP_WITH_WINDOW = """
import os, wave
os.makedirs('apps/python/App/sounds')
w = wave.open('apps/python/App/sounds/level_test_orig.wav', 'wb')
w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000); w.writeframes(b'\\x10\\x27' * 80); w.close()
app = vd.Extra_Options_App('App')
app.acMain('1.0')
"""

SMOKE = APP_WITH_WINDOW + """
app.acUpdate(0.016)
with open('apps/python/App/sounds/level_test_orig.wav', 'rb') as f:
    scaled = app._create_new_sounds(f.read(), 5)
app.settings_obj._set_sounds_level(5)
app.settings_obj._save()
import ac
ac.sim.wait_for_log(1)
with open('apps/python/App/settings/settings') as f:
    print('ok', scaled[44:46] == b'\\x88\\x13', f.read().split())
"""


@pytest.mark.parametrize("version,python", interpreters())
def test_module_works_under(tmp_path, version, python):
    out = run_fresh(SMOKE, tmp_path, python=python)
    assert out.returncode == 0, out.stdout
    assert out.stdout.splitlines()[-1] == "ok True ['[Penalty_System]', 'sounds_level', '=', '5']", out.stdout


# As for an object of a plain Python class: an attribute the class does not
# declare can be set, read and deleted, and a method set on the object is the
# one the app calls.
OWN_ATTRIBUTES = """
import os
os.makedirs('apps/python/App/sounds')
app = vd.Extra_Options_App('App')
app.note = 'kept'
seen = [app.note]
app.note = 'changed'
seen.append(app.note)
del app.note
seen.append(hasattr(app, 'note'))
try:
    del app.note
except AttributeError:
    seen.append('gone')
app.sound_files_list = 'declared'
seen.append(app.sound_files_list)
app._load_sound_files = lambda: seen.append('own load')
app.acMain('1.0')
app.acUpdate(0.016)
del app._load_sound_files
seen.append(app._load_sound_files.__name__)
try:
    del app.app_visible, app.app_visible
except AttributeError:
    seen.append('unbound')
print(seen)
"""


@pytest.mark.parametrize("version,python", interpreters())
def test_attributes_not_declared_live_on_the_object(tmp_path, version, python):
    out = run_fresh(OWN_ATTRIBUTES, tmp_path, python=python)
    assert out.returncode == 0, out.stdout
    assert out.stdout.splitlines()[-1] == \
        "['kept', 'changed', False, 'gone', 'declared', 'own load', '_load_sound_files', 'unbound']", out.stdout


# The per-frame methods take their one argument positionally (the host's way,
# without an argument tuple where the interpreter allows) or by its name, and
# refuse any other shape before doing anything.
CALL_SHAPES = APP_WITH_WINDOW + """
seen = [app._on_form_render(deltaT=0.016), app._on_form_render(0.016), app.acUpdate(deltaT=0.016),
        app.load_sound_files]
app.load_sound_files = True
for method, args, kwargs in [('acUpdate', (), {}), ('acUpdate', (1, 2), {}), ('acUpdate', (1,), {'deltaT': 1}),
                             ('acUpdate', (), {'dt': 1}), ('_on_form_render', (1, 2), {}),
                             ('_on_form_render', (), {'dt': 1})]:
    try:
        getattr(app, method)(*args, **kwargs)
        seen.append('called')
    except TypeError:
        seen.append('TypeError')
seen.append(app.load_sound_files)
print(seen)
"""


@pytest.mark.parametrize("version,python", interpreters())
def test_frame_methods_take_one_argument_by_position_or_name(tmp_path, version, python):
    out = run_fresh(CALL_SHAPES, tmp_path, python=python)
    assert out.returncode == 0, out.stdout
    assert out.stdout.splitlines()[-1] == "[None, None, None, False" + ", 'TypeError'" * 6 + ", True]", out.stdout
