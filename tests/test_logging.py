"""Messages to the host log and console, each on a writer thread of its own."""
import gc
import threading

import pytest

import wavs
from support import APP, ac, log_lines_settled, run_fresh, tracebacks, vd, writers_done


@pytest.mark.parametrize("items,line", [
    ([], ""),
    (["a"], "a"),
    (["a", "b", "c"], "a - b - c"),
    (["", "b"], "b"),
    (["a", "", "b"], "a -  - b"),
    (["a", ""], "a - "),
    (["", ""], ""),
    (("tuple", "works"), "tuple - works"),
])
def test_joining(items, line):
    assert vd._reformat_log_msg(items) == line


def test_join_refuses_non_strings():
    with pytest.raises(TypeError):
        vd._reformat_log_msg(["a", 1])


def test_message_goes_through_a_daemon_writer_thread(install, monkeypatch):
    seen = []
    done = threading.Event()

    def writer(msg_list):
        seen.append((msg_list, threading.current_thread().daemon, threading.current_thread() is threading.main_thread()))
        done.set()

    msg = ["a", "b"]
    monkeypatch.setattr(vd, "_write_ac_log", writer)  # looked up when the thread is made
    assert vd._ac_log(msg) is None
    assert done.wait(5)
    assert seen == [(msg, True, False)] and seen[0][0] is msg


def test_log_and_console_lines(install):
    vd._ac_log(["app", "line"])
    vd._ac_console(["app", "console line"])
    assert ac.sim.wait_for_log("app - line") and ac.sim.wait_for_console("app - console line")
    assert "app - console line" not in ac.sim.log_lines()


def test_non_string_item_becomes_a_traceback(install):
    vd._ac_log(["text", None])
    (line,) = log_lines_settled(1)
    assert "TypeError" in line and tracebacks([line])


def test_failing_console_goes_to_the_log(install):
    ac.sim.fail("console", RuntimeError("console is gone"))
    vd._ac_console(["x"])
    (line,) = log_lines_settled(1)
    assert "RuntimeError: console is gone" in line
    assert ac.sim.console_lines() == []


def test_failing_log_is_reported_once_by_the_fallback(install):
    ac.sim.fail("log", RuntimeError("first write fails"), times=1)
    vd._ac_log(["x"])
    (line,) = log_lines_settled(1)
    assert "RuntimeError: first write fails" in line


def test_class_prefix(install, parent_sounds):
    app = vd.Extra_Options_App("MyApp")
    player = vd.Sound_Player("PlayerApp")
    senders = [
        (app, "MyApp - Extra_Options_App - op - text"),
        (player, "PlayerApp - Sound_Player - op - text"),
        # The records keep no app name: theirs is that of the running app object.
        (app.settings_obj, "MyApp - Settings - op - text"),
        (vd.Sound_File("f", b"", b"", "p", 1), "MyApp - Sound_File - op - text"),
    ]
    for sender, _ in senders:
        sender._ac_log("op - text")
    lines = log_lines_settled(len(senders))
    assert sorted(lines) == sorted(line for _, line in senders)
    app._ac_console(msg="op - text")
    assert ac.sim.wait_for_console("MyApp - Extra_Options_App - op - text")


def _ended_threads():
    gc.collect()
    return sum(1 for o in gc.get_objects() if isinstance(o, threading.Thread) and not o.is_alive())


def test_ended_writers_are_let_go_without_any_frame(install):
    # A host that stops calling acUpdate (or has shut the app down) still logs:
    # what the frame's hand-over keeps of each writer must go once it has ended.
    before = _ended_threads()
    for i in range(10000):
        vd._ac_log(["app", str(i)])
    log_lines_settled(10000, timeout=60)
    writers_done()
    assert _ended_threads() - before < 50


def test_a_batch_writer_that_never_ran_gives_way_to_a_new_one(install, parent_sounds):
    # In a fresh interpreter: the batch writer is one for the whole module.
    (parent_sounds / "a.wav").write_bytes(wavs.pcm([9000, -9000, 5]))
    out = run_fresh("""
        import threading, ac
        never_ran = []
        class Idle(threading.Thread):
            def start(self):  # a start that does nothing
                never_ran.append(self)
        vd.Thread = Idle
        app = vd.Extra_Options_App('%s')
        app.acMain('1.0')
        app.acUpdate(0.016)
        vd.Thread = threading.Thread
        ac.setValue(app.penalty_system_sounds_level_spinner, 7)
        app._save_new_settings()
        writers = [t for t in threading.enumerate() if hasattr(t, 'wait_written')]
        idle = [t for t in never_ran if hasattr(t, 'wait_written')]
        print(len(idle), [t.wait_written(0.05) for t in idle], len(writers), writers[0].wait_written(5))
        print(' '.join(line.split(' - ')[2] for line in ac.sim.log_lines()))
        """ % APP, install)
    # acMain's writer had nothing to write; the load's lines went to one that
    # never ran, and then, before the save's, to the writer that did.
    written, callers = out.stdout.splitlines()[-2:]
    assert written == "2 [True, False] 1 True", out.stdout
    callers = callers.split()
    assert len(callers) > 2 and callers[-1] == "_save_new_settings" and set(callers[:-1]) == {"acUpdate"}
