"""The app as the host runs it: the stand-in host program loads the app's file
from a host folder and drives it from a session script."""
import os
import shutil
import subprocess

import pytest

import wavs
from support import APP_NAME, HOST, MODES, ROOT, STAGE, scale

pytestmark = pytest.mark.skipif(not os.access(HOST, os.X_OK), reason="stand-in host not built")

SOUNDS = {"mono.wav": wavs.pcm([24000, -24000, 999]), "stereo.wav": wavs.pcm([10000, -10000, 5, -5], channels=2),
          "eight.wav": wavs.pcm([0, 64, 128, 255], width=1)}


@pytest.fixture
def host_folder(tmp_path):
    shutil.copytree(STAGE, str(tmp_path / "apps" / "python" / APP_NAME))
    sounds = tmp_path / "apps" / "python" / "Verdicta" / "sounds"
    sounds.mkdir(parents=True)
    for name, image in SOUNDS.items():
        (sounds / name).write_bytes(image)
    return tmp_path


def session(folder, text, name="session.txt", args=()):
    (folder / name).write_text(text)
    out = subprocess.run([HOST, "--app", APP_NAME, "--script", name, "--log", "logs/host.txt"] + list(args),
                         cwd=str(folder),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    assert out.returncode == 0, out.stdout
    return out.stdout, (folder / "logs" / "host.txt").read_text()


def parent_sound(folder, name):
    return (folder / "apps" / "python" / "Verdicta" / "sounds" / name).read_bytes()


def test_session_then_restart(host_folder):
    terminal, log = session(host_folder, "frames 3\nshow\nspinner 4\nclick Test sounds\nwait 1.5\nclick Close\n"
                                         "frames 3\nshutdown\n")
    assert "host: played apps/python/%s/sounds/level_test.wav" % APP_NAME in terminal
    assert "_sounds_level_changed - file: level_test.wav - new level: 4" in log
    assert log.count("_save_new_settings - Verdicta sound rewritten") == 3
    settings = host_folder / "apps" / "python" / APP_NAME / "settings" / "settings"
    assert settings.read_text() == "[Penalty_System]\nsounds_level = 4\n\n"
    for name, image in SOUNDS.items():
        assert parent_sound(host_folder, name) == scale(image, 4)

    terminal, log = session(host_folder, "frames 5\nshutdown\n", name="again.txt")
    assert "acUpdate - Test sound copied - File: cutting.wav - Level: 4" in log
    for name, image in SOUNDS.items():  # the second run scales from the originals again: no compounding
        assert parent_sound(host_folder, name) == scale(image, 4)


def drawings(terminal):
    """Each drawing `look` printed, as a list of lines."""
    found, current = [], None
    for line in terminal.splitlines():
        if line.startswith("--- look:"):
            current = []
        if current is not None:
            current.append(line)
            if line == "--- end of look ---":
                found.append(current)
                current = None
    return found


def test_look_draws_the_window_as_the_app_laid_it_out(host_folder):
    terminal, _ = session(host_folder, "frames 2\nlook\nshow\nspinner 4\nlook\n")
    hidden, shown = drawings(terminal)
    assert hidden == ["--- look: 0 windows shown, 1 hidden; car 0 at 0.0 km/h ---",
                      "window 1 'Verdicta - Extra Options': hidden", "--- end of look ---"]
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected", "look_window.txt")) as f:
        assert shown == f.read().splitlines()


def test_driving_off_hides_and_saves(host_folder):
    terminal, log = session(host_folder, "frames 2\nshow\nspinner 2\nspeed 50\nframes 2\nspeed 51\nframes 2\n"
                                         "show\nshutdown\n")
    assert (host_folder / "apps" / "python" / APP_NAME / "settings" / "settings").read_text().split()[-1] == "2"
    assert log.count("_save_new_settings - Verdicta sound rewritten") == 3


def test_app_errors_reach_the_host_log_and_the_session_goes_on(host_folder):
    os.remove(str(host_folder / "apps" / "python" / APP_NAME / "sounds" / "level_test_orig.wav"))
    terminal, log = session(host_folder, "frames 3\nshow\nclick Test sounds\nclick Close\nshutdown\n")
    assert log.count("FileNotFoundError") >= 3  # the load is tried again every frame
    assert parent_sound(host_folder, "mono.wav") == SOUNDS["mono.wav"]


def listings(terminal):
    """The host log as each `log` command printed it, in session order."""
    found = []
    for line in terminal.splitlines():
        if line.startswith("--- host log: "):
            found.append([])
        elif line == "--- end of host log ---":
            found[-1] = tuple(found[-1])
        elif found and isinstance(found[-1], list):
            found[-1].append(line)
    return found


def between(terminal, after, before):
    lines = terminal.splitlines()
    start = lines.index(after)
    return lines[start + 1:lines.index(before, start)]


@MODES
def test_the_apps_threads_move_within_two_frames(host_folder, mode_args):
    terminal, log = session(host_folder, "frames 2\nlog\nshow\nspinner 4\nframes 2\nlog\nclick Test sounds\n"
                                         "frames 2\n# played\nlog\nclick Close\nframes 2\nlog\n", args=mode_args)
    loaded, changed, tested, saved = listings(terminal)
    load_lines = [line for line in loaded if "acUpdate - " in line]
    assert "Test sound copied" in load_lines[0]
    # At level 10 each sound's file already holds its original, and says so.
    assert sum("acUpdate - Verdicta sound rewritten" in line for line in load_lines) == len(SOUNDS)
    assert sum("left as it is" in line and "already holds its original" in line for line in load_lines) == len(SOUNDS)
    assert changed == loaded + ("%s - Extra_Options_App - _sounds_level_changed - file: level_test.wav - "
                                "new level: 4" % APP_NAME,)
    assert "host: playing apps/python/%s/sounds/level_test.wav" % APP_NAME in between(
        terminal, "> click Test sounds", "> log")
    assert saved[:len(tested)] == tested == changed
    assert sum("_save_new_settings - Verdicta sound rewritten" in line for line in saved) == len(SOUNDS)
    assert log.splitlines()[:len(saved)] == list(saved)


@MODES
def test_a_failed_test_sound_is_logged_within_two_frames(host_folder, mode_args):
    # Not a WAV: it is copied as it is, and the worker's play of it fails.
    (host_folder / "apps" / "python" / APP_NAME / "sounds" / "level_test_orig.wav").write_bytes(b"not a sound")
    terminal, log = session(host_folder, "frames 2\nshow\nclick Test sounds\nframes 2\nlog\n", args=mode_args)
    (listing,) = listings(terminal)
    assert any("RuntimeError: Failed to play sound" in line for line in listing)


@MODES
def test_a_play_cut_short_frees_the_player_at_once(host_folder, mode_args):
    """The host's player returns 50 ms into the test sound's 1.08 s: the app
    counts on no end it worked out from the sound, and a click 0.67 s after
    the first is played."""
    standin = host_folder / "standin"
    shutil.copytree(os.path.join(ROOT, "host", "python"), str(standin),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(str(standin / "winsound.py"), "a") as f:
        f.write("\nsim.set_time_scale(1.0, 0.05)\n")
    terminal, _ = session(host_folder, "frames 2\nshow\nclick Test sounds\nframes 40\nclick Test sounds\nframes 40\n",
                          args=list(mode_args) + ["--standin", str(standin)])
    assert terminal.count("host: playing apps/python/%s/sounds/level_test.wav" % APP_NAME) == 2, terminal
