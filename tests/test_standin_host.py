"""Runs the stand-in host program on a throwaway app and checks what a session
does: commands, frames, threads, logging, error handling, exit status."""

import io
import os
import pty
import subprocess
import time
import wave

import pytest

from support import HOST, MODES, STANDIN as STANDIN_DIR

pytestmark = pytest.mark.skipif(
    not os.access(HOST, os.X_OK),
    reason="stand-in host not built at %s (cmake -S . -B build && cmake --build build --target standin_host)" % HOST)

DUMMY = '''
"""Throwaway app for the stand-in host tests; DUMMY in the environment picks faults."""
import os, threading, time
import ac, acsys, winsound
import dummy_helper

MODE = set(os.environ.get("DUMMY", "").split(","))
updates = []
renders = [0]
ticks = [0]


def broken(where):
    if "break-" + where in MODE:
        raise ValueError("broken " + where)


def ticker():
    while True:
        time.sleep(0.01)
        ticks[0] += 1


def acMain(ac_version):
    broken("main")
    window = ac.newApp("Verdicta - Extra Options")
    second = ac.newApp("Second window")
    ac.addOnAppActivatedListener(second, lambda dt: ac.log("second shown"))
    button = ac.addButton(window, "Play it")
    ac.setSize(button, 50, 20)
    spinner = ac.addSpinner(window, "Sounds level")
    ac.setRange(spinner, 0, 100)
    other = ac.addSpinner(window, "Other level")
    ac.addOnAppActivatedListener(window, lambda dt: ac.log("activated %r" % dt))
    ac.addOnAppDismissedListener(window, lambda dt: ac.log("dismissed"))
    ac.addRenderCallback(window, on_render)
    ac.addOnClickedListener(button, on_click)
    ac.addOnValueChangeListener(spinner, lambda v, old: ac.log("level %g" % ac.getValue(spinner)))
    ac.addOnValueChangeListener(other, lambda v, old: ac.log("other %g" % ac.getValue(other)))
    ac.log("acMain %s; modules in %s %s; %s" % (ac_version, os.path.dirname(ac.__file__),
                                                os.path.dirname(winsound.__file__), dummy_helper.NAME))
    if "ticker" in MODE:
        threading.Thread(target=ticker, daemon=True).start()
    return "Dummy"


def on_render(dt):
    broken("render")
    renders[0] += 1


def on_click(x, y):
    broken("click")
    start = time.monotonic()
    winsound.PlaySound(os.path.join(os.path.dirname(__file__), "beep.wav"), winsound.SND_FILENAME)
    ac.log("clicked at %g,%g; played for %.1fs" % (x, y, time.monotonic() - start))


def acUpdate(dt):
    broken("update")
    updates.append((time.monotonic(), dt, ticks[0]))


def acShutdown():
    broken("shutdown")
    ac.log("shutdown: %d updates, %d renders, speed %g" % (
        len(updates), renders[0], ac.getCarState(0, acsys.CS.SpeedKMH)))
    if len(updates) > 1:
        span = updates[-1][0] - updates[0][0]
        ac.log("timing: span %.3f dt %.4f..%.4f ticks %d" % (
            span, min(u[1] for u in updates), max(u[1] for u in updates), updates[-1][2] - updates[0][2]))
'''


@pytest.fixture
def workdir(tmp_path):
    app = tmp_path / "apps" / "python" / "Dummy"
    app.mkdir(parents=True)
    (app / "Dummy.py").write_text(DUMMY)
    # The app imports its own modules from its folder, but cannot shadow the host's.
    (app / "dummy_helper.py").write_text("NAME = 'helper'\n")
    for shadow in ("ac.py", "winsound.py"):
        (app / shadow).write_text("raise ImportError('the app folder shadowed the host')\n")
    buf = io.BytesIO()
    writer = wave.open(buf, "wb")
    writer.setnchannels(1)
    writer.setsampwidth(2)
    writer.setframerate(8000)
    writer.writeframes(b"\0\0" * 2400)          # 0.3 s
    writer.close()
    (app / "beep.wav").write_bytes(buf.getvalue())
    return tmp_path


def run_host(workdir, script=None, args=(), stdin="", mode="", timeout=60):
    argv = [HOST, "--app", "Dummy"] + list(args)
    if script is not None:
        (workdir / "session.txt").write_text(script)
        argv += ["--script", "session.txt"]
    env = dict(os.environ, DUMMY=mode)
    return subprocess.run(argv, cwd=str(workdir), input=stdin, env=env, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def log_of(workdir, name="logs/host_log.txt"):
    return (workdir / name).read_text().splitlines()


@MODES
def test_a_scripted_session_drives_the_app(workdir, mode_args):
    done = run_host(workdir, args=mode_args, script="""
        # a comment, then a blank line

        show
        click Play it
        spinner 42
        spinner Other level 7      # a label with a space
        spinner 250
        speed 123.5
        frames 5
        dismiss
        frames 2
        log
    """)
    assert (done.returncode, done.stderr) == (0, "")
    log = log_of(workdir)
    assert log == [
        "acMain 1.0; modules in %s %s; helper" % (STANDIN_DIR, STANDIN_DIR),
        "activated 0.0",
        "clicked at 25,10; played for 0.3s",
        "level 42",
        "other 7",
        "level 100",
        "dismissed",
        "shutdown: 7 updates, 5 renders, speed 123.5",
        log[-1],
    ]
    assert log[-1].startswith("timing:")

    out = done.stdout.splitlines()
    echoed = [line for line in out if line.startswith("> ")]
    assert echoed == ["> show", "> click Play it", "> spinner 42", "> spinner Other level 7", "> spinner 250",
                      "> speed 123.5", "> frames 5", "> dismiss", "> frames 2", "> log"]
    assert "host: acMain returned 'Dummy'" in out
    # The log reaches the terminal as it is written, and `log` prints it again.
    assert out.index("> click Play it") < out.index("clicked at 25,10; played for 0.3s") < out.index("> spinner 42")
    listing = out[out.index("> log") + 1:]
    assert listing[0] == "--- host log: 7 lines ---" and listing[1:9] == log[:7] + ["--- end of host log ---"]
    assert out[-2:] == log[-2:]


@pytest.mark.parametrize("script, ran", [
    ("frames 1\n", ["frames 1"]),
    ("frames 1\nshutdown\nframes 3\nclick Play it\n", ["frames 1", "shutdown"]),
    ("shutdown\nshutdown\n", ["shutdown"]),
])
def test_acshutdown_runs_once_and_ends_the_session(workdir, script, ran):
    done = run_host(workdir, script)
    assert done.returncode == 0
    assert [line[2:] for line in done.stdout.splitlines() if line.startswith("> ")] == ran
    assert [line for line in log_of(workdir) if line.startswith("shutdown:")] == [
        "shutdown: %d updates, 0 renders, speed 0" % (1 if "frames 1" in ran else 0)]


@pytest.mark.parametrize("fault, expected", [
    ("break-update", "ValueError: broken update"),
    ("break-render", "ValueError: broken render"),
    ("break-click", "ValueError: broken click"),
    ("break-shutdown", "ValueError: broken shutdown"),
])
@MODES
def test_app_errors_are_logged_with_their_traceback_and_the_host_goes_on(workdir, fault, expected, mode_args):
    done = run_host(workdir, "show\nframes 3\nclick Play it\nspinner 9\nframes 1\n", args=mode_args, mode=fault)
    assert done.returncode == 0
    log = log_of(workdir)
    assert log.count(expected) == (4 if fault in ("break-update", "break-render") else 1)
    first = log.index(expected)
    assert "Traceback (most recent call last):" in log[:first]
    assert any('Dummy.py", line' in line for line in log[:first])
    assert log[log.index("Traceback (most recent call last):") - 1].startswith("host: error in ")
    assert "level 9" in log                         # later commands still ran
    assert expected in done.stdout


@pytest.mark.parametrize("source, message", [
    ("raise ImportError('no such helper')\n", "ImportError: no such helper"),
    ("def acMain(:\n", "SyntaxError"),
])
def test_an_app_that_fails_to_load_is_reported_and_the_session_goes_on(workdir, source, message):
    (workdir / "apps/python/Dummy/Dummy.py").write_text(source)
    done = run_host(workdir, "show\nframes 2\n")
    assert done.returncode == 0
    log = log_of(workdir)
    assert log[0].startswith("host: error in loading ") and log[0].endswith("Dummy.py:")
    assert any(message in line for line in log)
    assert "host: no window or control is titled 'Verdicta - Extra Options'" in log


def test_an_app_without_entry_points_is_reported(workdir):
    (workdir / "apps/python/Dummy/Dummy.py").write_text("import ac\nac.log('loaded')\n")
    done = run_host(workdir, "frames 1\n")
    assert done.returncode == 0
    assert log_of(workdir) == ["loaded", "host: the app has no acMain", "host: the app has no acUpdate",
                               "host: the app has no acShutdown"]


@MODES
def test_frames_keep_a_steady_rate_and_the_lock_as_asked(workdir, mode_args):
    done = run_host(workdir, "frames 4\nwait 0.6\n", args=["--fps", "20"] + mode_args, mode="ticker")
    assert done.returncode == 0
    summary = [line for line in log_of(workdir) if line.startswith(("shutdown:", "timing:"))]
    count = int(summary[0].split()[1])
    assert 4 + 11 <= count <= 4 + 13                  # 0.6 s at 20 frames a second
    fields = summary[1].split()
    span, ticks = float(fields[2]), int(fields[6])
    low, high = [float(dt) for dt in fields[4].split("..")]
    assert 0.7 <= span <= 1.3
    assert 0.04 <= low and high <= 0.2                # dt is measured, never a burst of zeros
    # The app's thread wakes every 10 ms. With the interpreter held while the
    # host sleeps, it gets one turn per frame, when the app's code runs.
    if mode_args:
        assert ticks <= count + 1
    else:
        assert ticks >= max(3 * count, 0.5 * span / 0.01)


def test_commands_from_a_pipe_leave_frames_running_between_lines(workdir):
    proc = subprocess.Popen([HOST, "--app", "Dummy"], cwd=str(workdir), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    proc.stdin.write("show\n")
    proc.stdin.flush()
    time.sleep(0.5)
    out, err = proc.communicate("bogus command\n", timeout=30)
    assert proc.returncode == 2                       # a bad line in unattended input fails the run
    assert "unknown command 'bogus'" in err and "standin> " not in out
    count = int([line for line in log_of(workdir) if line.startswith("shutdown:")][0].split()[1])
    assert count >= 10                                # ~30 frames ran while the pipe was quiet


def test_a_terminal_gets_a_prompt_and_forgiveness(workdir):
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([HOST, "--app", "Dummy"], cwd=str(workdir), stdin=slave,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        os.write(master, b"show\nnonsense\nshutdown\n")
        out, err = proc.communicate(timeout=30)
    finally:
        os.close(master)
        os.close(slave)
    assert proc.returncode == 0
    assert out.count("standin> ") == 3 and "> shutdown" in out
    assert "unknown command 'nonsense'" in err


def test_help_lists_the_commands_as_the_usage_does(workdir):
    usage = subprocess.run([HOST, "--help"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    listed = usage[usage.index("Commands:\n"):].splitlines()[1:]
    commands = [line for line in listed if line.startswith("  ")]
    assert [line.split()[0] for line in commands] == [
        "show", "dismiss", "spinner", "click", "speed", "frames", "wait", "look", "log", "help", "shutdown"]
    done = run_host(workdir, stdin="help\nshutdown\n")
    assert done.returncode == 0
    out = done.stdout.splitlines()
    assert out[out.index("> help") + 1:out.index("> shutdown")] == ["Commands:"] + commands


def test_look_after_each_command_draws_what_that_command_left(workdir):
    done = run_host(workdir, "show\nspeed 12\nlog\nlook\nhelp\ndismiss\nfly\n", args=["--look-after-each"])
    assert done.returncode == 2 and "unknown command 'fly'" in done.stderr
    heads = [line for line in done.stdout.splitlines() if line.startswith("--- look:")]
    assert heads == ["--- look: 1 window shown, 1 hidden; car 0 at 0.0 km/h ---",     # show
                     "--- look: 1 window shown, 1 hidden; car 0 at 12.0 km/h ---",    # speed
                     "--- look: 1 window shown, 1 hidden; car 0 at 12.0 km/h ---",    # look itself, once
                     "--- look: 0 windows shown, 2 hidden; car 0 at 12.0 km/h ---"]   # dismiss
    assert "  button 3 'Play it': position not set; size 50 x 20 px; not all inside the window" in done.stdout
    assert "window 2 'Second window': hidden" in done.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--bogus"], 2, "unknown option"),
    (["--fps", "0"], 2, "--fps"),
    (["--fps", "sixty"], 2, "--fps"),
    (["--window"], 2, "needs a value"),
    (["--app", "../Dummy"], 2, "not a path"),
    (["--script", "missing.txt"], 2, "missing.txt"),
    (["--app", "Missing"], 1, "Missing.py"),
    (["--standin", "nowhere"], 1, "nowhere"),
])
def test_bad_usage_stops_before_the_app_runs(workdir, args, status, message):
    done = subprocess.run([HOST, "--app", "Dummy"] + args, cwd=str(workdir), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
    assert done.returncode == status
    assert message in done.stderr
    assert not (workdir / "logs").exists()


def test_malformed_script_lines_are_skipped_and_fail_the_run(workdir):
    done = run_host(workdir, "show\nframes many\nclick\nspinner\nwait -1\nshow now\nfly away\nspinner 5\n")
    assert done.returncode == 2
    assert [line.split(":")[0] for line in done.stderr.splitlines()] == ["standin_host"] * 6
    assert "level 5" in log_of(workdir)


def test_log_and_window_options(workdir):
    (workdir / "logs").mkdir()
    (workdir / "logs" / "host_log.txt").write_text("left alone\n")
    done = run_host(workdir, "show\n", args=["--log", "out/deep/session.log", "--window", "Second window"])
    assert done.returncode == 0
    assert log_of(workdir, "out/deep/session.log")[1:3] == ["second shown", "shutdown: 0 updates, 0 renders, speed 0"]
    assert log_of(workdir) == ["left alone"]


CAR_APP = """
import ac, acsys

def acMain(ac_version):
    return "Car"

def acUpdate(dt):
    ac.log("speed %g" % ac.getCarState(0, acsys.CS.SpeedKMH))

def acShutdown():
    calls = [args for name, args in ac.sim.calls() if name == "getCarState"]
    ac.log("%s, %s" % (type(ac.getCarState).__name__, calls == [(0, acsys.CS.SpeedKMH)]))
"""


@pytest.mark.parametrize("args, kind", [
    ([], "function"),
    (["--native-car-state"], "builtin_function_or_method"),
    (["--hold-lock"], "builtin_function_or_method"),
])
def test_car_state_is_served_natively_where_asked(workdir, args, kind):
    app = workdir / "apps" / "python" / "Car"
    app.mkdir()
    (app / "Car.py").write_text(CAR_APP)
    done = run_host(workdir, "speed 72\nframes 1\n", args=["--app", "Car"] + args)
    assert done.returncode == 0, done.stderr
    # Either way the answer and the call record are the stand-in's.
    assert log_of(workdir)[-2:] == ["speed 72", "%s, True" % kind]


def test_a_fresh_log_each_session(workdir):
    run_host(workdir, "show\n")
    run_host(workdir, "frames 1\n")
    log = log_of(workdir)
    assert "activated 0.0" not in log and log[-1] == "shutdown: 1 updates, 0 renders, speed 0"


@MODES
def test_frame_times_record_each_frame_and_command(workdir, mode_args):
    done = run_host(workdir, "frames 3\nshow\nclick Play it\nframes 2\n", args=["--frame-times", "times.txt"] + mode_args)
    assert done.returncode == 0
    lines = (workdir / "times.txt").read_text().splitlines()
    assert [line for line in lines if line.startswith("> ")] == ["> frames 3", "> show", "> click Play it", "> frames 2"]
    assert lines.index("> show") == 4
    frames = [[int(v) for v in line.split()] for line in lines if not line.startswith("> ")]
    assert [f[0] for f in frames] == [1, 2, 3, 4, 5]
    assert all(0 < f[1] < 1e9 for f in frames)
    # The host log's length and the plays: the click logs a line and plays the beep.
    assert frames[3][2] == frames[2][2] + 2 and [f[3] for f in frames] == [0, 0, 0, 1, 1]
