"""Times every acUpdate of a session in the stand-in host, the app beside the
same app written in plain Python (pure_python_app.py, here), in a host that
gives the interpreter lock up between frames and in one that holds it
(--hold-lock), each serving ac.getCarState natively as a host whose ac module
is native does (a frame's one host call; the stand-in's own is Python code,
which a native frame calls at more cost than bytecode does). The session:
900 frames of 16 ms, the window shown at frame 50,
"Test sounds" at frames 100 and 500, the spinner to 4 at 300, "Close" at 700.
The host records each frame with --frame-times; the four sessions of a round
run at once, so that the machine's state falls on all of them alike.

Per session: p50, p99 and max of acUpdate, and the frames over 1 ms and over
4 ms, over frames 2 to 900 (frame 1 loads the sound set and is shown apart);
and how many frames after each command its log lines and its play had all
arrived. Prints min and median over the rounds, the targets and met / not met:
  - acUpdate p99 at most the pure-Python app's p99 in the same host;
  - max under 1 ms;
  - where the host holds the lock, what a command sets going (log lines, a
    play) arrives within 2 frames.

Usage: bench_frame_times.py [BUILD_DIR] [--rounds N]   (default: build, 3)
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = os.path.abspath(ARGS[0] if ARGS and not ARGS[0].isdigit() else os.path.join(ROOT, "build"))
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
HOST = os.path.join(BUILD, "host", "standin_host")
APP_NAME = "VerdictaExtraOptions"
PURE_NAME = "VerdictaExtraOptionsPy"
STAGE = os.path.join(BUILD, "apps", "python", APP_NAME)

SESSION = """frames 50
show
frames 50
click Test sounds
frames 200
spinner 4
frames 200
click Test sounds
frames 200
click Close
frames 200
shutdown
"""
FPS = "62.5"                           # 16 ms frames
# Both serve ac.getCarState natively, as a host whose ac module is native does.
MODES = (("releasing", ["--native-car-state"]), ("holding", ["--hold-lock"]))
KINDS = (("app", APP_NAME), ("pure Python", PURE_NAME))
ARRIVAL_TARGET = 2                     # frames, where the host holds the lock
MAX_TARGET_US = 1000.0


def sound(seconds, channels, rate=22050):
    """A 16-bit sine-free test image: a ramp, enough for a scaler to work on."""
    frames = int(seconds * rate)
    samples = struct.pack("<%dh" % (frames * channels), *((i * 37) % 20000 - 10000 for i in range(frames * channels)))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt +
            b"data" + struct.pack("<I", len(samples)) + samples)


PARENT_SOUNDS = {"penalty_warning.wav": sound(1.0, 1), "penalty_given.wav": sound(0.8, 2),
                 "drive_through.wav": sound(0.5, 1)}


def lay_out(folder, name):
    app = os.path.join(folder, "apps", "python", name)
    if name == APP_NAME:
        shutil.copytree(STAGE, app)
    else:
        os.makedirs(os.path.join(app, "sounds"))
        shutil.copy(os.path.join(STAGE, "sounds", "level_test_orig.wav"), os.path.join(app, "sounds"))
        shutil.copy(os.path.join(ROOT, "bench", "pure_python_app.py"), os.path.join(app, name + ".py"))
    parent = os.path.join(folder, "apps", "python", "Verdicta", "sounds")
    os.makedirs(parent)
    for file_name, image in PARENT_SOUNDS.items():
        with open(os.path.join(parent, file_name), "wb") as f:
            f.write(image)
    with open(os.path.join(folder, "session.txt"), "w") as f:
        f.write(SESSION)


def run_session(args):
    name, mode_args = args
    folder = tempfile.mkdtemp(prefix="vd_frames_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        lay_out(folder, name)
        out = subprocess.run([HOST, "--app", name, "--script", "session.txt", "--fps", FPS, "--log", "host_log.txt",
                              "--frame-times", "frames.txt"] + mode_args, cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
        if out.returncode != 0:
            raise SystemExit("the host failed (%s %s):\n%s" % (name, mode_args, out.stdout[-4000:]))
        with open(os.path.join(folder, "frames.txt")) as f:
            return parse(f.read())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def parse(text):
    """frames: [(ns, log lines, plays)] in order; commands: [(text, frames run before it)]."""
    frames, commands = [], []
    for line in text.splitlines():
        if line.startswith("> "):
            commands.append((line[2:], len(frames)))
        elif line:
            number, ns, log, plays = (int(v) for v in line.split())
            assert number == len(frames) + 1, line
            frames.append((ns, log, plays))
    return frames, commands


def percentile(sorted_values, p):
    """Nearest rank."""
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def arrivals(frames, commands):
    """Per command that sets threads going (a click, the spinner): the frames
    after it until the host log and the plays held what they hold at the next
    command (0 where neither changed)."""
    found = {}
    for command, at in commands:
        if not command.startswith(("click", "spinner")) or at == 0:
            continue
        end = min([later for _, later in commands if later > at] + [len(frames)])
        worst = 0
        for field in (1, 2):
            before, final = frames[at - 1][field], frames[end - 1][field]
            if final != before:
                worst = max(worst, next(k for k in range(1, end - at + 1) if frames[at - 1 + k][field] == final))
        found["%s (after frame %d)" % (command, at)] = worst
    return found


def summary(frames, commands):
    times = sorted(ns / 1000.0 for ns, _, _ in frames[1:])
    return {"p50": percentile(times, 50), "p99": percentile(times, 99), "max": times[-1],
            "over 1 ms": sum(t > 1000 for t in times), "over 4 ms": sum(t > 4000 for t in times),
            "load frame": frames[0][0] / 1000.0, "arrival": arrivals(frames, commands)}


def main():
    if not os.access(HOST, os.X_OK):
        raise SystemExit("no stand-in host at %s: build first" % HOST)
    runs = [(name, mode_args) for _, mode_args in MODES for _, name in KINDS]
    results = {run: [] for run in map(lambda r: (r[0], tuple(r[1])), runs)}
    with ThreadPoolExecutor(len(runs)) as pool:
        for _ in range(ROUNDS):
            for (name, mode_args), (frames, commands) in zip(runs, pool.map(run_session, runs)):
                results[(name, tuple(mode_args))].append(summary(frames, commands))

    print("build: %s; %d rounds of 900 frames at 16 ms, the four sessions of a round at once" % (BUILD, ROUNDS))
    print("acUpdate over frames 2-900, us (min / median over the rounds)")
    print("%-10s %-12s %17s %17s %19s %9s %9s %19s" % ("host", "", "p50", "p99", "max", ">1 ms", ">4 ms",
                                                       "frame 1 (the load)"))

    def both(values, fmt="%.1f"):
        return ("%s / %s" % (fmt, fmt)) % (min(values), statistics.median(values))

    medians = {}
    for mode, mode_args in MODES:
        for kind, name in KINDS:
            rs = results[(name, tuple(mode_args))]
            row = {k: [r[k] for r in rs] for k in ("p50", "p99", "max", "over 1 ms", "over 4 ms", "load frame")}
            medians[(mode, kind)] = {k: statistics.median(v) for k, v in row.items()}
            print("%-10s %-12s %17s %17s %19s %9s %9s %19s" % (
                mode, kind, both(row["p50"]), both(row["p99"]), both(row["max"]), both(row["over 1 ms"], "%d"),
                both(row["over 4 ms"], "%d"), both(row["load frame"], "%.0f")))
    print("frames until a command's log lines and play had arrived (worst over the rounds)")
    for mode, mode_args in MODES:
        for kind, name in KINDS:
            rs = results[(name, tuple(mode_args))]
            worst = {event: max(r["arrival"][event] for r in rs) for event in rs[0]["arrival"]}
            print("%-10s %-12s %s" % (mode, kind, ", ".join("%s: %d" % item for item in worst.items())))

    print("targets (on the medians over the rounds; arrival on the worst round)")
    for mode, mode_args in MODES:
        app, pure = medians[(mode, "app")], medians[(mode, "pure Python")]
        verdict = lambda ok: "met" if ok else "NOT MET"
        print("  %-10s acUpdate p99 <= pure Python's p99: %.1f <= %.1f us: %s" % (
            mode, app["p99"], pure["p99"], verdict(app["p99"] <= pure["p99"])))
        print("  %-10s acUpdate max < %.0f us: %.1f us: %s" % (mode, MAX_TARGET_US, app["max"],
                                                             verdict(app["max"] < MAX_TARGET_US)))
        if mode_args:
            rs = results[(APP_NAME, tuple(mode_args))]
            worst = max(max(r["arrival"].values()) for r in rs)
            print("  %-10s log lines and plays within %d frames: at most %d frames: %s" % (
                mode, ARRIVAL_TARGET, worst, verdict(worst <= ARRIVAL_TARGET)))


if __name__ == "__main__":
    main()
