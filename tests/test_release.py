"""What is delivered: each module exports only its PyInit_ function, and each
release archive (when they were built), Linux and Windows, holds exactly the
app folder, with modules that pass the ABI check."""
import glob
import os
import subprocess
import sys
import zipfile

import pytest

from conftest import APP_NAME, BUILD, ROOT, STAGE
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
