"""The app object through the stand-in host: window, frame loop, window events
and the parent app's sound set."""
import os
import threading

import pytest

import wavs
from support import (APP, PARENT, SETTINGS, TEST_SOUND, TEST_SOURCE, ac, log_lines_settled, player_idle, read_file,
                     run_fresh, store_level, tracebacks, vd, winsound, writers_done)

LOUD = [20000, -20000, 1001, -1001, 7]


def host_calls():
    return [c for c in ac.sim.calls() if c[0] not in ("log", "console")]


@pytest.fixture
def sounds(parent_sounds):
    """Two parent sounds, mono and stereo; returns their bytes by name."""
    images = {"mono.wav": wavs.pcm(LOUD), "stereo.wav": wavs.pcm(LOUD + [-7], channels=2)}
    for name, image in images.items():
        (parent_sounds / name).write_bytes(image)
    return images


def parent(name):
    return read_file(PARENT + "/" + name, "rb")


def started(level=None):
    if level is not None:
        store_level(level)
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    return app


def window_of(app):
    return app.ac_extra_options_app


def test_construction(install):
    store_level(4)
    app = vd.Extra_Options_App(APP)
    assert vd.extra_options_app_obj is app
    assert (app.ac_app_name, app.load_sound_files, app.test_level_sound, app.sound_files_list,
            app.sounds_dir_path, app.old_test_sounds_level, app.old_sounds_level) == \
        (APP, True, None, [], "apps/python/%s/sounds" % APP, 4, None)
    assert isinstance(app.settings_obj, vd.Settings) and isinstance(app.sound_player_obj, vd.Sound_Player)
    assert app.sound_player_obj.thread.is_alive()
    with pytest.raises(AttributeError):
        app.app_visible


def test_failed_construction_still_binds_the_global(install):
    with pytest.raises(TypeError):
        vd.Extra_Options_App(42)
    assert isinstance(vd.extra_options_app_obj, vd.Extra_Options_App)


def test_acmain_makes_exactly_the_host_calls(install):
    store_level(6)
    app = vd.Extra_Options_App(APP)
    ac.sim.clear_calls()
    assert app.acMain("1.0") is None
    w, close, spinner, test = (app.ac_extra_options_app, app.close_button,
                               app.penalty_system_sounds_level_spinner, app.sounds_level_test_button)
    title = "Verdicta - Extra Options"
    expected = [
        ("newApp", (title,)), ("setTitle", (w, title)), ("setIconPosition", (w, -20000, -20000)),
        ("setSize", (w, 340, 300)), ("drawBorder", (w, 0)), ("setBackgroundOpacity", (w, 0.5)),
        ("addOnAppActivatedListener", (w, vd._on_app_activated)),
        ("addOnAppDismissedListener", (w, vd._on_app_dismissed)),
        ("addRenderCallback", (w, vd._on_form_render)), ("setVisible", (w, 0)),
        ("addButton", (w, "Close")), ("setPosition", (close, 290, 50)), ("setSize", (close, 40, 16)),
        ("setFontSize", (close, 12)), ("addOnClickedListener", (close, vd._close_settings_windows)),
        ("addSpinner", (w, "Sounds level")), ("setPosition", (spinner, 10, 125.0)),
        ("setSize", (spinner, 100, 16)), ("setFontSize", (spinner, 10)), ("setRange", (spinner, 0, 10)),
        ("setStep", (spinner, 1)), ("setValue", (spinner, 6)),
        ("addOnValueChangeListener", (spinner, vd._sounds_level_changed)),
        ("addButton", (w, "Test sounds")), ("setPosition", (test, 120, 125.0)), ("setSize", (test, 100, 16)),
        ("setFontSize", (test, 12)), ("addOnClickedListener", (test, vd._sounds_level_test)),
    ]
    calls = host_calls()
    assert calls == expected
    assert [[type(a) for a in args] for _, args in calls] == [[type(a) for a in args] for _, args in expected]
    assert app.app_visible is False
    assert ac.sim.state(w)["visible"] == 0 and ac.sim.state(spinner)["value"] == 6


def test_host_call_failing_in_acmain_leaves_the_window_half_built(install):
    app = vd.Extra_Options_App(APP)
    ac.sim.fail("drawBorder", RuntimeError("host refused"))
    with pytest.raises(RuntimeError):
        app.acMain(1)
    with pytest.raises(AttributeError):
        app.acUpdate(0.1)  # app_visible was never bound
    assert not os.path.exists(TEST_SOUND)


def test_speed_rule(install, sounds):
    app = started(5)
    app.acUpdate(0.016)
    ac.sim.clear_calls()
    ac.sim.set_speed(120)
    app.acUpdate(0.016)
    assert host_calls() == []  # hidden: the car is not even asked
    ac.sim.show(window_of(app))
    ac.sim.set_speed(50)
    app.acUpdate(0.016)
    assert app.app_visible is True and [c[0] for c in host_calls()] == ["getCarState"]
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    ac.sim.set_speed(50.5)
    ac.sim.clear_calls()
    app.acUpdate(0.016)
    assert app.app_visible is False
    assert host_calls()[:3] == [("getCarState", (0, vd.acsys.CS.SpeedKMH)),
                                ("setVisible", (window_of(app), 0)),
                                ("getValue", (app.penalty_system_sounds_level_spinner,))]
    assert "sounds_level = 2" in read_file(SETTINGS)


def test_first_frame_loads_once(install, sounds, monkeypatch):
    app = started()
    loads = []
    original = vd.Extra_Options_App._load_sound_files
    monkeypatch.setattr(vd.Extra_Options_App, "_load_sound_files", lambda self: loads.append(1) or original(self))
    for _ in range(3):
        app.acUpdate(0.016)
    assert loads == [1] and app.load_sound_files is False


def test_failing_load_is_retried_every_frame(install, sounds):
    os.remove(TEST_SOURCE)
    app = started()
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            app.acUpdate(0.016)
    assert app.load_sound_files is True and app.test_level_sound is None and app.sound_files_list == []
    assert parent("mono.wav") == sounds["mono.wav"]  # the parent folder was not reached


def test_a_frame_failing_while_a_message_is_on_its_way_reports_its_own_error(install, sounds):
    os.remove(TEST_SOURCE)
    app = started()
    app._ac_log("op - on its way")  # a writer thread the frame hands the lock to at its end
    with pytest.raises(FileNotFoundError):
        app.acUpdate(0.016)
    assert log_lines_settled(1) == ["%s - Extra_Options_App - op - on its way" % APP]


def test_load_at_full_level_writes_no_parent_file(install, sounds):
    app = started(10)
    app.acUpdate(0.016)
    assert parent("mono.wav") == sounds["mono.wav"] and parent("stereo.wav") == sounds["stereo.wav"]
    assert sorted(s.file_name for s in app.sound_files_list) == ["mono.wav", "stereo.wav"]
    for record in app.sound_files_list:
        assert record.orig_data == sounds[record.file_name] and record.level == 10
        assert record.play_path == "apps/python/Verdicta/sounds/" + record.file_name
    test = app.test_level_sound
    assert (test.file_name, test.play_path, test.level) == ("level_test.wav", TEST_SOUND, 10)
    assert test.orig_data == read_file(TEST_SOURCE, "rb") and read_file(TEST_SOUND, "rb") == test.play_data
    lines = log_lines_settled(3)
    assert "%s - Extra_Options_App - acUpdate - Test sound copied - File: cutting.wav - Level: 10" % APP in lines
    assert ("%s - Extra_Options_App - acUpdate - Verdicta sound rewritten - Path: "
            "apps/python/Verdicta/sounds/mono.wav - File: mono.wav - Level: 10" % APP) in lines


@pytest.mark.parametrize("level,mono,stereo", [
    (5, [10000, -10000, 500, -500, 3], [10000, -10000, 500, -500, 3, -3]),
    (0, [0] * 5, [0] * 6),
])
def test_load_below_full_level_scales_parent_files(install, sounds, level, mono, stereo):
    app = started(level)
    app.acUpdate(0.016)
    assert wavs.samples(parent("mono.wav")) == mono
    assert wavs.samples(parent("stereo.wav")) == stereo
    by_name = dict((s.file_name, s) for s in app.sound_files_list)
    assert by_name["mono.wav"].play_data == parent("mono.wav")
    assert (app.old_sounds_level, app.old_test_sounds_level) == (level, level)
    assert (set(wavs.samples(read_file(TEST_SOUND, "rb"))) == {0}) == (level == 0)


def test_only_regular_wav_files_are_taken(install, sounds, parent_sounds):
    (parent_sounds / "folder.wav").mkdir()
    (parent_sounds / "UPPER.WAV").write_bytes(wavs.pcm(LOUD))
    (parent_sounds / "notes.txt").write_text("text")
    app = started(5)
    app.acUpdate(0.016)
    assert sorted(s.file_name for s in app.sound_files_list) == ["mono.wav", "stereo.wav"]
    assert (parent_sounds / "UPPER.WAV").read_bytes() == wavs.pcm(LOUD)
    lines = log_lines_settled(3)
    assert not any("UPPER" in l or "notes" in l or "folder" in l for l in lines)


def test_missing_parent_folder(install):
    app = started(3)
    app.acUpdate(0.016)
    (line,) = log_lines_settled(1)
    assert "Test sound copied" in line
    ac.sim.show(window_of(app))
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 8)
    ac.sim.clear_calls()
    app._save_new_settings()
    assert "sounds_level = 8" in read_file(SETTINGS)
    assert len(log_lines_settled()) == 2  # the spinner's own line; the save wrote no sound


def test_invalid_parent_wav(install, parent_sounds):
    (parent_sounds / "broken.wav").write_bytes(b"not a wav at all")
    app = started(4)
    app.acUpdate(0.016)
    assert (parent_sounds / "broken.wav").read_bytes() == b"not a wav at all"
    (record,) = app.sound_files_list
    assert record.play_data == b"not a wav at all"
    lines = log_lines_settled(3)
    assert len(tracebacks(lines)) == 1 and any("File: broken.wav" in l for l in lines)


def test_unwritable_parent_file_is_logged_and_skipped(install, sounds, refuse_open):
    refuse_open(lambda path, mode: path.endswith("mono.wav") and "w" in mode, PermissionError("read-only"))
    app = started(5)
    app.acUpdate(0.016)
    refuse_open.stop()
    assert len(app.sound_files_list) == 2 and parent("mono.wav") == sounds["mono.wav"]
    assert wavs.samples(parent("stereo.wav"))[0] == 10000
    assert len(tracebacks(log_lines_settled(4))) == 1


def loaded(level, spinner=None):
    app = started(level)
    app.acUpdate(0.016)
    ac.sim.show(window_of(app))
    if spinner is not None:
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, spinner)
    return app


def test_save_rewrites_every_parent_sound_from_the_loaded_bytes(install, sounds):
    app = loaded(3, spinner=10)
    app._save_new_settings()
    assert wavs.samples(parent("mono.wav")) == [20000, -20000, 1001, -1001, 7]
    assert "sounds_level = 10" in read_file(SETTINGS) and app.old_sounds_level == 10
    for record in app.sound_files_list:
        assert record.level == 10 and record.play_data == parent(record.file_name)
    assert any("_save_new_settings - Verdicta sound rewritten - Path: apps/python/Verdicta/sounds/mono.wav"
               " - File: mono.wav - Level: 10" in l for l in log_lines_settled(6))


def test_lines_of_a_load_and_a_save_come_in_order_from_one_writer(install, sounds, monkeypatch):
    started_threads, writing_threads = [], []

    class Counted(vd.Thread):
        def start(self):
            started_threads.append(self._target.__name__)
            super().start()

    real_log = ac.log

    def log(line):
        writing_threads.append(threading.current_thread())
        return real_log(line)

    monkeypatch.setattr(vd, "Thread", Counted)  # looked up for each thread
    monkeypatch.setattr(ac, "log", log)
    app = started(5)
    del started_threads[:]
    app.acUpdate(0.016)
    lines = [line.split(" - ", 3)[3] for line in log_lines_settled()]
    assert lines == ["Test sound copied - File: cutting.wav - Level: 5"] + [
        "Verdicta sound rewritten - Path: apps/python/Verdicta/sounds/%s - File: %s - Level: 5" % (name, name)
        for name in os.listdir(PARENT)]
    ac.setValue(app.penalty_system_sounds_level_spinner, 7)
    app._save_new_settings()
    assert len(log_lines_settled()) == len(lines) + 2
    # Neither started a thread: the writer acMain made wrote them all.
    assert started_threads == [] and len(set(writing_threads)) == 1
    assert hasattr(writing_threads[0], "wait_written") and writing_threads[0].is_alive()
    app._ac_log("op - alone")  # outside a load or a save: a thread of its own
    assert started_threads == ["_write_ac_log"]


def test_second_save_at_same_level_does_nothing(install, sounds):
    app = loaded(3, spinner=6)
    app._save_new_settings()
    os.remove(SETTINGS)
    os.remove("apps/python/Verdicta/sounds/mono.wav")
    app._save_new_settings()
    assert not os.path.exists(SETTINGS) and not os.path.exists("apps/python/Verdicta/sounds/mono.wav")


def test_save_before_load_does_nothing(install, sounds):
    app = started(3)
    ac.sim.show(window_of(app))
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 9)
    app.acShutdown(())
    assert "sounds_level = 3" in read_file(SETTINGS)
    assert parent("mono.wav") == sounds["mono.wav"]


def test_close_hides_before_saving(install, sounds, monkeypatch):
    app = loaded(3, spinner=4)
    seen = []
    original = vd.Extra_Options_App._save_new_settings
    monkeypatch.setattr(vd.Extra_Options_App, "_save_new_settings",
                        lambda self: seen.append((ac.sim.state(window_of(self))["visible"], self.app_visible))
                        or original(self))
    ac.sim.click(app.close_button)
    assert seen == [(0, True)] and app.app_visible is False
    assert "sounds_level = 4" in read_file(SETTINGS)


def test_dismiss_at_unchanged_level_touches_nothing(install, sounds):
    app = loaded(5)
    before = parent("mono.wav")
    os.remove(SETTINGS)
    ac.sim.dismiss(window_of(app))
    assert app.app_visible is False and parent("mono.wav") == before and not os.path.exists(SETTINGS)


def test_spinner_rewrites_only_the_test_sound(install, sounds):
    app = loaded(7)
    source = read_file(TEST_SOURCE, "rb")
    parents = (parent("mono.wav"), parent("stereo.wav"))
    for level in (4, 7):
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, level)
        assert read_file(TEST_SOUND, "rb") == app._create_new_sounds(source, level)
        assert app.old_test_sounds_level == level and app.test_level_sound.level == level
    assert (parent("mono.wav"), parent("stereo.wav")) == parents
    lines = [l for l in log_lines_settled(5) if "_sounds_level_changed" in l]
    assert sorted(lines) == sorted("%s - Extra_Options_App - _sounds_level_changed - file: level_test.wav - "
                                   "new level: %d" % (APP, level) for level in (4, 7))
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 7)
    assert len([l for l in log_lines_settled() if "_sounds_level_changed" in l]) == 2


def test_spinner_before_load_logs_one_traceback(install):
    app = started(6)
    ac.sim.show(window_of(app))
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    (line,) = log_lines_settled(1)
    assert "AttributeError" in line and app.old_test_sounds_level == 6
    assert not os.path.exists(TEST_SOUND)


def getvalue_returning(value):
    return lambda monkeypatch: monkeypatch.setattr(ac, "getValue", lambda spinner: value)


@pytest.mark.parametrize("unreadable,error", [
    (lambda monkeypatch: ac.sim.fail("getValue", RuntimeError("host refused")), "RuntimeError: host refused"),
    (getvalue_returning("loud"), "ValueError"),
    (getvalue_returning(None), "TypeError"),
    (None, "AttributeError"),  # a change before acMain: no spinner yet
], ids=["getValue raises", "getValue gives text", "getValue gives None", "before acMain"])
def test_unreadable_spinner_logs_one_traceback(install, sounds, monkeypatch, unreadable, error):
    store_level(6)
    app = vd.Extra_Options_App(APP)
    if unreadable is None:
        app._sounds_level_changed()
    else:
        app.acMain("1.0")
        app.acUpdate(0.016)
        ac.sim.show(window_of(app))
        unreadable(monkeypatch)
        ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    (failure,) = tracebacks(log_lines_settled())
    assert failure.strip().splitlines()[-1].startswith(error), failure
    assert app.old_test_sounds_level == 6
    assert unreadable is None or read_file(TEST_SOUND, "rb") == app.test_level_sound.play_data


def test_window_construction_stops_at_the_first_missing_global(tmp_path):
    # In a fresh interpreter: putting the names back would reorder this one's namespace.
    out = run_fresh("""
        import ac
        app = vd.Extra_Options_App('App')
        for name in ('_on_app_activated', '_sounds_level_test', 'START_ROW_POSITION'):
            delattr(vd, name)
        ac.sim.clear_calls()
        try:
            app.acMain('1.0')
        except NameError as e:
            print(e, [call[0] for call in ac.sim.calls()])
        """, tmp_path)
    assert out.stdout.splitlines()[-1:] == ["name '_on_app_activated' is not defined ['newApp']"], out.stdout


def test_test_click_before_load_does_nothing(install):
    app = started(6)
    ac.sim.show(window_of(app))
    ac.sim.click(app.sounds_level_test_button)
    writers_done()
    assert app.sound_player_obj._get_playing() is False
    assert winsound.sim.plays() == [] and ac.sim.log_lines() == []


def test_test_click_while_playing_is_dropped(install, sounds):
    app = loaded(6)
    ac.sim.click(app.sounds_level_test_button)
    ac.sim.click(app.sounds_level_test_button)
    player_idle(app.sound_player_obj, timeout=10)
    (play,) = winsound.sim.plays()
    assert play.path == TEST_SOUND and play.data == app.test_level_sound.play_data


def test_activation_resets_nothing(install, sounds):
    app = loaded(5, spinner=3)
    ac.sim.dismiss(window_of(app))
    ac.sim.clear_calls()
    ac.sim.show(window_of(app))
    assert app.app_visible is True and host_calls() == []
    assert ac.sim.state(app.penalty_system_sounds_level_spinner)["value"] == 3


def test_render_does_nothing(install):
    app = started()
    ac.sim.show(window_of(app))
    ac.sim.clear_calls()
    assert ac.sim.render(window_of(app), 0.016)
    assert host_calls() == []
