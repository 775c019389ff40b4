"""The loader: the build it picks at import, and the three entry points it forwards."""
import glob
import os
import shutil
import sys

import pytest

from support import APP_NAME, BITS, LOAD_APP_FILE, STAGE, STANDIN, run_fresh

LOADER_DIR = os.path.join(STAGE, "loader", BITS)


def loader_run(code, cwd, architecture=None, loader_dir=LOADER_DIR):
    """Runs code in a fresh interpreter whose platform.architecture reports
    `architecture` (when given), with the loader of `loader_dir` in reach."""
    patch = ""
    if architecture is not None:
        patch = "import platform\nplatform.architecture = lambda *a, **k: (%r, 'ELF')\n" % architecture
    return run_fresh("import sys\n%s%s" % (patch, code), cwd, path=(STANDIN, loader_dir), import_app=False)


@pytest.fixture
def host_dir(install):
    return install


def test_loader_binds_the_build_of_this_interpreter(host_dir):
    out = loader_run("""
import vd_extra_option_main as L
print(L.Extra_Options_App.__module__, L.call_done, L.platform.__name__, L.ac.__name__, L.acsys.__name__)
print(sys.modules['modules.%s.vd_extra_option_app'].Extra_Options_App is L.Extra_Options_App)
""" % BITS, host_dir)
    assert out.stdout.splitlines()[-2:] == ["vd_extra_option_app False platform ac acsys", "True"], out.stdout


@pytest.mark.parametrize("reported,package", [("64bit", "lib64"), ("32bit", "lib"), ("64bitX", "lib"), ("", "lib")])
def test_architecture_decides_the_build(host_dir, reported, package):
    # This interpreter's build in both folders of an app laid out afresh: the
    # name and the file of the module loaded show which one was taken.
    app = host_dir / "apps" / "python" / "Other"
    shutil.copytree(LOADER_DIR, str(app / "loader" / BITS))
    for sub in ("lib", "lib64"):
        shutil.copytree(os.path.join(STAGE, "modules", BITS), str(app / "modules" / sub))
    out = loader_run("""
import os
import vd_extra_option_main as L
name = 'modules.%s.vd_extra_option_app' % ('lib64' if L.platform.architecture()[0] == '64bit' else 'lib')
module = sys.modules[name]
print(name, os.path.relpath(module.__file__), module.Extra_Options_App is L.Extra_Options_App, 'modules' in sys.modules)
""", host_dir, architecture=reported, loader_dir=str(app / "loader" / BITS))
    built = os.path.basename(glob.glob(os.path.join(STAGE, "modules", BITS, "vd_extra_option_app*"))[0])
    assert out.stdout.splitlines()[-1] == "modules.%s.vd_extra_option_app %s True False" % (
        package, os.path.join("apps", "python", "Other", "modules", package, built)), out.stdout


def test_no_fallback_to_the_other_build(host_dir):
    other = "32bit" if BITS == "lib64" else "64bit"
    out = loader_run("import vd_extra_option_main", host_dir, architecture=other)
    missing = "No module named 'modules.%s.vd_extra_option_app': no file " % ("lib" if BITS == "lib64" else "lib64")
    assert out.returncode != 0 and "ModuleNotFoundError: " + missing in out.stdout, out.stdout


def test_entry_points_forward_to_one_app_object(host_dir):
    out = loader_run("""
import vd_extra_option_main as L
try:
    L.acMain('1.0')
except NameError as e:
    print('before name:', e)
try:
    L.acUpdate(0.1)
except NameError as e:
    print('before object:', e)
seen = []
class Fake(object):
    def __init__(self, name): seen.append(('init', name))
    def acMain(self, v): seen.append(('acMain', v)); return 'dropped'
    def acUpdate(self, dt): seen.append(('acUpdate', dt)); return 'dropped'
    def acShutdown(self, *args): seen.append(('acShutdown',) + args); return 'dropped'
L.Extra_Options_App = Fake
L._set_app_name('First')
print(L.acMain('1.0'), L.acUpdate(0.5), L.acShutdown(), L.acShutdown(1, 2))
L._set_app_name('Second')
first = L.extra_options_app
L.acMain('again')
print(L.extra_options_app is not first, seen)
try:
    L.acShutdown(x=1)
except TypeError:
    print('keyword refused')
""", host_dir)
    lines = out.stdout.splitlines()
    assert lines[0] == "before name: name 'app_name' is not defined", out.stdout
    assert lines[1] == "before object: name 'extra_options_app' is not defined"
    assert lines[2] == "None None None None"
    assert lines[3] == ("True [('init', 'First'), ('acMain', '1.0'), ('acUpdate', 0.5), ('acShutdown', ()), "
                        "('acShutdown', (1, 2)), ('init', 'Second'), ('acMain', 'again')]")
    assert lines[4] == "keyword refused"


def test_second_acmain_rebinds_both_globals(host_dir):
    out = loader_run("""
import vd_extra_option_main as L
L._set_app_name(%r)
L.acMain(1)
first = L.extra_options_app
L.acMain(1)
app_module = sys.modules['modules.%s.vd_extra_option_app']
print(first is not L.extra_options_app, app_module.extra_options_app_obj is L.extra_options_app)
""" % (APP_NAME, BITS), host_dir)
    assert out.stdout.splitlines()[-1] == "True True", out.stdout


def test_the_app_file_hands_the_host_its_entry_points(host_dir):
    shutil.copy(os.path.join(STAGE, APP_NAME + ".py"), str(host_dir / "apps" / "python" / APP_NAME))
    shutil.copytree(os.path.join(STAGE, "modules"), str(host_dir / "apps" / "python" / APP_NAME / "modules"))
    shutil.copytree(os.path.join(STAGE, "loader"), str(host_dir / "apps" / "python" / APP_NAME / "loader"))
    out = run_fresh("""
import sys
sys.path.insert(0, 'apps/python/%s')
import %s as app_file
import vd_extra_option_main as L
print(L.app_name, app_file.acMain is L.acMain, app_file.acShutdown is L.acShutdown)
app_file.acMain('1.0')
app_file.acUpdate(0.016)
app_file.acShutdown()
print(type(L.extra_options_app).__name__, L.extra_options_app.test_level_sound.file_name)
""" % (APP_NAME, APP_NAME), host_dir)
    assert out.stdout.splitlines()[-2:] == ["%s True True" % APP_NAME, "Extra_Options_App level_test.wav"], out.stdout


# Another app's package `modules`, with its own lib and lib64, which it puts in
# reach as apps commonly do: its folder first on sys.path.
OTHER_APP = LOAD_APP_FILE + """
import os, sys
def other_app():
    sys.path.insert(0, os.path.abspath('apps/python/Other'))
    import modules.lib, modules.lib64
    return modules
decoy = other_app() if DECOY_FIRST else None
app_file = load_app_file(APP)
app_file.acMain('1.0')
app_file.acUpdate(0.016)
import ac
window = ac.sim.find('Verdicta - Extra Options')
decoy = decoy or other_app()
ours = sys.modules['modules.%s.vd_extra_option_app' % BITS]
print(sys.modules['modules'] is decoy, [getattr(sys.modules[n], 'OWNER', None) for n in ('modules', 'modules.lib', 'modules.lib64')],
      hasattr(sys.modules['modules.' + BITS], 'vd_extra_option_app'), os.path.relpath(ours.__file__).split(os.sep)[:5],
      type(sys.modules['vd_extra_option_main'].extra_options_app).__name__, ac.sim.state(window)['kind'])
"""


@pytest.mark.parametrize("decoy_first", [True, False], ids=["theirs-first", "ours-first"])
def test_another_apps_modules_package_stays_its_own(host_dir, decoy_first):
    shutil.copytree(STAGE, str(host_dir / "apps" / "python" / APP_NAME), dirs_exist_ok=True)
    for package in ("modules", "modules/lib", "modules/lib64"):
        folder = host_dir / "apps" / "python" / "Other" / package
        folder.mkdir(parents=True)
        (folder / "__init__.py").write_text("OWNER = 'Other'\n")
    out = run_fresh("APP, BITS, DECOY_FIRST = %r, %r, %r\n" % (APP_NAME, BITS, decoy_first) + OTHER_APP, host_dir,
                    path=(STANDIN,), import_app=False)
    assert out.stdout.splitlines()[-1] == "True ['Other', 'Other', 'Other'] False %s Extra_Options_App window" % (
        ["apps", "python", APP_NAME, "modules", BITS],), out.stdout


def test_the_machinery_forms_of_3_3(host_dir):
    # 3.3 has neither importlib.util.find_spec nor ExtensionFileLoader.exec_module:
    # the loader then finds itself with importlib.find_loader and loads with load_module.
    if sys.version_info >= (3, 12):
        pytest.skip("importlib.find_loader is gone from 3.12 on")
    out = loader_run("""
import importlib.machinery, importlib.util, os, warnings
warnings.simplefilter('ignore', DeprecationWarning)
spec_from_file_location, module_from_spec = importlib.util.spec_from_file_location, importlib.util.module_from_spec
del importlib.util.find_spec
Real = importlib.machinery.ExtensionFileLoader
class Loader(object):  # 3.3's: made with (name, path), loads with load_module(name), no exec_module
    def __init__(self, name, path):
        self.name, self.path = name, path
    def load_module(self, fullname):
        assert fullname == self.name
        module = module_from_spec(spec_from_file_location(fullname, self.path, loader=Real(fullname, self.path)))
        sys.modules[fullname] = module
        module.__loader__ = self
        return module
importlib.machinery.ExtensionFileLoader = Loader
import vd_extra_option_main as L
module = sys.modules['modules.%s.vd_extra_option_app']
print(type(module.__loader__).__name__, module.Extra_Options_App is L.Extra_Options_App,
      os.path.samefile(module.__file__, os.path.join(%r, 'modules', %r, os.path.basename(module.__file__))))
""" % (BITS, STAGE, BITS), host_dir)
    assert out.stdout.splitlines()[-1] == "Loader True True", out.stdout
