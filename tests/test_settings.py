"""The settings store: the sounds level in apps/python/<app>/settings/settings."""
import os

import pytest

from support import APP, SETTINGS as FILE, ac, log_lines_settled, read_file, tracebacks, vd


def write_settings(text):
    os.makedirs(os.path.dirname(FILE), exist_ok=True)
    with open(FILE, "w") as f:
        f.write(text)


@pytest.mark.parametrize("text,level", [
    ("[Penalty_System]\nsounds_level = 7\n", 7),
    ("[Penalty_System]\nsounds_level = -3\n", 0),
    ("[Penalty_System]\nsounds_level = 42\n", 10),
    ("[Penalty_System]\nsounds_level = 0\n", 0),
    ("[Penalty_System]\nsounds_level = 10\n", 10),
    ("[Penalty_System]\nsounds_level : +4\n", 4),
    ("[Penalty_System]\nsounds_level = 7 ; a remark\n", 7),
    ("[Penalty_System]\nsounds_level = 7;no blank before it\n", 10),
    ("[Penalty_System]\nsounds_level = 7.5\n", 10),
    ("[Penalty_System]\nsounds_level = loud\n", 10),
    ("[Penalty_System]\nsounds_level =\n", 10),
    ("[Penalty_System]\nother = 3\n", 10),
    ("[Other]\nsounds_level = 3\n", 10),
    ("[Penalty_System]\nSOUNDS_Level = 6\n", 6),
    ("[penalty_system]\nsounds_level = 6\n", 10),
    ("[Penalty_System]\nbase = 3\nsounds_level = %(base)s\n", 3),
    ("# a comment\n[Penalty_System]\n  ; another\nsounds_level = 2\n", 2),
])
def test_level_read_from_file(install, text, level):
    write_settings(text)
    assert vd.Settings(APP)._get_sounds_level() == level
    assert ac.sim.log_lines() == []


@pytest.mark.parametrize("raw", [
    b"\xef\xbb\xbf[Penalty_System]\r\nsounds_level = 4\r\n",  # as Notepad saves it
    b"\xef\xbb\xbf[Penalty_System]\nsounds_level = 4 ; caf\xc3\xa9\n",
])
def test_byte_order_mark_is_read_as_none(install, raw):
    write_settings("")
    with open(FILE, "wb") as f:
        f.write(raw)
    settings = vd.Settings(APP)
    assert settings._get_sounds_level() == 4
    settings._set_sounds_level(6)
    settings._save()
    assert vd.Settings(APP)._get_sounds_level() == 6 and ac.sim.log_lines() == []


def test_no_file_reads_full_level_and_creates_nothing(install):
    settings = vd.Settings(APP)
    assert (settings.dir_path, settings.file_path) == ("apps/python/%s/settings" % APP, FILE)
    assert settings._get_sounds_level() == 10
    assert not os.path.exists(os.path.dirname(FILE))
    settings._set_sounds_level(4)
    settings._save()
    with open(FILE) as f:
        assert f.read() == "[Penalty_System]\nsounds_level = 4\n\n"


def test_folder_without_file(install):
    os.makedirs(os.path.dirname(FILE))
    assert vd.Settings(APP)._get_sounds_level() == 10


@pytest.mark.parametrize("value,stored,read_back", [(15, "15", 10), (7.9, "7", 7), (-2, "-2", 0), ("3", "3", 3)])
def test_set_and_save(install, value, stored, read_back):
    settings = vd.Settings(APP)
    settings._set_sounds_level(sounds_level=value)
    settings._save()
    assert "sounds_level = %s\n" % stored in read_file(FILE)
    assert settings._get_sounds_level() == read_back
    assert vd.Settings(APP)._get_sounds_level() == read_back


def test_set_refuses_what_is_no_number(install):
    with pytest.raises((TypeError, ValueError)):
        vd.Settings(APP)._set_sounds_level(object())


def test_save_keeps_other_sections_and_keys(install):
    write_settings("; remark\n[First]\nKey = Value\n\n[Penalty_System]\nsounds_level = 3\nExtra: yes # why\n")
    settings = vd.Settings(APP)
    settings._set_sounds_level(8)
    settings._save()
    assert read_file(FILE) == "[First]\nkey = Value\n\n[Penalty_System]\nsounds_level = 8\nextra = yes\n\n"


def test_save_writes_merged_copy_of_the_loaded_file(install):
    write_settings("[Penalty_System]\nsounds_level = 3\n[Kept]\na = 1\n")
    settings = vd.Settings(APP)
    settings.config.remove_section("Kept")  # gone from the working copy only
    settings._save()
    assert "[Kept]\na = 1\n" in read_file(FILE)


def test_save_without_app_folder_logs_one_traceback(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ac.sim.reset()
    settings = vd.Settings("Missing")
    settings._set_sounds_level(5)
    assert settings._save() is None
    (line,) = ac.sim.log_lines()
    assert "FileNotFoundError" in line and tracebacks([line])
    assert not os.path.exists("apps")


def test_failed_write_keeps_memory_for_the_next_save(install, monkeypatch):
    settings = vd.Settings(APP)
    settings._set_sounds_level(2)
    original_write = settings.config.write
    monkeypatch.setattr(settings.config, "write", lambda f: (_ for _ in ()).throw(OSError("disk full")))
    settings._save()
    assert len(tracebacks(ac.sim.log_lines())) == 1
    monkeypatch.setattr(settings.config, "write", original_write)
    settings._save()
    assert "sounds_level = 2" in read_file(FILE)


@pytest.mark.parametrize("attribute", ["config", "config_orig"])
def test_save_with_an_attribute_deleted_logs_one_traceback(install, attribute):
    settings = vd.Settings(APP)
    settings._set_sounds_level(3)
    delattr(settings, attribute)
    settings._save()
    (failure,) = tracebacks(ac.sim.log_lines())
    assert failure.strip().splitlines()[-1] == \
        "AttributeError: 'vd_extra_option_app.Settings' object has no attribute '%s'" % attribute
    assert not os.path.exists(FILE)


# What a hand edit, a torn write or a text editor's "Unicode" can leave.
UNREADABLE = {
    "text before the section": (b"sounds_level = 3\n[Penalty_System]\n", "MissingSectionHeaderError"),
    "a repeated section": (b"[Penalty_System]\nsounds_level = 3\n[Penalty_System]\nsounds_level = 4\n",
                           "DuplicateSectionError"),
    "a repeated key": (b"[Penalty_System]\nsounds_level = 3\nsounds_level = 4\n", "DuplicateOptionError"),
    "a line that is nothing": (b"[Penalty_System]\nthis line is nothing\n", "ParsingError"),
    "UTF-16 with its mark": ("[Penalty_System]\r\nsounds_level = 4\r\n".encode("utf-16"), "UnicodeDecodeError"),
    "a lone percent": (b"[Penalty_System]\nsounds_level = 4\n[Other]\nratio = 50%\n", "InterpolationSyntaxError"),
    "empty": (b"", "it holds no section"),
    "zeros of a torn write": (b"\0" * 40, "MissingSectionHeaderError"),
}


@pytest.mark.parametrize("damage", sorted(UNREADABLE))
def test_unreadable_file_does_not_stop_the_app(install, damage):
    raw, why = UNREADABLE[damage]
    write_settings("")
    with open(FILE, "wb") as f:
        f.write(raw)
    with open(FILE + ".unreadable", "w") as f:
        f.write("set aside by an earlier run")
    app = vd.Extra_Options_App(APP)
    app.acMain("1.0")
    app.acUpdate(0.016)
    (line,) = [line for line in log_lines_settled() if "Settings" in line]
    assert "Settings file not read - Path: %s - " % FILE in line and why in line and "Level: 10" in line
    assert app.old_sounds_level == 10
    ac.sim.show(app.ac_extra_options_app)
    assert ac.sim.look().count("Sounds level") >= 1
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 6)
    ac.sim.click(app.close_button)
    assert read_file(FILE + ".unreadable", "rb") == raw
    assert read_file(FILE) == "[Penalty_System]\nsounds_level = 6\n\n"
    # Set aside once: a later save leaves the kept file alone.
    ac.sim.show(app.ac_extra_options_app)
    ac.sim.set_spinner(app.penalty_system_sounds_level_spinner, 2)
    ac.sim.click(app.close_button)
    assert read_file(FILE + ".unreadable", "rb") == raw
    assert sorted(os.listdir(os.path.dirname(FILE))) == ["settings", "settings.unreadable"]
    assert vd.Settings(APP)._get_sounds_level() == 2
    assert not tracebacks(ac.sim.log_lines())


@pytest.mark.parametrize("fails", ["write", "rename"])
def test_failed_write_leaves_no_temporary_file(install, monkeypatch, fails):
    write_settings("[Penalty_System]\nsounds_level = 3\n")
    settings = vd.Settings(APP)
    settings._set_sounds_level(5)
    if fails == "write":
        monkeypatch.setattr(os, "fsync", lambda fd: (_ for _ in ()).throw(OSError("disk full")))
    else:
        monkeypatch.setattr(os, "replace", lambda a, b: (_ for _ in ()).throw(PermissionError("in use")))
    settings._save()
    assert len(tracebacks(ac.sim.log_lines())) == 1
    assert os.listdir(os.path.dirname(FILE)) == ["settings"]
    assert "sounds_level = 3" in read_file(FILE)
