"""Measures _create_new_sounds side by side with the interpreter's own pipeline
(wave + audioop.mul, or numpy where audioop is gone) and with a plain copy of
the same bytes, on 16-bit stereo images of 100 KB and 10 MB, then on 10 MB of
every format the app scales (PCM of 1 to 4 bytes, IEEE float, extensible).
Each is timed call by call, the same number of calls for all three, in
interleaved rounds; min and median are printed, and each ratio beside its
target (on the medians) with met or not met. Then it runs itself again under
`taskset -c 0`, for the figures of a process allowed onto one CPU.

Usage: bench_create_new_sounds.py [BUILD_DIR]   (default: build)
"""
import atexit
import io
import math
import os
import platform
import shutil
import statistics
import struct
import subprocess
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


GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"

# name, format tag, bytes per sample, subformat of an extensible image
FORMATS = [("PCM 8-bit", 1, 1, None), ("PCM 16-bit", 1, 2, None), ("PCM 24-bit", 1, 3, None),
           ("PCM 32-bit", 1, 4, None), ("float 32-bit", 3, 4, None), ("float 64-bit", 3, 8, None),
           ("extensible PCM 24", 0xFFFE, 3, 1), ("extensible float", 0xFFFE, 4, 3)]


def image_of_format(tag, width, subformat, size_bytes):
    """A stereo image of about size_bytes of a sine, in the given format."""
    frames = size_bytes // (2 * width)
    wave_ = [math.sin(i * 0.031) * 0.4 for i in range(4096)]
    if tag == 3 or subformat == 3:
        one = struct.pack("<%d%s" % (4096, "f" if width == 4 else "d"), *wave_)
    elif width == 1:
        one = bytes(int(128 + 127 * v) for v in wave_)
    else:
        top = 2 ** (8 * width - 1) - 1
        one = b"".join(int(top * v).to_bytes(width, "little", signed=True) for v in wave_)
    data = (one * (2 * frames * width // len(one) + 1))[: 2 * frames * width]
    fmt = struct.pack("<HHIIHH", tag, 2, 44100, 44100 * 2 * width, 2 * width, 8 * width)
    if tag == 0xFFFE:
        fmt += struct.pack("<HHIH", 22, 8 * width, 3, subformat) + GUID_TAIL
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def interpreter_pipeline(data, level):
    reader = wave.open(io.BytesIO(data), "rb")
    params = reader.getparams()
    frames = reader.readframes(params[3])
    reader.close()
    out = io.BytesIO()
    writer = wave.open(out, "wb")
    writer.setparams(params)
    factor = level / 10
    if audioop is not None and params[1] == 1:
        # 8-bit samples are unsigned: centred on zero for the scaling, and back.
        scaled = audioop.bias(audioop.mul(audioop.bias(frames, 1, -128), 1, factor), 1, 128)
    elif audioop is not None:
        scaled = audioop.mul(frames, params[1], factor)
    else:
        samples = numpy.frombuffer(frames, dtype="<i2").astype(numpy.float64) * factor
        scaled = numpy.trunc(numpy.clip(samples, -32767, 32767)).astype("<i2").tobytes()
    writer.writeframesraw(scaled)
    writer.close()
    return out.getvalue()


# Targets, on the medians: speed-up over the pipeline at 100 KB and at 10 MB,
# throughput against the plain copy at 10 MB, and 8-bit against 16-bit.
TARGET_SPEED_UP = {"100 KB": 20.0, "10 MB": 10.0}
TARGET_VS_COPY = 0.5
TARGET_8_VS_16 = 0.5
ROUNDS = 3


def timings(contenders, arg, calls):
    """name -> the time of each call, the contenders taking turns for ROUNDS
    rounds of `calls` calls each, so that the machine's drift hits all alike."""
    times = {name: [] for name in contenders}
    for _ in range(ROUNDS):
        for name, fn in contenders.items():
            for _ in range(calls):
                start = time.perf_counter()
                fn(arg)
                times[name].append(time.perf_counter() - start)
    return times


def low_median(values):
    return min(values), statistics.median(values)


def verdict(value, target):
    return "target >= %.1f: %s" % (target, "met" if value >= target else "NOT met")


def main():
    if audioop is None and numpy is None:
        print("this interpreter has neither audioop nor numpy: no pipeline to compare with")
        return 1
    work = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, work, True)
    os.chdir(work)
    os.makedirs("apps/python/Bench")
    import importlib
    build = "lib64" if platform.architecture()[0] == "64bit" else "lib"
    m = importlib.import_module("modules.%s.vd_extra_option_app" % build)
    app = m.Extra_Options_App("Bench")
    ours = lambda d: app._create_new_sounds(d, LEVEL)  # noqa: E731
    theirs = lambda d: interpreter_pipeline(d, LEVEL)  # noqa: E731
    print("Python %s, pipeline: %s; each figure min / median of every call, over %d interleaved rounds"
          % (platform.python_version(), "wave + audioop.mul" if audioop else "wave + numpy", ROUNDS))
    for label, size, calls in (("100 KB", 100 * 1024, 100), ("10 MB", 10 * 1024 * 1024, 8)):
        data = image(size)
        assert ours(data) is not data
        times = timings({"ours": ours, "pipeline": theirs, "copy": bytearray}, data, calls)
        (o_low, o_med), (t_low, t_med), (c_low, c_med) = (low_median(times[k]) for k in ("ours", "pipeline", "copy"))
        line = ("%-7s ours %.3f / %.3f ms  pipeline %.3f / %.3f ms  copy %.3f / %.3f ms\n"
                "        speed-up vs pipeline %.1fx / %.1fx   %s"
                % (label, o_low * 1e3, o_med * 1e3, t_low * 1e3, t_med * 1e3, c_low * 1e3, c_med * 1e3,
                   t_low / o_low, t_med / o_med, verdict(t_med / o_med, TARGET_SPEED_UP[label])))
        if label == "10 MB":
            line += "\n        throughput vs copy %.2f / %.2f   %s" % (
                c_low / o_low, c_med / o_med, verdict(c_med / o_med, TARGET_VS_COPY))
        print(line)
    print("10 MB of each format, stereo (the pipeline only where wave and audioop read it), min / median:")
    gb_s = {}
    for name, tag, width, subformat in FORMATS:
        data = image_of_format(tag, width, subformat, 10 * 1024 * 1024)
        assert ours(data) is not data, name
        contenders = {"ours": ours, "copy": bytearray}
        if tag == 1 and audioop is not None:
            contenders["pipeline"] = theirs
        times = timings(contenders, data, 8)
        o_low, o_med = low_median(times["ours"])
        c_low, c_med = low_median(times["copy"])
        gb_s[name] = len(data) / o_med / 1e9
        pipeline = ""
        if "pipeline" in times:
            t_low, t_med = low_median(times["pipeline"])
            pipeline = "  speed-up vs pipeline %.1fx / %.1fx" % (t_low / o_low, t_med / o_med)
        print("  %-18s ours %.3f / %.3f ms  %.2f / %.2f GB/s  throughput vs copy %.2f / %.2f%s"
              % (name, o_low * 1e3, o_med * 1e3, len(data) / o_low / 1e9, gb_s[name], c_low / o_low,
                 c_med / o_med, pipeline))
    ratio = gb_s["PCM 8-bit"] / gb_s["PCM 16-bit"]
    print("  8-bit vs 16-bit throughput (medians) %.2f   %s" % (ratio, verdict(ratio, TARGET_8_VS_16)))
    return 0


def one_cpu():
    """This benchmark again, in a process allowed onto one CPU."""
    if os.environ.get("VD_BENCH_ONE_CPU") or not shutil.which("taskset"):
        return 0
    print("\n== one CPU (taskset -c 0)")
    sys.stdout.flush()
    env = dict(os.environ, VD_BENCH_ONE_CPU="1")
    return subprocess.call(["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), BUILD], env=env)


if __name__ == "__main__":
    status = main()
    sys.exit(status or one_cpu())
