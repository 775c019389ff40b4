"""The app module's body: what its import binds, and the six host callbacks."""
import ast
import re
import threading
from pathlib import Path

import pytest

from support import BITS, ac, run_fresh, vd


CONSTANTS = [
    ("VERDICTA_APP_FOLDER", "Verdicta", str),
    ("NEXT_SECTION_POSITION", 50, int),
    ("NEXT_ROW_POSITION", 35, int),
    ("START_ROW_POSITION", 0, int),
    ("START_COLUM_POSITION", 10, int),
    ("NEXT_COLUM_POSITION", 110, int),
    ("PLAY_DELAY", 0.333, float),
    ("SOUNDS_LEVEL_MIN", 0, int),
    ("SOUNDS_LEVEL_MAX", 10, int),
]


@pytest.mark.parametrize("name,value,kind", CONSTANTS)
def test_constants(name, value, kind):
    assert type(getattr(vd, name)) is kind
    assert getattr(vd, name) == value


def test_constants_are_the_modules_own_list():
    """CONSTANTS above is the C++ list the module binds from: a constant added
    to one and not the other, or given another value, fails here."""
    root = Path(__file__).resolve().parent.parent
    header = (root / "app/module/module_names.h").read_text()
    levels = dict(re.findall(r"constexpr long (kLevel\w+) = (\d+);", (root / "codec/wav_codec.h").read_text()))
    block = re.search(r"#define VD_MODULE_CONSTANTS\(X\)(.*?)\n\n", header, re.S).group(1)
    kinds = {"str": str, "integer": int, "floating": float}
    listed = []
    for name, maker, value in re.findall(r"X\((\w+), (\w+), ([^)]+)\)", block):
        value = levels[value.split("::")[1]] if value.startswith("wav::") else value
        listed.append((name, kinds[maker](ast.literal_eval(value)), kinds[maker]))
    assert listed == CONSTANTS


def test_namespace_is_bound_in_order():
    names = [n for n in vars(vd) if not n.startswith("__") and n != "extra_options_app_obj"]
    expected = (["time", "os", "winsound", "Thread", "Event", "traceback", "configparser", "ac", "acsys"]
                + [c[0] for c in CONSTANTS]
                + ["_reformat_log_msg", "_ac_log", "_write_ac_log", "_ac_console", "_write_ac_console",
                   "_on_form_render", "_on_app_activated", "_on_app_dismissed", "_sounds_level_test",
                   "_sounds_level_changed", "_close_settings_windows",
                   "Settings", "Sound_File", "Sound_Player", "Extra_Options_App"])
    assert names == expected
    import threading as real_threading
    assert vd.Thread is real_threading.Thread and vd.Event is real_threading.Event
    for absent in ("wave", "audioop", "BytesIO"):
        assert not hasattr(vd, absent)


def test_import_creates_nothing(tmp_path):
    out = run_fresh("""
        import threading, os
        print(threading.active_count(), sorted(os.listdir('.')), hasattr(vd, 'extra_options_app_obj'))
        """, tmp_path)
    assert out.stdout.split("\n")[-2] == "1 [] False", out.stdout


def test_import_fails_without_host_module(tmp_path):
    (tmp_path / "acsys.py").write_text("raise ImportError('no host here')\n")
    out = run_fresh("import sys; sys.path.insert(0, '.')", tmp_path)
    assert out.returncode != 0 and "no host here" in out.stdout


@pytest.mark.parametrize("hexversion,error", [("'3.11'", "TypeError"), ("1 << 70", "OverflowError")])
def test_unusable_interpreter_version_fails_the_import_with_its_error(tmp_path, hexversion, error):
    out = run_fresh("""
        import importlib, sys
        sys.hexversion = %s
        try:
            importlib.import_module('modules.%s.vd_extra_option_app')
        except Exception as e:
            print(type(e).__name__)
        """ % (hexversion, BITS), tmp_path, import_app=False)
    assert out.stdout.splitlines()[-1:] == [error], out.stdout


def test_callback_before_app_object_is_name_error(tmp_path):
    out = run_fresh("""
        for cb, args in ((vd._on_form_render, (0.1,)), (vd._sounds_level_test, ())):
            try:
                cb(*args)
            except NameError as e:
                print('NameError', e)
        """, tmp_path)
    assert out.stdout.count("NameError name 'extra_options_app_obj' is not defined") == 2, out.stdout


@pytest.fixture
def recorded(monkeypatch):
    """Every forwarded method replaced on the class by a recorder, and a stand-in
    app object that has none of the methods itself."""
    seen = []
    for method in ("_on_form_render", "_on_app_activated", "_on_app_dismissed", "_sounds_level_test",
                   "_sounds_level_changed", "_close_settings_windows"):
        monkeypatch.setattr(vd.Extra_Options_App, method,
                            lambda *args, _m=method: seen.append((_m,) + args) or "ignored", raising=True)
    app = object()
    monkeypatch.setattr(vd, "extra_options_app_obj", app, raising=False)
    return seen, app


def test_window_callbacks_take_exactly_one_argument(recorded):
    seen, app = recorded
    assert vd._on_form_render(0.25) is None
    assert vd._on_app_activated("anything") is None
    assert vd._on_app_dismissed(0.5) is None
    assert seen == [("_on_form_render", app, 0.25), ("_on_app_activated", app), ("_on_app_dismissed", app, 0.5)]
    for cb in (vd._on_form_render, vd._on_app_activated, vd._on_app_dismissed):
        for bad_args, bad_kwargs in (((), {}), ((1, 2), {}), ((), {"deltaT": 1})):
            with pytest.raises(TypeError):
                cb(*bad_args, **bad_kwargs)
    assert len(seen) == 3


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3)])
def test_control_callbacks_take_any_positional_arguments(recorded, args):
    seen, app = recorded
    for cb in (vd._sounds_level_test, vd._sounds_level_changed, vd._close_settings_windows):
        assert cb(*args) is None
        with pytest.raises(TypeError):
            cb(*args, value=1)
    assert seen == [("_sounds_level_test", app), ("_sounds_level_changed", app), ("_close_settings_windows", app)]


def test_callbacks_look_up_class_and_object_at_each_call(recorded, monkeypatch):
    seen, first = recorded
    vd._sounds_level_test()
    second = object()
    monkeypatch.setattr(vd, "extra_options_app_obj", second)
    vd._sounds_level_test(1, 2)
    monkeypatch.setattr(vd.Extra_Options_App, "_sounds_level_test", lambda app: seen.append(("patched", app)))
    vd._sounds_level_test()
    assert seen == [("_sounds_level_test", first), ("_sounds_level_test", second), ("patched", second)]


def test_callback_errors_propagate(monkeypatch):
    def boom(app, deltaT):
        raise KeyError("from the app")
    monkeypatch.setattr(vd.Extra_Options_App, "_on_app_dismissed", boom)
    monkeypatch.setattr(vd, "extra_options_app_obj", object(), raising=False)
    with pytest.raises(KeyError):
        vd._on_app_dismissed(0.1)


def test_attributes_are_unbound_until_set(install):
    record = vd.Sound_File("a.wav", b"1", b"2", "p", 3)
    assert (record.file_name, record.orig_data, record.play_data, record.play_path, record.level) == \
        ("a.wav", b"1", b"2", "p", 3)
    record.level = "anything"
    assert record.level == "anything"
    del record.level
    with pytest.raises(AttributeError):
        record.level
    player = vd.Sound_Player("X")
    with pytest.raises(AttributeError):
        player.file_path
    assert threading.active_count() >= 2


def test_the_frame_reads_what_python_set(install):
    # The frame loop reads the app's state where Python writes it: a window
    # marked shown from Python gets the speed rule, a load marked done is skipped.
    app = vd.Extra_Options_App("App")
    app.acMain("1.0")
    app.load_sound_files = False
    app.app_visible = True
    ac.sim.set_speed(80)
    ac.sim.clear_calls()
    app.acUpdate(0.016)
    assert [name for name, _ in ac.sim.calls()][:2] == ["getCarState", "setVisible"]
    assert app.app_visible is False and app.sound_files_list == []
    del app.load_sound_files
    with pytest.raises(AttributeError):
        app.acUpdate(0.016)
