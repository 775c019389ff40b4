"""Checks the stand-in ac, acsys and winsound modules behave as the app and its
tests rely on: state, call records, listener arguments, threads, sound timing."""

import ast
import io
import os
import stat
import struct
import sys
import threading
import time
import wave

import pytest

STANDIN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host", "python")
sys.path.insert(0, STANDIN_DIR)

import ac  # noqa: E402
import acsys  # noqa: E402
import winsound  # noqa: E402

sim = ac.sim


@pytest.fixture(autouse=True)
def fresh_host():
    sim.reset()
    winsound.sim.reset()
    yield
    sim.reset()
    winsound.sim.reset()


def wav_bytes(seconds, rate=8000, channels=1, width=2, fill=b"\x01"):
    frames = int(round(seconds * rate))
    buf = io.BytesIO()
    writer = wave.open(buf, "wb")
    writer.setnchannels(channels)
    writer.setsampwidth(width)
    writer.setframerate(rate)
    writer.writeframes(fill * (frames * channels * width))
    writer.close()
    return buf.getvalue()


def write(path, data):
    with open(str(path), "wb") as f:
        f.write(data)
    return str(path)


def window_with_controls():
    window = ac.newApp("Options")
    button = ac.addButton(window, "Close")
    spinner = ac.addSpinner(window, "Level")
    return window, button, spinner


# ---- ac: objects, state, call record -----------------------------------------

def test_building_a_window_keeps_state_and_the_exact_call_sequence():
    window, button, spinner = window_with_controls()
    assert len({window, button, spinner}) == 3
    assert all(isinstance(i, int) and i > 0 for i in (window, button, spinner))

    on_render = lambda dt: None
    setters = [
        ("setTitle", (window, "Options!")),
        ("setSize", (window, 300, 120.5)),
        ("setPosition", (button, 10, 20)),
        ("setIconPosition", (window, -1, 0)),
        ("setFontSize", (button, 14)),
        ("drawBorder", (window, 0)),
        ("setBackgroundOpacity", (window, 0.25)),
        ("setVisible", (button, 0)),
        ("setRange", (spinner, 0, 10)),
        ("setStep", (spinner, 1)),
        ("setValue", (spinner, 7)),
        ("addRenderCallback", (window, on_render)),
    ]
    for name, args in setters:
        assert getattr(ac, name)(*args) == 1, name
    assert ac.getValue(spinner) == 7.0 and isinstance(ac.getValue(spinner), float)

    w, b, s = sim.state(window), sim.state(button), sim.state(spinner)
    assert (w["kind"], w["parent"], w["text"], w["size"], w["icon_position"]) == (
        "window", None, "Options!", (300, 120.5), (-1, 0))
    assert (w["border"], w["opacity"], w["visible"]) == (0, 0.25, 0)
    assert w["listeners"]["render"] == [on_render]
    assert (b["kind"], b["parent"], b["position"], b["font_size"], b["visible"]) == (
        "button", window, (10, 20), 14, 0)
    assert (s["range"], s["step"], s["value"]) == ((0, 10), 1, 7.0)

    assert sim.calls() == (
        [("newApp", ("Options",)), ("addButton", (window, "Close")), ("addSpinner", (window, "Level"))]
        + setters + [("getValue", (spinner,)), ("getValue", (spinner,))])
    sim.clear_calls()
    ac.log("x")
    assert sim.calls() == [("log", ("x",))]


def test_find_goes_by_current_text_and_prefers_the_oldest():
    window, button, _ = window_with_controls()
    second = ac.addButton(window, "Close")
    assert sim.find("Close") == button < second
    ac.setTitle(button, "Done")
    assert sim.find("Close") == second
    assert sim.find("Done") == button
    with pytest.raises(LookupError):
        sim.find("Nothing")


@pytest.mark.parametrize("name, args", [
    ("addButton", (99, "b")), ("addSpinner", (99, "s")), ("setTitle", (99, "t")),
    ("setSize", (99, 1, 1)), ("setPosition", (99, 1, 1)), ("setIconPosition", (99, 1, 1)),
    ("setFontSize", (99, 12)), ("drawBorder", (99, 0)), ("setBackgroundOpacity", (99, 0.5)),
    ("setVisible", (99, 1)), ("setRange", (99, 0, 1)), ("setStep", (99, 1)),
    ("setValue", (99, 1)), ("getValue", (99,)),
    ("addOnAppActivatedListener", (99, print)), ("addOnAppDismissedListener", (99, print)),
    ("addRenderCallback", (99, print)), ("addOnClickedListener", (99, print)),
    ("addOnValueChangeListener", (99, print)),
])
def test_an_id_that_names_nothing_is_refused(name, args):
    window_with_controls()
    with pytest.raises(LookupError):
        getattr(ac, name)(*args)
    # Refused calls stay in the record: a test sees what the app attempted.
    assert sim.calls()[-1] == (name, args)


@pytest.mark.parametrize("make_call", [
    lambda w, b, s: ac.addButton(b, "x"),
    lambda w, b, s: ac.setIconPosition(b, 0, 0),
    lambda w, b, s: ac.setRange(b, 0, 1),
    lambda w, b, s: ac.setValue(w, 1),
    lambda w, b, s: ac.getValue(b),
    lambda w, b, s: ac.addRenderCallback(b, print),
    lambda w, b, s: ac.addOnAppActivatedListener(s, print),
    lambda w, b, s: ac.addOnClickedListener(w, print),
    lambda w, b, s: ac.addOnValueChangeListener(b, print),
    lambda w, b, s: sim.show(b),
    lambda w, b, s: sim.click(w),
    lambda w, b, s: sim.set_spinner(b, 1),
])
def test_an_operation_on_the_wrong_kind_is_refused(make_call):
    ids = window_with_controls()
    sim.show(ids[0])
    with pytest.raises(TypeError):
        make_call(*ids)


@pytest.mark.parametrize("make_call, error", [
    (lambda w, b, s: ac.setTitle(w, text="x"), TypeError),     # the host takes no keywords
    (lambda w, b, s: ac.setSize(w, 1), TypeError),
    (lambda w, b, s: ac.setSize("1", 1, 1), TypeError),
    (lambda w, b, s: ac.setSize(w, "1", 1), TypeError),
    (lambda w, b, s: ac.setTitle(w, b"bytes"), TypeError),
    (lambda w, b, s: ac.log(42), TypeError),
    (lambda w, b, s: ac.console(None), TypeError),
    (lambda w, b, s: ac.newApp(None), TypeError),
    (lambda w, b, s: ac.addRenderCallback(w, "not callable"), TypeError),
    (lambda w, b, s: ac.drawBorder(w, 2), ValueError),
    (lambda w, b, s: ac.setVisible(w, 0.5), ValueError),
    (lambda w, b, s: ac.setBackgroundOpacity(w, 50), ValueError),
    (lambda w, b, s: ac.setFontSize(b, 0), ValueError),
    (lambda w, b, s: ac.setRange(s, 10, 0), ValueError),
    (lambda w, b, s: ac.setStep(s, 0), ValueError),
])
def test_bad_arguments_are_refused_and_change_nothing(make_call, error):
    ids = window_with_controls()
    before = [sim.state(i) for i in ids]
    with pytest.raises(error):
        make_call(*ids)
    assert [sim.state(i) for i in ids] == before
    assert sim.log_lines() == [] and sim.console_lines() == []


# ---- ac: the host driving listeners ------------------------------------------

def test_window_listeners_get_exactly_one_float_and_only_on_a_change():
    window, _, _ = window_with_controls()
    seen = []
    # One required positional parameter each: a second argument would fail here.
    ac.addOnAppActivatedListener(window, lambda dt: seen.append(("activated", dt)))
    ac.addOnAppDismissedListener(window, lambda dt: seen.append(("dismissed", dt)))
    ac.addRenderCallback(window, lambda dt: seen.append(("render", dt)))

    assert sim.render(window, 0.016) is False            # hidden windows are not drawn
    assert sim.show(window) is True and sim.show(window) is False
    assert sim.render(window, 1) is True
    assert sim.render_visible(0.5) == [window]
    assert sim.dismiss(window) is True and sim.dismiss(window) is False
    assert sim.render_visible(0.5) == []
    assert seen == [("activated", 0.0), ("render", 1.0), ("render", 0.5), ("dismissed", 0.0)]
    assert all(type(dt) is float for _, dt in seen)


def test_user_clicks_and_spinner_changes():
    window, button, spinner = window_with_controls()
    clicks, changes = [], []
    ac.addOnClickedListener(button, lambda x, y: clicks.append((x, y)))
    ac.addOnValueChangeListener(spinner, lambda new, old: changes.append((new, old)))
    ac.setSize(button, 100, 30)
    ac.setRange(spinner, 0, 10)

    with pytest.raises(RuntimeError):          # the window is not open yet
        sim.click(button)
    sim.show(window)
    sim.click(button)
    sim.click(button, 3, 4)
    assert clicks == [(50.0, 15.0), (3.0, 4.0)]

    ac.setValue(spinner, 4)                    # the app's own change fires nothing
    assert changes == []
    assert [sim.set_spinner(spinner, v) for v in (6, 25, -3)] == [6.0, 10.0, 0.0]
    assert changes == [(6.0, 4.0), (10.0, 6.0), (0.0, 10.0)]
    assert ac.getValue(spinner) == 0.0

    ac.setVisible(button, 0)
    with pytest.raises(RuntimeError):
        sim.click(button)
    assert len(clicks) == 2


def test_every_listener_runs_and_the_first_error_reaches_the_host():
    window, button, _ = window_with_controls()
    sim.show(window)
    ran = []

    def broken(x, y):
        ran.append("broken")
        raise KeyError("first")

    def other_broken(x, y):
        ran.append("other")
        raise ValueError("second")

    ac.addOnClickedListener(button, broken)
    ac.addOnClickedListener(button, other_broken)
    ac.addOnClickedListener(button, lambda x, y: ran.append("fine"))
    with pytest.raises(KeyError):
        sim.click(button)
    assert ran == ["broken", "other", "fine"]


def test_listeners_run_outside_the_lock_so_they_can_wait_for_app_threads():
    window, button, spinner = window_with_controls()
    sim.show(window)
    finished = []

    def join_a_logging_thread(*args):
        worker = threading.Thread(target=lambda: ac.log("from worker %r" % (args,)))
        worker.start()
        worker.join(2.0)
        finished.append(not worker.is_alive())

    ac.addOnClickedListener(button, join_a_logging_thread)
    ac.addOnValueChangeListener(spinner, join_a_logging_thread)
    ac.addRenderCallback(window, join_a_logging_thread)
    sim.click(button)
    sim.set_spinner(spinner, 3)
    sim.render(window, 0.1)
    assert finished == [True, True, True]
    assert len(sim.log_lines()) == 3


# ---- ac: car, log, console, failures -----------------------------------------

@pytest.mark.parametrize("selector, expected", [
    (acsys.CS.SpeedKMH, 90.0), (acsys.CS.SpeedMS, 25.0), (acsys.CS.SpeedMPH, 90 / 1.609344),
])
def test_car_speed_in_each_unit(selector, expected):
    sim.set_speed(90)
    assert ac.getCarState(0, selector) == pytest.approx(expected)


def test_car_state_the_stand_in_cannot_answer_is_refused():
    with pytest.raises(LookupError):
        ac.getCarState(1, acsys.CS.SpeedKMH)
    with pytest.raises(ValueError):
        ac.getCarState(0, acsys.CS.Gear)
    selectors = [v for k, v in vars(acsys.CS).items() if not k.startswith("_")]
    assert len(selectors) == len(set(selectors))


def test_log_and_console_lose_nothing_under_many_threads():
    def writer(n):
        for i in range(300):
            ac.log("t%d %d" % (n, i))
            ac.console("c%d %d" % (n, i))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for lines, prefix in ((sim.log_lines(), "t"), (sim.console_lines(), "c")):
        assert len(lines) == 8 * 300
        for n in range(8):
            mine = [line for line in lines if line.startswith("%s%d " % (prefix, n))]
            assert mine == ["%s%d %d" % (prefix, n, i) for i in range(300)]


def test_log_sink_copies_the_log_to_a_file_and_the_terminal(tmp_path, capsys):
    ac.log("before the sink")
    path = tmp_path / "host_log.txt"
    path.write_text("an old session\n")
    sim.set_log_sink(str(path), echo=True)
    ac.log("one")
    ac.log("two\n")
    ac.console("hello")
    sim.host_log("host: note")
    assert path.read_text() == "one\ntwo\nhost: note\n"
    assert capsys.readouterr().out == "one\ntwo\nconsole: hello\nhost: note\n"
    assert sim.log_lines() == ["before the sink", "one", "two\n", "host: note"]
    assert [name for name, _ in sim.calls()] == ["log", "log", "log", "console"]

    sim.set_log_sink(None)
    ac.log("after")
    assert path.read_text().splitlines()[-1] == "host: note"
    assert capsys.readouterr().out == ""


def test_injected_failures_raise_for_the_chosen_calls_then_stop():
    window = ac.newApp("W")
    sim.fail("setSize", OSError, times=2)
    sim.fail("log", RuntimeError("log is down"))
    for _ in range(2):
        with pytest.raises(OSError):
            ac.setSize(window, 1, 1)
    assert ac.setSize(window, 5, 6) == 1 and sim.state(window)["size"] == (5, 6)

    for _ in range(3):
        with pytest.raises(RuntimeError, match="log is down"):
            ac.log("lost")
    assert sim.log_lines() == []
    assert [c for c in sim.calls() if c[0] == "log"] == [("log", ("lost",))] * 3
    sim.unfail("log")
    ac.log("kept")
    assert sim.log_lines() == ["kept"]

    sim.fail("getValue", ValueError)
    sim.fail("newApp", ValueError)
    sim.unfail()
    ac.newApp("again")
    with pytest.raises(LookupError):
        sim.fail("noSuchCall", ValueError)


@pytest.mark.parametrize("what", [3, "line 2", lambda lines: lines[-1:] == ["line 2"]])
def test_wait_for_log_returns_once_threads_have_written(what):
    def later():
        for i in range(3):
            time.sleep(0.05)
            ac.log("line %d" % i)

    threading.Thread(target=later).start()
    lines = sim.wait_for_log(what, timeout=5)
    assert lines[:2] == ["line 0", "line 1"]
    sim.wait_for_log(3)


def test_waits_time_out_with_what_was_seen():
    ac.log("only line")
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="only line"):
        sim.wait_for_log("never", timeout=0.2)
    with pytest.raises(TimeoutError):
        sim.wait_for_console(1, timeout=0.1)
    assert time.monotonic() - start < 2


def test_reset_forgets_everything():
    window, _, _ = window_with_controls()
    sim.set_speed(50)
    sim.fail("log", ValueError)
    sim.reset()
    ac.log("fresh")
    assert ac.newApp("Again") == window
    assert sim.calls() == [("log", ("fresh",)), ("newApp", ("Again",))]
    assert ac.getCarState(0, acsys.CS.SpeedKMH) == 0.0
    with pytest.raises(LookupError):
        sim.find("Close")


# ---- ac: the drawing of the windows -------------------------------------------

def test_look_draws_shown_windows_to_scale_and_only_lists_hidden_ones():
    window = ac.newApp("Tiny")
    ac.setSize(window, 60, 60)
    ac.setPosition(window, 100, 50.5)
    ok = ac.addButton(window, "OK")
    ac.setSize(ok, 30, 20)
    gain = ac.addSpinner(window, "Gain")                 # two rows tall, running off the right edge
    ac.setPosition(gain, 35, 20)
    ac.setSize(gain, 40, 40)
    ac.setRange(gain, 0, 5)
    sim.show(window)
    sim.set_spinner(gain, 2.5)
    ac.setVisible(ac.addButton(window, "Gone"), 0)
    ac.setPosition(ac.addButton(window, "Loose"), 0, 40)  # unsized: as wide as its text
    ac.addButton(ac.newApp("Other"), "Unseen")
    sim.set_speed(51.5)
    calls = sim.calls()
    assert sim.look().splitlines() == [
        "--- look: 1 window shown, 1 hidden; car 0 at 51.5 km/h ---",
        "window 1 'Tiny': shown, size 60 x 60 px, at 100, 50.5; one cell is 5 x 20 px",
        "+- Tiny -----+",
        "|[ OK ]      |",
        "|       <Gain|",
        "|[Loose]<    |",
        "+------------+",
        "  button 2 'OK': position not set; size 30 x 20 px",
        "  spinner 3 'Gain': at 35, 20; size 40 x 40 px; value 2.5 in 0 to 5; not all inside the window",
        "  button 4 'Gone': hidden",
        "  button 5 'Loose': at 0, 40; size not set",
        "window 6 'Other': hidden",
        "--- end of look ---",
    ]
    assert sim.calls() == calls                           # looking is not an app call
    sim.dismiss(window)
    assert sim.look().splitlines()[:2] == ["--- look: 0 windows shown, 2 hidden; car 0 at 51.5 km/h ---",
                                           "window 1 'Tiny': hidden"]


# ---- winsound ----------------------------------------------------------------

def test_play_takes_the_sound_duration_and_records_what_it_read(tmp_path):
    data = wav_bytes(0.3, rate=11025, channels=2)
    path = write(tmp_path / "a.wav", data)
    start = time.monotonic()
    assert winsound.PlaySound(path, winsound.SND_FILENAME | winsound.SND_NODEFAULT) is None
    took = time.monotonic() - start
    assert 0.3 <= took < 1.0
    (play,) = winsound.sim.plays()
    assert (play.path, play.data, play.interrupted) == (path, data, False)
    assert play.flags == winsound.SND_FILENAME | winsound.SND_NODEFAULT
    assert play.duration == pytest.approx(0.3, abs=1e-4)
    assert 0.3 <= play.ended - play.started <= took


def test_file_is_read_at_the_moment_of_the_call(tmp_path):
    first, second = wav_bytes(0.3, fill=b"\x01"), wav_bytes(0.1, fill=b"\x02")
    path = write(tmp_path / "a.wav", first)
    player = threading.Thread(target=winsound.PlaySound, args=(path, winsound.SND_FILENAME))
    player.start()
    time.sleep(0.1)
    write(path, second)                   # rewritten while the first play runs
    player.join()
    winsound.PlaySound(path, winsound.SND_FILENAME)
    assert [p.data for p in winsound.sim.plays()] == [first, second]
    assert [round(p.duration, 3) for p in winsound.sim.plays()] == [0.3, 0.1]


def _chunked(fmt_tag=1, channels=1, rate=8000, width=2, data=b"\0\0" * 100, declared=None, form=b"WAVE"):
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * channels * width, channels * width, width * 8)
    size = len(data) if declared is None else declared
    body = form + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", size) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


@pytest.mark.parametrize("content", [
    None,                                  # no such file
    "directory",
    b"",
    b"ID3\x03 this is not a wave file at all",
    _chunked(form=b"AVI "),
    _chunked(fmt_tag=2, width=1),          # ADPCM
    _chunked(fmt_tag=3, width=2),          # float of 16 bits
    _chunked(fmt_tag=3, width=4, data=b"\0" * 400, declared=800),
    _chunked(fmt_tag=0xFFFE, width=2),     # extensible without its subformat
    _chunked(declared=2000),               # header promises more samples than follow
    _chunked(rate=0),
    _chunked()[:30],                       # cut inside the fmt chunk
])
def test_unplayable_files_raise_runtime_error(tmp_path, content):
    path = str(tmp_path / "bad.wav")
    if content == "directory":
        os.mkdir(path)
    elif content is not None:
        write(path, content)
    with pytest.raises(RuntimeError):
        winsound.PlaySound(path, winsound.SND_FILENAME)
    assert winsound.sim.plays() == []
    assert [sound for sound, _ in winsound.sim.errors()] == [path]


def test_the_hand_made_wave_image_is_itself_playable(tmp_path):
    # Guards the table above: its failures must come from the one broken field.
    winsound.PlaySound(write(tmp_path / "ok.wav", _chunked()), winsound.SND_FILENAME)
    assert winsound.sim.plays()[0].duration == pytest.approx(100 / 8000.0)


def test_injected_failures_hit_the_next_plays_only(tmp_path):
    path = write(tmp_path / "a.wav", wav_bytes(0.01))
    winsound.sim.fail_next(times=2)
    for _ in range(2):
        with pytest.raises(RuntimeError):
            winsound.PlaySound(path, winsound.SND_FILENAME)
    winsound.PlaySound(path, winsound.SND_FILENAME)
    winsound.sim.fail_next(OSError("device gone"), times=None)
    for _ in range(3):
        with pytest.raises(OSError, match="device gone"):
            winsound.PlaySound(path, winsound.SND_FILENAME)
    assert len(winsound.sim.plays()) == 1 and len(winsound.sim.errors()) == 5


@pytest.mark.parametrize("speedup, max_wait, longest", [(100.0, None, 0.6), (1.0, 0.05, 0.4)])
def test_long_sounds_can_be_sped_up(tmp_path, speedup, max_wait, longest):
    path = write(tmp_path / "long.wav", wav_bytes(20, rate=4000))
    winsound.sim.set_time_scale(speedup, max_wait)
    start = time.monotonic()
    winsound.PlaySound(path, winsound.SND_FILENAME)
    assert time.monotonic() - start < longest
    assert winsound.sim.plays()[0].duration == pytest.approx(20)


def test_one_sound_at_a_time(tmp_path):
    long_path = write(tmp_path / "long.wav", wav_bytes(3))
    short_path = write(tmp_path / "short.wav", wav_bytes(0.05))
    returned = []

    def play_long():
        winsound.PlaySound(long_path, winsound.SND_FILENAME)
        returned.append(time.monotonic())

    def wait_until_playing():
        deadline = time.monotonic() + 2
        while not winsound.sim.plays() or winsound.sim.plays()[-1].ended is not None:
            assert time.monotonic() < deadline, "the long sound never started"
            time.sleep(0.01)

    first = threading.Thread(target=play_long)
    first.start()
    wait_until_playing()
    with pytest.raises(RuntimeError):
        winsound.PlaySound(short_path, winsound.SND_FILENAME | winsound.SND_NOSTOP)
    winsound.PlaySound(short_path, winsound.SND_FILENAME)   # cuts the long one
    first.join(1.0)
    assert returned and not first.is_alive()
    cut, short = winsound.sim.plays()
    assert (cut.path, cut.interrupted, short.interrupted) == (long_path, True, False)
    assert cut.ended <= short.ended and cut.ended - cut.started < 1

    for stop in (lambda: winsound.PlaySound(None, 0),
                 lambda: winsound.PlaySound(None, winsound.SND_PURGE)):
        second = threading.Thread(target=play_long)
        second.start()
        wait_until_playing()
        stop()
        second.join(1.0)
        assert not second.is_alive() and winsound.sim.plays()[-1].interrupted


def test_memory_images_play_like_files():
    data = wav_bytes(0.05)
    winsound.PlaySound(data, winsound.SND_MEMORY)
    (play,) = winsound.sim.plays()
    assert (play.path, play.data) == (None, data)
    with pytest.raises(RuntimeError):
        winsound.PlaySound(b"RIFF....WAVEjunk", winsound.SND_MEMORY)


@pytest.mark.parametrize("sound, flags, error", [
    ("a.wav", winsound.SND_FILENAME | winsound.SND_ASYNC, NotImplementedError),
    ("a.wav", winsound.SND_FILENAME | winsound.SND_LOOP, NotImplementedError),
    ("SystemExit", winsound.SND_ALIAS, NotImplementedError),
    ("a.wav", 1 << 30, ValueError),
    ("a.wav", "SND_FILENAME", TypeError),
    (b"a.wav", winsound.SND_FILENAME, TypeError),
    ("a.wav", winsound.SND_MEMORY, TypeError),
])
def test_calls_the_stand_in_does_not_serve_are_refused(tmp_path, monkeypatch, sound, flags, error):
    monkeypatch.chdir(tmp_path)
    write("a.wav", wav_bytes(0.01))
    with pytest.raises(error):
        winsound.PlaySound(sound, flags)
    assert winsound.sim.plays() == []


def test_flag_values_are_distinct_bits():
    names = ["SND_FILENAME", "SND_ASYNC", "SND_NODEFAULT", "SND_MEMORY", "SND_PURGE",
             "SND_LOOP", "SND_NOSTOP", "SND_NOWAIT", "SND_ALIAS"]
    values = [getattr(winsound, n) for n in names]
    assert winsound.SND_FILENAME == 0x20000
    assert all(v and v & (v - 1) == 0 for v in values) and len(set(values)) == len(values)


def fake_player(tmp_path, monkeypatch, body):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "aplay"
    script.write_text("#!/bin/sh\n" + body + "\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    winsound.sim.set_audible(True)


@pytest.mark.parametrize("player_lag", [0.0, 0.3])
def test_audible_play_hands_the_bytes_read_to_a_player(tmp_path, monkeypatch, player_lag):
    # The player gets the bytes of the call even when the file changes and
    # when it starts late, and a player done early still waits out the sound.
    out = tmp_path / "heard.wav"
    fake_player(tmp_path, monkeypatch, 'sleep %s; cp "$2" "%s"' % (player_lag, out))
    data = wav_bytes(0.2)
    path = write(tmp_path / "a.wav", data)
    start = time.monotonic()
    threading.Timer(0.05, write, (path, b"changed")).start()
    winsound.PlaySound(path, winsound.SND_FILENAME)
    assert time.monotonic() - start >= max(0.2, player_lag)
    assert out.read_bytes() == data
    assert winsound.sim.plays()[0].data == data


@pytest.mark.parametrize("body", ["exit 1", "exec sleep 30"])
def test_a_failing_or_stuck_player_does_not_change_the_play(tmp_path, monkeypatch, body):
    fake_player(tmp_path, monkeypatch, body)
    path = write(tmp_path / "a.wav", wav_bytes(0.1))
    start = time.monotonic()
    winsound.PlaySound(path, winsound.SND_FILENAME)
    assert 0.1 <= time.monotonic() - start < 3
    assert winsound.sim.plays()[0].interrupted is False


# ---- all stand-ins -----------------------------------------------------------

@pytest.mark.parametrize("name", ["ac.py", "acsys.py", "winsound.py"])
def test_stand_ins_stay_within_old_python(name):
    with open(os.path.join(STANDIN_DIR, name)) as f:
        source = f.read()
    tree = ast.parse(source, feature_version=(3, 4))
    newer = (ast.JoinedStr, ast.NamedExpr, ast.AnnAssign, ast.AsyncFunctionDef, ast.Await)
    for node in ast.walk(tree):
        assert not isinstance(node, newer), "%s:%d uses %s" % (name, node.lineno, type(node).__name__)
        if isinstance(node, ast.arg):
            assert node.annotation is None, "%s:%d annotates an argument" % (name, node.lineno)
        if isinstance(node, ast.FunctionDef):
            assert node.returns is None and not node.args.posonlyargs, "%s:%d" % (name, node.lineno)
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            modules = [a.name for a in node.names] + [getattr(node, "module", None)]
            assert "audioop" not in modules
