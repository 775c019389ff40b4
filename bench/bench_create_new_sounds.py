"""Measures _create_new_sounds side by side with the interpreter's own pipeline
(wave + audioop.mul, or numpy where audioop is gone) and with a plain copy of
the same bytes, on 16-bit stereo images of 100 KB and 10 MB. Prints ratios;
nothing here passes or fails.

Usage: bench_create_new_sounds.py [BUILD_DIR]   (default: build)
"""
import io
import math
import os
import platform
import struct
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
APP = os.path.join(BUILD, "apps", "python", "VerdictaExtraOptions")
sys.path[:0] = [os.path.join(ROOT, "host", "python"), APP]

try:
    import audioop
except ImportError:
    audioop = None
try:
    import numpy
except ImportError:
    numpy = None

LEVEL = 7


def image(size_bytes):
    frames = size_bytes // 4
    left = [int(12000 * math.sin(i * 0.031)) for i in range(4096)]
    one = b"".join(struct.pack("<hh", left[i], -left[(i * 7) % 4096]) for i in range(4096))
    data = (one * (frames // 4096 + 1))[: frames * 4]
    out = io.BytesIO()
    w = wave.open(out, "wb")
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(data)
    w.close()
    return out.getvalue()


def interpreter_pipeline(data, level):
    reader = wave.open(io.BytesIO(data), "rb")
    params = reader.getparams()
    frames = reader.readframes(params[3])
    reader.close()
    out = io.BytesIO()
    writer = wave.open(out, "wb")
    writer.setparams(params)
    factor = level / 10
    if audioop is not None:
        scaled = audioop.mul(frames, params[1], factor)
    else:
        samples = numpy.frombuffer(frames, dtype="<i2").astype(numpy.float64) * factor
        scaled = numpy.trunc(numpy.clip(samples, -32767, 32767)).astype("<i2").tobytes()
    writer.writeframesraw(scaled)
    writer.close()
    return out.getvalue()


def best_of(fn, arg, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    if audioop is None and numpy is None:
        print("this interpreter has neither audioop nor numpy: no pipeline to compare with")
        return 1
    work = tempfile.mkdtemp()
    os.chdir(work)
    os.makedirs("apps/python/Bench")
    import importlib
    build = "lib64" if platform.architecture()[0] == "64bit" else "lib"
    m = importlib.import_module("modules.%s.vd_extra_option_app" % build)
    app = m.Extra_Options_App("Bench")
    ours = lambda d: app._create_new_sounds(d, LEVEL)  # noqa: E731
    theirs = lambda d: interpreter_pipeline(d, LEVEL)  # noqa: E731
    print("Python %s, pipeline: %s" % (platform.python_version(), "wave + audioop.mul" if audioop else "wave + numpy"))
    for label, size, repeats in (("100 KB", 100 * 1024, 200), ("10 MB", 10 * 1024 * 1024, 15)):
        data = image(size)
        assert ours(data) is not data
        t_ours = t_theirs = t_copy = float("inf")
        for _ in range(3):  # interleaved, so that the machine's drift hits all three alike
            t_ours = min(t_ours, best_of(ours, data, repeats))
            t_theirs = min(t_theirs, best_of(theirs, data, max(3, repeats // 10)))
            t_copy = min(t_copy, best_of(bytearray, data, repeats))
        print("%-7s ours %8.3f ms  pipeline %9.3f ms  copy %8.3f ms  | speed-up vs pipeline %7.1fx  "
              "throughput vs copy %.2f"
              % (label, t_ours * 1e3, t_theirs * 1e3, t_copy * 1e3, t_theirs / t_ours, t_copy / t_ours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
