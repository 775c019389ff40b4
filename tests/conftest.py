"""The shared fixtures: a host working directory (apps/python/...) for each
test with a clean stand-in host, the parent app's sounds folder in it, and an
`open` that refuses chosen files. What the test modules import is in support.py."""
import builtins
import os
import shutil

import pytest

from support import APP_NAME, STAGE, ac, winsound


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
