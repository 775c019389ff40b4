"""The sample install of the main job: a host folder holding the staged app and
a generated sound set for the parent app, and the peak levels of that set.

  sample_install.py layout STAGED_APP_DIR HOST_DIR   lay out HOST_DIR afresh
  sample_install.py peaks HOST_DIR LABEL STATE_FILE  record each parent sound's peak
  sample_install.py table STATE_FILE                 print the recorded peaks
"""
import json
import math
import os
import shutil
import struct
import sys
import wave

PARENT_SOUNDS = "apps/python/Verdicta/sounds"

# name: (channels, bytes per sample, rate, seconds, notes in Hz)
SOUND_SET = {
    "penalty_warning.wav": (1, 2, 22050, 0.6, (660, 880)),
    "drive_through.wav": (2, 2, 44100, 0.8, (440, 554, 659)),
    "stop_and_go.wav": (2, 2, 22050, 0.7, (523, 392)),
    "cutting.wav": (1, 2, 16000, 0.5, (988,)),
    "beep_8bit.wav": (1, 1, 11025, 0.4, (1200,)),
}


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


def peak(path):
    """Peak level of a WAV file as a percentage of full scale."""
    r = wave.open(path, "rb")
    width, data = r.getsampwidth(), r.readframes(r.getnframes())
    r.close()
    if width == 1:
        values = [abs(b - 128) / 127.0 for b in data]
    else:
        values = [abs(v) / 32767.0 for v in struct.unpack("<%dh" % (len(data) // 2), data)]
    return round(100 * max(values or [0]), 1)


def record_peaks(host_dir, label, state_file):
    state = []
    if os.path.exists(state_file):
        with open(state_file) as f:
            state = json.load(f)
    sounds = os.path.join(host_dir, PARENT_SOUNDS)
    state.append([label, dict((n, peak(os.path.join(sounds, n))) for n in sorted(os.listdir(sounds))
                              if n.endswith(".wav"))])
    with open(state_file, "w") as f:
        json.dump(state, f)


def table(state_file):
    with open(state_file) as f:
        state = json.load(f)
    labels = [label for label, _ in state]
    names = sorted(state[0][1])
    width = max(len(n) for n in names) + 2
    print("Peak level of each parent sound, % of full scale")
    print("".ljust(width) + "".join(label.rjust(16) for label in labels))
    for name in names:
        print(name.ljust(width) + "".join(("%.1f" % peaks.get(name, float("nan"))).rjust(16) for _, peaks in state))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "layout":
        layout(sys.argv[2], sys.argv[3])
    elif command == "peaks":
        record_peaks(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)
