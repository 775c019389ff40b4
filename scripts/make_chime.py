"""Writes the app's own test sound: a short two-note chime, 16-bit mono PCM.

Usage: make_chime.py OUT.wav
"""
import math
import struct
import sys

RATE = 22050


def chime():
    samples = []
    # A major third up, each note a struck bell: a quick attack, a long decay and
    # a quiet octave partial for shimmer.
    for start, freq in ((0.0, 880.0), (0.18, 1108.73)):
        begin = int(start * RATE)
        length = int(0.9 * RATE)
        if len(samples) < begin + length:
            samples.extend([0.0] * (begin + length - len(samples)))
        for i in range(length):
            t = i / RATE
            envelope = min(1.0, t / 0.005) * math.exp(-4.5 * t)
            tone = math.sin(2 * math.pi * freq * t) + 0.25 * math.sin(2 * math.pi * 2 * freq * t)
            samples[begin + i] += 0.35 * envelope * tone
    return samples


def wav_bytes(samples):
    frames = b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
    return header + b"data" + struct.pack("<I", len(frames)) + frames


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(wav_bytes(chime()))
