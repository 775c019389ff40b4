"""What is delivered: each module exports only its PyInit_ function, and the
release archive (when one was built) holds exactly the app folder."""
import glob
import os
import subprocess
import sys
import zipfile

import pytest

from conftest import BUILD, ROOT, STAGE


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


@pytest.mark.skipif(not RELEASE, reason="no release archive built (VD_DIST unset)")
def test_archive_holds_exactly_the_app_folder():
    (archive,) = glob.glob(os.path.join(RELEASE, "VerdictaExtraOptions-*.zip"))
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "stage_release.py"), "check", archive], check=True)


@pytest.mark.skipif(not RELEASE, reason="no release archive built (VD_DIST unset)")
def test_the_players_readme_is_in_the_app_folder_and_the_archive():
    with open(os.path.join(ROOT, "loader", "README.txt"), "rb") as f:
        source = f.read()
    (archive,) = glob.glob(os.path.join(RELEASE, "VerdictaExtraOptions-*.zip"))
    with zipfile.ZipFile(archive) as z:
        assert z.read("apps/python/VerdictaExtraOptions/README.txt") == source
    for folder in (STAGE, os.path.join(RELEASE, "apps", "python", "VerdictaExtraOptions")):
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            assert f.read() == source, folder
