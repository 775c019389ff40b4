"""What is delivered: each module exports only its PyInit_ function, and each
release archive (when they were built), Linux and Windows, holds exactly the
app folder, with modules that pass the ABI check."""
import glob
import os
import subprocess
import sys
import zipfile

import pytest

from support import APP_NAME, BUILD, ROOT, STAGE
from test_check_abi import ABI_LIST


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True)
    return sorted(line.split()[-1] for line in out.stdout.splitlines() if line.strip())


MODULES = sorted(glob.glob(os.path.join(STAGE, "*", "*", "*.so")))
RELEASE = os.environ.get("VD_DIST")


@pytest.mark.parametrize("path", MODULES + sorted(glob.glob(os.path.join(RELEASE or "/nonexistent", "apps", "python",
                                                                          "*", "*", "*", "*.so"))))
def test_only_the_init_function_is_exported(path):
    name = os.path.splitext(os.path.basename(path))[0]
    assert exported(path) == ["PyInit_" + name]


def test_both_modules_were_built():
    names = sorted(os.path.basename(p) for p in MODULES)
    assert names == ["vd_extra_option_app.so", "vd_extra_option_main.so"], BUILD


def release_archive(tag):
    with open(os.path.join(ROOT, "VERSION")) as f:
        return os.path.join(RELEASE, "%s-%s%s.zip" % (APP_NAME, f.read().strip(), tag))


@pytest.mark.skipif(not RELEASE, reason="no release archive built (VD_DIST unset)")
@pytest.mark.parametrize("tag", ["", "-windows"], ids=["linux", "windows"])
def test_archive_holds_exactly_the_app_folder(tag, tmp_path):
    archive = release_archive(tag)
    scripts = os.path.join(ROOT, "scripts")
    subprocess.run([sys.executable, os.path.join(scripts, "stage_release.py"), "check", archive], check=True)
    # What the player unpacks, not only what was built: lib/ and lib64/ must not be swapped.
    with zipfile.ZipFile(archive) as z:
        z.extractall(str(tmp_path))
    subprocess.run([sys.executable, os.path.join(scripts, "check_abi.py"), ABI_LIST, str(tmp_path)], check=True)


@pytest.mark.skipif(not RELEASE, reason="no release archive built (VD_DIST unset)")
def test_the_players_readme_is_in_the_app_folder_and_both_archives():
    with open(os.path.join(ROOT, "loader", "README.txt"), "rb") as f:
        source = f.read()
    for tag in ("", "-windows"):
        with zipfile.ZipFile(release_archive(tag)) as z:
            assert z.read("apps/python/VerdictaExtraOptions/README.txt") == source, tag
    for folder in (STAGE, os.path.join(RELEASE, "apps", "python", APP_NAME),
                   os.path.join(RELEASE, "windows", "apps", "python", APP_NAME)):
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            assert f.read() == source, folder


def test_the_players_readme_is_for_notepad_and_names_only_paths_there_are(tmp_path, monkeypatch):
    """CRLF line ends throughout, and every path it names is in the app folder
    as delivered or made by the app in a player's use of it."""
    import shutil
    import wavs
    from support import ac, vd
    with open(os.path.join(ROOT, "loader", "README.txt"), "rb") as f:
        raw = f.read()
    assert raw.endswith(b"\r\n") and raw.count(b"\n") == raw.count(b"\r\n") == raw.count(b"\r")
    words = (word.strip('",.():') for word in raw.decode("ascii").split())
    paths = sorted({word for word in words if "\\" in word and word != "\\"})
    assert paths and all(path.startswith("apps\\python\\") for path in paths), paths

    # A player's install: the app folder as staged, Verdicta with one sound, a settings file
    # Notepad saved as "Unicode"; then a drive with a new level, and two updates of Verdicta.
    monkeypatch.chdir(tmp_path)
    shutil.copytree(STAGE, "apps/python/" + APP_NAME)
    sounds = "apps/python/Verdicta/sounds"
    os.makedirs(sounds)
    os.makedirs("apps/python/%s/settings" % APP_NAME)
    with open("apps/python/%s/settings/settings" % APP_NAME, "wb") as f:
        f.write("[Penalty_System]\r\nsounds_level = 4\r\n".encode("utf-16"))
    ac.sim.reset()
    try:
        for run, samples in enumerate(([9000, -9000], [8000, -8000], [7000, -7000])):
            with open(sounds + "/penalty_warning.wav", "wb") as f:
                f.write(wavs.pcm(samples))
            app = vd.Extra_Options_App(APP_NAME)
            app.acMain("1.0")
            app.acUpdate(0.016)
            if run == 0:
                ac.sim.show(app.ac_extra_options_app)
                ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 5)
                ac.sim.click(app.close_button)
    finally:
        ac.sim.reset()
    missing = [path for path in paths if not os.path.exists(path.replace("\\", "/"))]
    assert not missing
