"""The leak hunt, after CPython's own `regrtest -R`: every callable of the two
modules, with good arguments and with each kind it refuses, called over and
over after a warm-up; the threads it starts are waited for and the player left
idle, and then the interpreter's reference total, its allocated blocks and its
gc-tracked objects must be where they were.

Run by tests/test_leaks.py in a fresh debug interpreter (python3.11-dbg), in
an empty host working directory:
    leak_hunt.py STAGE STANDIN BITS [NAME_PART ...]
It prints one JSON line, {"cases": n, "leaks": [...], "problems": [...]}; only
the cases whose name holds one of the NAME_PARTs run when some are given."""
import gc
import importlib
import json
import os
import shutil
import sys
import threading
import time

STAGE, STANDIN, BITS = sys.argv[1:4]
ONLY = sys.argv[4:]
APP = "VerdictaExtraOptions"
sys.path[:0] = [STANDIN, STAGE, os.path.join(STAGE, "loader", BITS), os.path.dirname(os.path.abspath(__file__))]

import ac  # noqa: E402
import winsound  # noqa: E402
import wavs  # noqa: E402

# Calls per run, runs measured, runs of warm-up before them. A figure leaks
# when it grew in every measured run by at least half a unit per call.
CALLS = 8
RUNS = 3
WARMUPS = 2
SETTLE_TIMEOUT = 10.0


class Refused(Exception):
    """What a stand-in host call raises where a case makes the host refuse it."""


class WorkerEnds(Exception):
    """Raised into a player's worker to end it: the hunt keeps no thread it started."""


class _Ending(object):
    """Stands in for a player's event: the worker's next wait for a request raises."""

    def set(self):
        pass

    def clear(self):
        pass

    def is_set(self):
        return False

    def wait(self, timeout=None):
        raise WorkerEnds("the leak hunt ends this worker")


def end_worker(player):
    """Ends the worker thread of a player, which otherwise waits for good."""
    event = player.play_event
    player.play_event = _Ending()
    event.set()
    player.thread.join(SETTLE_TIMEOUT)


def mark(into):
    """The three figures, into a list made beforehand: each replaces an int as
    large, so that taking them leaves the figures as they were."""
    # The interpreter's method cache keeps the name of each lookup it holds:
    # a name made anew at each call would fill it one entry at a time.
    sys._clear_type_cache()
    gc.collect()
    into[0] = sys.gettotalrefcount()
    into[1] = sys.getallocatedblocks()
    into[2] = len(gc.get_objects())


FIGURES = ("references", "blocks", "gc objects")


def host_dir():
    os.makedirs("apps/python/%s/sounds" % APP)
    shutil.copy(os.path.join(STAGE, "sounds", "level_test_orig.wav"), "apps/python/%s/sounds" % APP)
    parent = "apps/python/Verdicta/sounds"
    os.makedirs(parent)
    with open(os.path.join(parent, "penalty_mono.wav"), "wb") as f:
        f.write(wavs.pcm([1000, -2000, 3000, -4000] * 50))
    with open(os.path.join(parent, "penalty_stereo8.wav"), "wb") as f:
        f.write(wavs.pcm([10, 250, 128, 0] * 50, channels=2, width=1))
    for app, text in ((APP, b"[Penalty_System]\nsounds_level = 5\n"), ("Garbled", b"sounds_level = 5\n"),
                      ("BadMark", b"\xef\xbb\xbf\xff\xfe")):
        os.makedirs("apps/python/%s/settings" % app)
        with open("apps/python/%s/settings/settings" % app, "wb") as f:
            f.write(text)
    # Ten seconds of silence: a play that outlasts the hunt of the frames during it.
    with open("long.wav", "wb") as f:
        f.write(wavs.pcm([128] * 8000 * 10, width=1))


def forget_records():
    # What the stand-ins record of each call would grow with every call; the
    # host program reads these same lists.
    with ac._lock:
        del ac._state.log[:]
        del ac._state.console[:]
        del ac._state.calls[:]
    with winsound._cond:
        del winsound._s.plays[:]
        del winsound._s.errors[:]


class Hunt(object):
    def __init__(self):
        self.cases = []
        self.leaks = []
        self.problems = []

    def case(self, name, call, refuses=None, idle=True, before=None):
        """A case: call() as one call of the callable, which must raise `refuses`
        when given. idle: True, the player is idle after it; "played", it is
        idle after a play; False, it may play on. before() runs once, first."""
        self.cases.append((name, call, refuses, idle, before))

    def settle(self, idle):
        deadline = time.monotonic() + SETTLE_TIMEOUT
        for thread in threading.enumerate():
            if thread not in self.baseline_threads:
                thread.join(max(0.0, deadline - time.monotonic()))
                if thread.is_alive():
                    raise RuntimeError("a thread it started is still running: %r" % thread)
        while idle and self.player._get_playing():
            if time.monotonic() > deadline:
                raise RuntimeError("the player is still playing")
            time.sleep(0.001)
        if idle == "played":
            # The worker, idle, goes back to its wait for the next request.
            time.sleep(0.002)
        forget_records()

    def one(self, call, refuses, idle):
        if refuses is None:
            call()
        else:
            try:
                call()
            except refuses:
                pass
            else:
                raise RuntimeError("it did not refuse with %s" % refuses.__name__)
        self.settle(idle)

    def run(self, name, call, refuses, idle, before):
        marks = [[10 ** 9 + i for i in range(len(FIGURES))] for _ in range(RUNS + 1)]
        if before is not None:
            before()
        for _ in range(WARMUPS * CALLS):
            self.one(call, refuses, idle)
        mark(marks[0])
        for run in range(RUNS):
            for _ in range(CALLS):
                self.one(call, refuses, idle)
            mark(marks[run + 1])
        for i, figure in enumerate(FIGURES):
            grown = [marks[run + 1][i] - marks[run][i] for run in range(RUNS)]
            if min(grown) >= CALLS / 2.0:
                self.leaks.append({"callable": name, "figure": figure,
                                   "per_call": round(min(grown) / float(CALLS), 2), "runs": grown})

    def run_all(self):
        self.baseline_threads = set(threading.enumerate())
        for name, call, refuses, idle, before in self.cases:
            if ONLY and not any(part in name for part in ONLY):
                continue
            try:
                self.run(name, call, refuses, idle, before)
            except Exception as exc:
                self.problems.append("%s: %s: %s" % (name, type(exc).__name__, exc))
                try:
                    self.settle(True)
                except Exception:
                    pass


def main():
    host_dir()
    ac.sim.reset()
    winsound.sim.reset()
    winsound.sim.set_audible(False)
    winsound.sim.set_time_scale(speedup=1000.0)

    vd = importlib.import_module("modules.%s.vd_extra_option_app" % BITS)
    import vd_extra_option_main as L
    # The worker's pause after each play: none, so that it is idle at once.
    vd.PLAY_DELAY = 0.0

    L._set_app_name(APP)
    L.acMain("1.0")
    app = L.extra_options_app
    L.acUpdate(0.0)  # the first frame takes over the sound set
    window = app.ac_extra_options_app
    spinner = app.penalty_system_sounds_level_spinner
    player = app.sound_player_obj
    settings = app.settings_obj

    hunt = Hunt()
    hunt.player = player
    level = [5]

    def next_level():
        # Every call a new level, two in turn: a save then has work to do.
        level[0] = 9 - level[0]
        ac.setValue(spinner, level[0])

    def changing(f):
        def call():
            next_level()
            f()
        return call

    def with_host_failing(operation, f):
        def call():
            ac.sim.fail(operation, Refused("refused by the host"), times=1)
            try:
                f()
            finally:
                ac.sim.unfail(operation)
        return call

    def hidden():
        ac.setVisible(window, 0)
        app.app_visible = False

    def shown():
        ac.setVisible(window, 1)
        app.app_visible = True

    sound = app.test_level_sound
    image = wavs.pcm([1000, -1000] * 100)
    record_path = os.path.abspath("record.wav")
    record = vd.Sound_File("record.wav", image, image, record_path, 10)
    unwritable = vd.Sound_File("record.wav", image, image, os.path.abspath("no/such/folder/record.wav"), 10)
    broken_settings = vd.Settings(APP)
    broken_settings.dir_path = os.path.abspath("long.wav")  # a file where its folder would be
    # A player for the hunt of _worker itself: its own worker ended, its wait fails.
    spare = vd.Sound_Player(APP)
    end_worker(spare)
    case = hunt.case
    TE = TypeError

    # The loader's entry points.
    case("vd_extra_option_main.acUpdate(deltaT), window hidden", lambda: L.acUpdate(0.016), before=hidden)
    case("vd_extra_option_main.acUpdate(deltaT), window shown", lambda: L.acUpdate(0.016), before=shown)
    case("vd_extra_option_main.acUpdate(deltaT), host refusing getCarState",
         with_host_failing("getCarState", lambda: L.acUpdate(0.016)), refuses=Refused, before=shown)
    case("vd_extra_option_main.acUpdate(), no argument", lambda: L.acUpdate(), refuses=TE, before=hidden)
    case("vd_extra_option_main.acUpdate(1, 2)", lambda: L.acUpdate(1, 2), refuses=TE)
    case("vd_extra_option_main.acMain(), no argument", lambda: L.acMain(), refuses=TE)
    case("vd_extra_option_main.acShutdown(), level unchanged", lambda: L.acShutdown())
    case("vd_extra_option_main.acShutdown(), new level", changing(L.acShutdown))
    case("vd_extra_option_main.acShutdown(x=1)", lambda: L.acShutdown(x=1), refuses=TE)
    case("vd_extra_option_main._set_app_name(name)", lambda: L._set_app_name(APP))
    case("vd_extra_option_main._set_app_name()", lambda: L._set_app_name(), refuses=TE)

    # The module's logging functions.
    case("_reformat_log_msg(list)", lambda: vd._reformat_log_msg(["a", "b", "c"]))
    case("_reformat_log_msg(tuple)", lambda: vd._reformat_log_msg(("a", "b")))
    case("_reformat_log_msg([str, int])", lambda: vd._reformat_log_msg(["a", 1]), refuses=TE)
    case("_reformat_log_msg(not iterable)", lambda: vd._reformat_log_msg(5), refuses=TE)
    case("_reformat_log_msg()", lambda: vd._reformat_log_msg(), refuses=TE)
    for fn in ("_ac_log", "_ac_console", "_write_ac_log", "_write_ac_console"):
        f = getattr(vd, fn)
        case("%s(list)" % fn, lambda f=f: f(["app", "line"]))
        case("%s([str, None]), a traceback in the log" % fn, lambda f=f: f(["app", None]))
        case("%s(), no argument" % fn, lambda f=f: f(), refuses=TE)
        case("%s(a, b)" % fn, lambda f=f: f(["a"], ["b"]), refuses=TE)
    case("_write_ac_log(list), host refusing the first log", with_host_failing("log", lambda: vd._write_ac_log(["x"])))
    case("_write_ac_console(list), host refusing the console",
         with_host_failing("console", lambda: vd._write_ac_console(["x"])))

    # The module's listeners, forwarded to the app object.
    case("_on_form_render(deltaT), window shown", lambda: vd._on_form_render(0.016), before=shown)
    case("_on_form_render through the host's render", lambda: ac.sim.render(window, 0.016), before=shown)
    case("_on_app_activated(x)", lambda: vd._on_app_activated(0.0))
    case("_on_app_dismissed(deltaT), new level", changing(lambda: vd._on_app_dismissed(0.0)))
    case("_sounds_level_test(x, y)", lambda: vd._sounds_level_test(1.0, 2.0), idle="played")
    case("_sounds_level_changed(new, old)", changing(lambda: vd._sounds_level_changed(1.0, 2.0)))
    case("_close_settings_windows(x, y), new level", changing(lambda: vd._close_settings_windows(1.0, 2.0)))
    for fn in ("_on_form_render", "_on_app_activated", "_on_app_dismissed"):
        f = getattr(vd, fn)
        case("%s(), no argument" % fn, lambda f=f: f(), refuses=TE)
        case("%s(1, 2)" % fn, lambda f=f: f(1, 2), refuses=TE)
    for fn in ("_sounds_level_test", "_sounds_level_changed", "_close_settings_windows"):
        f = getattr(vd, fn)
        case("%s(value=1)" % fn, lambda f=f: f(value=1), refuses=TE)

    # Extra_Options_App's methods, on the loader's app object.
    case("Extra_Options_App.acUpdate(deltaT), window hidden", lambda: app.acUpdate(0.016), before=hidden)
    case("Extra_Options_App.acUpdate(deltaT=), window hidden", lambda: app.acUpdate(deltaT=0.016))
    case("Extra_Options_App.acUpdate(deltaT), window shown", lambda: app.acUpdate(0.016), before=shown)
    case("Extra_Options_App.acUpdate(deltaT=), window shown", lambda: app.acUpdate(deltaT=0.016))
    case("Extra_Options_App.acUpdate(deltaT), window shown, car faster than 50 km/h",
         lambda: (ac.sim.show(window), ac.sim.set_speed(80), next_level(), app.acUpdate(0.016),
                  ac.sim.set_speed(0)))
    case("Extra_Options_App.acUpdate()", lambda: app.acUpdate(), refuses=TE, before=hidden)
    case("Extra_Options_App.acUpdate(1, 2)", lambda: app.acUpdate(1, 2), refuses=TE)
    case("Extra_Options_App.acUpdate(x=1)", lambda: app.acUpdate(x=1), refuses=TE)
    case("Extra_Options_App.acMain()", lambda: app.acMain(), refuses=TE)
    case("Extra_Options_App.acShutdown(), new level", changing(app.acShutdown))
    case("Extra_Options_App.acShutdown(x=1)", lambda: app.acShutdown(x=1), refuses=TE)
    case("Extra_Options_App._load_sound_files(), loaded already", lambda: app._load_sound_files())
    case("Extra_Options_App._load_sound_files(1)", lambda: app._load_sound_files(1), refuses=TE)
    case("Extra_Options_App._save_new_settings(), level unchanged", lambda: app._save_new_settings())
    case("Extra_Options_App._save_new_settings(), new level", changing(app._save_new_settings))
    case("Extra_Options_App._save_new_settings(), host refusing getValue",
         with_host_failing("getValue", changing(app._save_new_settings)), refuses=Refused)
    case("Extra_Options_App._save_new_settings(1)", lambda: app._save_new_settings(1), refuses=TE)
    case("Extra_Options_App._on_app_activated()", lambda: app._on_app_activated())
    case("Extra_Options_App._on_app_activated(1)", lambda: app._on_app_activated(1), refuses=TE)
    case("Extra_Options_App._on_app_dismissed(deltaT), new level", changing(lambda: app._on_app_dismissed(0.0)))
    case("Extra_Options_App._on_app_dismissed()", lambda: app._on_app_dismissed(), refuses=TE)
    case("Extra_Options_App._close_settings_windows(), new level", changing(app._close_settings_windows))
    case("Extra_Options_App._close_settings_windows(1)", lambda: app._close_settings_windows(1), refuses=TE)
    case("Extra_Options_App._on_form_render(deltaT)", lambda: app._on_form_render(0.016))
    case("Extra_Options_App._on_form_render(deltaT=)", lambda: app._on_form_render(deltaT=0.016))
    case("Extra_Options_App._on_form_render()", lambda: app._on_form_render(), refuses=TE)
    case("Extra_Options_App._on_form_render(1, 2)", lambda: app._on_form_render(1, 2), refuses=TE)
    case("Extra_Options_App._sounds_level_test(), a play", lambda: app._sounds_level_test(), idle="played")
    case("Extra_Options_App._sounds_level_test(), the play refused by winsound",
         lambda: (winsound.sim.fail_next(), app._sounds_level_test()), idle="played")
    case("Extra_Options_App._sounds_level_test(1)", lambda: app._sounds_level_test(1), refuses=TE)
    case("Extra_Options_App._sounds_level_changed(), new level", changing(app._sounds_level_changed))
    case("Extra_Options_App._sounds_level_changed(), host refusing getValue",
         with_host_failing("getValue", changing(app._sounds_level_changed)))
    case("Extra_Options_App._sounds_level_changed(1)", lambda: app._sounds_level_changed(1), refuses=TE)
    case("Extra_Options_App._change_sounds_level(sound_file, level)",
         changing(lambda: app._change_sounds_level(sound, level[0])))
    case("Extra_Options_App._change_sounds_level(not a record, level)",
         lambda: app._change_sounds_level(object(), 3), refuses=AttributeError)
    case("Extra_Options_App._change_sounds_level()", lambda: app._change_sounds_level(), refuses=TE)
    case("Extra_Options_App._create_new_sounds(image, level)", lambda: app._create_new_sounds(image, 4))
    case("Extra_Options_App._create_new_sounds(bytearray, level)", lambda: app._create_new_sounds(bytearray(image), 4))
    case("Extra_Options_App._create_new_sounds(not a WAV, level), a traceback in the log",
         lambda: app._create_new_sounds(b"RIFF....", 4))
    case("Extra_Options_App._create_new_sounds(image, 'x'), a traceback in the log",
         lambda: app._create_new_sounds(image, "x"))
    case("Extra_Options_App._create_new_sounds(image)", lambda: app._create_new_sounds(image), refuses=TE)
    for who, obj in (("Extra_Options_App", app), ("Settings", settings), ("Sound_File", record),
                     ("Sound_Player", player)):
        case("%s._ac_log(msg)" % who, lambda obj=obj: obj._ac_log("a message"))
        case("%s._ac_console(msg=)" % who, lambda obj=obj: obj._ac_console(msg="a message"))
        case("%s._ac_log()" % who, lambda obj=obj: obj._ac_log(), refuses=TE)
        case("%s._ac_console(msg, x=)" % who, lambda obj=obj: obj._ac_console("m", x=1), refuses=TE)

    # Settings.
    case("Settings(app_name)", lambda: vd.Settings(APP))
    # An unreadable file is logged and read as level 10, not refused.
    case("Settings(app_name), its file no INI text", lambda: vd.Settings("Garbled"))
    case("Settings(app_name), its file not UTF-8 after a byte-order mark", lambda: vd.Settings("BadMark"))
    case("Settings()", lambda: vd.Settings(), refuses=TE)
    case("Settings(app_name, x=)", lambda: vd.Settings(APP, x=1), refuses=TE)
    case("Settings._get_sounds_level()", lambda: settings._get_sounds_level())
    case("Settings._get_sounds_level(1)", lambda: settings._get_sounds_level(1), refuses=TE)
    case("Settings._set_sounds_level(level)", lambda: settings._set_sounds_level(level[0]))
    case("Settings._set_sounds_level(4.7)", lambda: settings._set_sounds_level(4.7))
    case("Settings._set_sounds_level('x')", lambda: settings._set_sounds_level("x"), refuses=ValueError)
    case("Settings._set_sounds_level()", lambda: settings._set_sounds_level(), refuses=TE)
    case("Settings._save()", lambda: settings._save())
    case("Settings._save(), its folder not writable, a traceback in the log", lambda: broken_settings._save())
    case("Settings._save(1)", lambda: settings._save(1), refuses=TE)

    def unreadable_set_aside():
        with open("apps/python/Garbled/settings/settings", "wb") as f:
            f.write(b"sounds_level = 5\n")
        vd.Settings("Garbled")._save()
    case("Settings._save(), its file unreadable and set aside", unreadable_set_aside)

    # Sound_File.
    case("Sound_File(5 fields)", lambda: vd.Sound_File("a.wav", image, image, record_path, 10))
    case("Sound_File(4 fields)", lambda: vd.Sound_File("a.wav", image, image, record_path), refuses=TE)
    case("Sound_File(5 fields, x=)", lambda: vd.Sound_File("a", 1, 2, 3, 4, x=1), refuses=TE)
    case("Sound_File._set_new_play_data(data, level)", lambda: record._set_new_play_data(image, 3))
    case("Sound_File._set_new_play_data(data, level), the file not writable, a traceback in the log",
         lambda: unwritable._set_new_play_data(image, 3))
    case("Sound_File._set_new_play_data(data)", lambda: record._set_new_play_data(image), refuses=TE)

    # Attributes, declared or not, as on a plain class.
    bare = vd.Sound_File.__new__(vd.Sound_File)

    def attributes():
        record.level = 10
        record.note = "another attribute"
        (record.level, record.note)
        del record.note
    case("Sound_File attributes set, read, deleted", attributes)
    case("Sound_File attribute never set", lambda: bare.level, refuses=AttributeError)
    case("Sound_File attribute deleted but never set", lambda: delattr(bare, "note"), refuses=AttributeError)

    # Sound_Player, the app's own.
    case("Sound_Player._get_playing()", lambda: player._get_playing())
    case("Sound_Player._get_playing(1)", lambda: player._get_playing(1), refuses=TE)
    case("Sound_Player._play(sound)", lambda: player._play(record), idle="played")
    case("Sound_Player._play(sound with no data)",
         lambda: player._play(vd.Sound_File("n.wav", None, None, record_path, 10)))
    case("Sound_Player._play(not a record)", lambda: player._play(object()), refuses=AttributeError)
    case("Sound_Player._play()", lambda: player._play(), refuses=TE)
    case("Sound_Player._stop()", lambda: player._stop())
    case("Sound_Player._stop(1)", lambda: player._stop(1), refuses=TE)
    case("Sound_Player._worker(), its wait failing", lambda: spare._worker())
    case("Sound_Player._worker(1)", lambda: spare._worker(1), refuses=TE)

    # Constructions that start a worker, each worker ended again.
    def player_life():
        end_worker(vd.Sound_Player(APP))

    def app_life(name):
        def life():
            try:
                vd.Extra_Options_App(name)
            finally:
                built = vd.extra_options_app_obj
                vd.extra_options_app_obj = app
                if getattr(built, "sound_player_obj", None) is not None:
                    end_worker(built.sound_player_obj)
        return life

    case("Sound_Player(ac_app_name)", player_life)
    case("Sound_Player()", lambda: vd.Sound_Player(), refuses=TE)
    case("Extra_Options_App(app_name)", app_life(APP))
    case("Extra_Options_App(not a str)", app_life(5), refuses=TE)
    case("Extra_Options_App()", lambda: vd.Extra_Options_App(), refuses=TE)

    # The frame during a play: the worker waits in winsound meanwhile.
    long_sound = vd.Sound_File("long.wav", None, b"", os.path.abspath("long.wav"), 10)

    def start_long_play():
        hidden()
        winsound.sim.set_time_scale(1.0)
        player._play(long_sound)
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while not any(p.ended is None for p in winsound.sim.plays()):
            if time.monotonic() > deadline:
                raise RuntimeError("the long play did not start")
            time.sleep(0.001)

    case("vd_extra_option_main.acUpdate(deltaT), during a play", lambda: L.acUpdate(0.016), idle=False,
         before=start_long_play)
    case("Extra_Options_App.acUpdate(deltaT), during a play, window shown",
         lambda: app.acUpdate(0.016), idle=False, before=lambda: (shown(), hunt.check_still_playing()))
    case("_on_form_render(deltaT), during a play", lambda: vd._on_form_render(0.016), idle=False,
         before=lambda: hunt.check_still_playing())

    def check_still_playing():
        if not player._get_playing() or winsound._s.current is None:
            raise RuntimeError("the long play ended before this case began")
    hunt.check_still_playing = check_still_playing

    def stop_long_play():
        winsound.PlaySound(None, 0)
        winsound.sim.set_time_scale(speedup=1000.0)
        hunt.settle(True)
        # The loader's app object is replaced from here on: its worker ends.
        end_worker(player)

    # A whole life through the loader, last: it replaces the loader's app object.
    def whole_life():
        ac.sim.reset()
        L.acMain("1.0")
        L.acUpdate(0.0)
        new = L.extra_options_app
        level[0] = 9 - level[0]
        ac.setValue(new.penalty_system_sounds_level_spinner, level[0])
        L.acShutdown()
        end_worker(new.sound_player_obj)
    case("vd_extra_option_main: acMain, first frame, acShutdown at a new level", whole_life, before=stop_long_play)

    hunt.run_all()
    count = sum(1 for c in hunt.cases if not ONLY or any(part in c[0] for part in ONLY))
    print(json.dumps({"cases": count, "leaks": hunt.leaks, "problems": hunt.problems}))


if __name__ == "__main__":
    main()
