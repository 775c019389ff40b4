"""The tree stands alone: every build configures from a clone of the current
commit with nothing beside it (building is the test command's own work)."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*args, cwd=ROOT):
    return subprocess.run(["git"] + list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)


@pytest.fixture(scope="module")
def clone():
    head = git("rev-parse", "HEAD")
    if shutil.which("git") is None or head.returncode != 0:
        pytest.skip("the tree is not a git checkout")
    folder = tempfile.mkdtemp(prefix="vd_clone_")  # empty: no shared/ or anything else beside the clone
    try:
        tree = os.path.join(folder, "tree")
        assert git("clone", "--quiet", "--no-checkout", ROOT, tree).returncode == 0
        checkout = git("checkout", "--quiet", head.stdout.strip(), cwd=tree)
        assert checkout.returncode == 0, checkout.stdout
        yield tree
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(command, tree):
    # Nothing of the calling run's settings (VD_STABLE_ABI_LIST, VD_BUILD, ...) may point back at this tree.
    env = {key: value for key, value in os.environ.items() if not key.startswith("VD_") or key == "VD_JOBS"}
    out = subprocess.run(["bash", "-c", command], cwd=tree, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=600)
    assert out.returncode == 0, out.stdout
    return out.stdout


@pytest.mark.skipif(sys.platform != "linux", reason="the builds are made on Linux")
@pytest.mark.skipif(os.environ.get("VD_CLONE_CONFIGURED") == "1",
                    reason="an earlier pass of this run configured the clone")
def test_every_build_configures_from_a_clone_alone(clone):
    run("VD_CONFIGURE_ONLY=1 bash scripts/build_all.sh", clone)
    # The sanitizer and fuzzing builds of scripts/test.sh and fuzz/run.sh.
    run('. scripts/ensure_deps.sh && cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVD_PYTHON="$VD_PYTHON" '
        '-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined" >/dev/null && '
        'cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF '
        '-DVD_FUZZ=ON -DVD_PYTHON="$VD_PYTHON" >/dev/null', clone)
    for build in ("build", "build32", "build-mingw64", "build-mingw32", "build-asan", "build-fuzz"):
        cache = os.path.join(clone, build, "CMakeCache.txt")
        with open(cache) as f:
            text = f.read()
        assert ROOT + os.sep not in text, "%s refers to the tree it was cloned from" % cache
    # The Windows builds' import library comes from the clone's own list of 3.3's names.
    with open(os.path.join(clone, "build-mingw64", "CMakeCache.txt")) as f:
        assert "VD_STABLE_ABI_LIST:FILEPATH=%s/cmake/windows/python3.3-stable-abi.txt" % clone in f.read()
