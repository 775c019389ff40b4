"""The sample install of the main job: a host folder holding the staged app and
a generated sound set for the parent app, the peak levels of that set, and a
report that shows the app's window and what it did to one parent sound.

  sample_install.py layout STAGED_APP_DIR HOST_DIR   lay out HOST_DIR afresh
  sample_install.py peaks HOST_DIR LABEL STATE_FILE  record each parent sound's peak,
                                                     and the waveform of WAVEFORM_SOUND
  sample_install.py table STATE_FILE                 print the recorded peaks
  sample_install.py report STATE_FILE TERMINAL SVG   write SVG: the window of the last
                                                     drawing in TERMINAL (the stand-in
                                                     host's output), and one sound's
                                                     waveform before and after each run,
                                                     side by side
"""
import json
import math
import os
import re
import shutil
import struct
import sys
import wave
import xml.etree.ElementTree as ET

PARENT_SOUNDS = "apps/python/Verdicta/sounds"

# name: (channels, bytes per sample, rate, seconds, notes in Hz)
SOUND_SET = {
    "penalty_warning.wav": (1, 2, 22050, 0.6, (660, 880)),
    "drive_through.wav": (2, 2, 44100, 0.8, (440, 554, 659)),
    "stop_and_go.wav": (2, 2, 22050, 0.7, (523, 392)),
    "cutting.wav": (1, 2, 16000, 0.5, (988,)),
    "beep_8bit.wav": (1, 1, 11025, 0.4, (1200,)),
}
WAVEFORM_SOUND = "penalty_warning.wav"
WAVEFORM_BUCKETS = 400


def tone(channels, width, rate, seconds, notes):
    frames = []
    count = int(rate * seconds)
    for i in range(count):
        t = i / rate
        note = notes[min(len(notes) - 1, int(t / seconds * len(notes)))]
        envelope = min(1.0, t / 0.01) * min(1.0, (seconds - t) / 0.05)
        value = 0.8 * envelope * math.sin(2 * math.pi * note * t)
        for channel in range(channels):
            v = value if channel == 0 else value * 0.9
            if width == 1:
                frames.append(struct.pack("<B", int(128 + v * 127)))
            else:
                frames.append(struct.pack("<h", int(v * 32767)))
    return b"".join(frames)


def layout(staged_app, host_dir):
    if os.path.exists(host_dir):
        shutil.rmtree(host_dir)
    app_dir = os.path.join(host_dir, "apps", "python", os.path.basename(staged_app.rstrip("/")))
    shutil.copytree(staged_app, app_dir, ignore=shutil.ignore_patterns("settings", "originals", "__pycache__"))
    sounds = os.path.join(host_dir, PARENT_SOUNDS)
    os.makedirs(sounds)
    for name, (channels, width, rate, seconds, notes) in sorted(SOUND_SET.items()):
        w = wave.open(os.path.join(sounds, name), "wb")
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(tone(channels, width, rate, seconds, notes))
        w.close()
    with open(os.path.join(sounds, "readme.txt"), "w") as f:
        f.write("Not a sound: the app leaves this file alone.\n")


def samples(path):
    """The samples of a WAV file, all channels, as fractions of full scale; the
    channel count and the duration."""
    r = wave.open(path, "rb")
    width, channels, rate = r.getsampwidth(), r.getnchannels(), r.getframerate()
    data = r.readframes(r.getnframes())
    r.close()
    if width == 1:
        values = [(b - 128) / 127.0 for b in bytearray(data)]
    else:
        values = [v / 32767.0 for v in struct.unpack("<%dh" % (len(data) // 2), data)]
    return values, channels, len(values) // channels / float(rate)


def peak(path):
    """Peak level of a WAV file as a percentage of full scale."""
    values, _, _ = samples(path)
    return round(100 * max([abs(v) for v in values] or [0]), 1)


def waveform(path, buckets=WAVEFORM_BUCKETS):
    """The lowest and highest sample of the first (for stereo, the left) channel
    in each of `buckets` equal stretches of time."""
    values, channels, seconds = samples(path)
    values = values[::channels]
    size = max(1, -(-len(values) // buckets))
    stretches = [values[i:i + size] for i in range(0, len(values), size)]
    return {"name": os.path.basename(path), "channels": channels, "seconds": seconds,
            "low": [min(s) for s in stretches], "high": [max(s) for s in stretches]}


def record_peaks(host_dir, label, state_file):
    state = []
    if os.path.exists(state_file):
        with open(state_file) as f:
            state = json.load(f)
    sounds = os.path.join(host_dir, PARENT_SOUNDS)
    state.append([label, dict((n, peak(os.path.join(sounds, n))) for n in sorted(os.listdir(sounds))
                              if n.endswith(".wav")),
                  waveform(os.path.join(sounds, WAVEFORM_SOUND))])
    with open(state_file, "w") as f:
        json.dump(state, f)


def table(state_file):
    with open(state_file) as f:
        state = json.load(f)
    labels = [entry[0] for entry in state]
    names = sorted(state[0][1])
    width = max(len(n) for n in names) + 2
    print("Peak level of each parent sound, % of full scale")
    print("".ljust(width) + "".join(label.rjust(16) for label in labels))
    for name in names:
        print(name.ljust(width) + "".join(("%.1f" % entry[1].get(name, float("nan"))).rjust(16) for entry in state))


def last_drawing(terminal_file):
    """The last drawing the stand-in host's look command printed."""
    drawing, current = [], None
    with open(terminal_file) as f:
        for line in f.read().splitlines():
            if line.startswith("--- look:"):
                current = []
            if current is not None:
                current.append(line)
                if line == "--- end of look ---":
                    drawing, current = current, None
    if not drawing:
        sys.exit("%s holds no drawing of the windows (a look command's output)" % terminal_file)
    return drawing


# Report layout, in SVG user units (pixels).
WIDTH = 960
MARGIN = 40
LINE = 15
PANEL_HEIGHT = 200
GAP = 40  # between the two plots of a run
TEXT = {"font-family": "DejaVu Sans, sans-serif", "font-size": "14", "fill": "#222"}


def _add(parent, tag, text=None, **attributes):
    element = ET.SubElement(parent, tag, dict((k.replace("_", "-"), str(v)) for k, v in attributes.items()))
    element.text = text
    return element


def _envelope(wave_data, left, width, middle, half):
    """Points of the polygon between the highs and the lows, to the panel's scale."""
    count = len(wave_data["high"])
    xs = [left + width * (i + 0.5) / count for i in range(count)]
    top = ["%.1f,%.2f" % (x, middle - half * v) for x, v in zip(xs, wave_data["high"])]
    bottom = ["%.1f,%.2f" % (x, middle - half * v) for x, v in zip(xs, wave_data["low"])]
    return " ".join(top + bottom[::-1])


def _plot(svg, left, width, top, caption, wave_data, ident, fill):
    """One waveform in its own frame: full scale at the frame's edges, so that
    every plot of the report is to one scale."""
    middle, half = top + 20 + PANEL_HEIGHT / 2.0, PANEL_HEIGHT / 2.0
    small = dict(TEXT, font_size="11")
    _add(svg, "text", caption, x=left, y=top + 12, **TEXT)
    _add(svg, "rect", x=left, y=middle - half, width=width, height=2 * half, fill="#fafafa", stroke="#999")
    for level in (1, 0.5, 0, -0.5, -1):
        line_y = middle - half * level
        _add(svg, "line", x1=left, x2=left + width, y1=line_y, y2=line_y, stroke="#ddd" if level else "#bbb")
        _add(svg, "text", "%+d%%" % (100 * level) if level else "0", x=left - 6, y=line_y + 4, text_anchor="end",
             **small)
    _add(svg, "polygon", id=ident, points=_envelope(wave_data, left, width, middle, half), fill=fill)
    _add(svg, "text", "0 s", x=left, y=middle + half + 16, **small)
    _add(svg, "text", "%.2f s" % wave_data["seconds"], x=left + width, y=middle + half + 16, text_anchor="end",
         **small)


def _panel(svg, y, title, before, after, ident):
    """A run's two waveforms side by side, before on the left and after on the right."""
    _add(svg, "text", title, x=MARGIN, y=y + 18, font_weight="bold", **TEXT)
    axis = 45  # room for the level marks left of each plot
    width = (WIDTH - 2 * MARGIN - GAP - 2 * axis) / 2.0
    top = y + 30
    for i, (when, wave_data, fill) in enumerate((("before", before, "#8c8c8c"), ("after", after, "#1f5fa8"))):
        left = MARGIN + axis + i * (width + GAP + axis)
        caption = "%s: peak %.1f%%" % (when.capitalize(), 100 * max(max(wave_data["high"]), -min(wave_data["low"])))
        _plot(svg, left, width, top, caption, wave_data, "%s-%s" % (ident, when), fill)
    return top + 20 + PANEL_HEIGHT + 40


def window_caption(drawing):
    """The drawing's caption, with the level its spinner shows."""
    levels = [m.group(1) for m in (re.search(r"'Sounds level': .*; value (-?\d+)(\.0)? in", line) for line in drawing)
              if m]
    return "The window \"Verdicta - Extra Options\"" + (", Sounds level at %s" % levels[0] if levels else "")


def channel_words(wave_data):
    """What the plot shows of the sound, in words: its one channel, or the left one."""
    if wave_data["channels"] == 1:
        return "mono"
    if wave_data["channels"] == 2:
        return "stereo, left channel shown"
    return "%d channels, the first shown" % wave_data["channels"]


def report(state_file, terminal_file, svg_file):
    with open(state_file) as f:
        state = json.load(f)
    drawing = last_drawing(terminal_file)
    caption = window_caption(drawing)
    # The window itself, without the host's lines about it.
    drawing = [line for line in drawing if line[:1] in "+|"]
    runs = len(state) - 1
    height = 90 + LINE * len(drawing) + 60 + runs * (PANEL_HEIGHT + 90) + 20
    svg = ET.Element("svg", {"xmlns": "http://www.w3.org/2000/svg", "width": str(WIDTH), "height": str(height),
                             "viewBox": "0 0 %d %d" % (WIDTH, height)})
    _add(svg, "rect", x=0, y=0, width=WIDTH, height=height, fill="white")
    _add(svg, "text", "Verdicta - Extra Options: what it did to a Verdicta sound", x=MARGIN, y=34,
         **dict(TEXT, font_size="20", font_weight="bold"))
    _add(svg, "text", caption, x=MARGIN, y=68, font_weight="bold", **TEXT)
    block = _add(svg, "text", x=MARGIN, y=90, font_family="DejaVu Sans Mono, monospace", font_size="12",
                 fill="#111", **{"{http://www.w3.org/XML/1998/namespace}space": "preserve"})
    for i, line in enumerate(drawing):
        _add(block, "tspan", line, x=MARGIN, y=90 + LINE * (i + 1))
    y = 90 + LINE * len(drawing) + 40
    first = state[0][2]
    _add(svg, "text", "%s (%s), before and after each time the simulator ran; 100%% is the loudest a sound can be"
         % (first["name"], channel_words(first)), x=MARGIN, y=y, font_weight="bold", **TEXT)
    y += 10
    for run in range(1, runs + 1):
        before, after = state[run - 1][2], state[run][2]
        title = "The simulator's %s run: before it, and after it" % ORDINALS.get(run, "%dth" % run)
        y = _panel(svg, y, title, before, after, "run%d" % run)
    ET.ElementTree(svg).write(svg_file, encoding="utf-8", xml_declaration=True)
    print(svg_file)


ORDINALS = {1: "first", 2: "second", 3: "third"}


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "layout":
        layout(sys.argv[2], sys.argv[3])
    elif command == "peaks":
        record_peaks(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "table":
        table(sys.argv[2])
    elif command == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
