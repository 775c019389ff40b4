#!/usr/bin/python3
"""Writes the seed images for fuzz_wav into fuzz/corpus: a few sounds the reader
must accept and a few it must refuse, each a small step from a valid one so the
fuzzer starts next to every branch of the chunk walk."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def chunk(tag, body, declared=None):
    size = len(body) if declared is None else declared
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", size) + body + pad


def fmt_body(channels, rate, bits, tag=1, extra=b""):
    width = (bits + 7) // 8
    return struct.pack("<HHIIHH", tag, channels, rate, (channels * rate * width) & 0xFFFFFFFF,
                       (channels * width) & 0xFFFF, bits) + extra


def fmt(channels, rate, bits, tag=1, extra=b""):
    return chunk(b"fmt ", fmt_body(channels, rate, bits, tag, extra))


GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def extensible(channels, rate, bits, subformat, valid_bits, mask):
    ext = struct.pack("<HHIH", 22, valid_bits, mask, subformat) + GUID_TAIL
    return fmt(channels, rate, bits, tag=0xFFFE, extra=ext)


def riff(*chunks, size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if size is None else size) + body


def frames(width, count, rng):
    if width == 1:
        return bytes(rng.randrange(256) for _ in range(count))
    edges = {2: [-32768, 32767, -1, 0, 1], 4: [-2**31, 2**31 - 1, -1, 0, 1]}[width]
    values = edges + [rng.randrange(-2**(8 * width - 1), 2**(8 * width - 1)) for _ in range(count - len(edges))]
    code = {2: "h", 4: "i"}[width]
    return struct.pack("<%d%s" % (len(values), code), *values)


def images():
    rng = random.Random(5)
    s16 = frames(2, 40, rng)
    yield "mono16", riff(fmt(1, 22050, 16), chunk(b"data", s16))
    yield "stereo16", riff(fmt(2, 44100, 16), chunk(b"data", s16))
    yield "mono8", riff(fmt(1, 11025, 8), chunk(b"data", frames(1, 37, rng)))
    yield "stereo32", riff(fmt(2, 48000, 32), chunk(b"data", frames(4, 24, rng)))
    yield "fmt18_list_odd", riff(chunk(b"LIST", b"INFOISFT\x05\0\0\0tool\0"),
                                 chunk(b"fmt ", fmt_body(2, 32000, 16, extra=b"\0\0")),
                                 chunk(b"data", s16[:38]), chunk(b"cue ", b"\0" * 8))
    yield "short_data", riff(fmt(2, 8000, 16), chunk(b"data", s16[:15], declared=0x7FFFFFFF), size=0)
    yield "data_ffffffff", riff(fmt(1, 8000, 32), chunk(b"data", frames(4, 9, rng), declared=0xFFFFFFFF))
    floats = struct.pack("<6f", 1.0, -0.5, float("inf"), float("-inf"), 3e38, 1e-45) + b"\x01\x00\x80\x7f"
    doubles = struct.pack("<4d", 1.0, -0.5, float("inf"), 5e-324) + b"\x01\0\0\0\0\0\xf0\x7f"
    yield "float_tag3", riff(fmt(1, 8000, 32, tag=3, extra=b"\0\0"), chunk(b"fact", b"\x07\0\0\0"),
                             chunk(b"data", floats))
    yield "double_tag3", riff(fmt(1, 8000, 64, tag=3), chunk(b"data", doubles))
    yield "bits24", riff(fmt(1, 8000, 24), chunk(b"data", s16[:18]))
    yield "ext_pcm24", riff(extensible(2, 48000, 24, 1, 20, 3), chunk(b"data", s16[:36]))
    yield "ext_pcm8", riff(extensible(3, 8000, 8, 1, 8, 7), chunk(b"data", frames(1, 30, rng)))
    yield "ext_float", riff(extensible(2, 44100, 32, 3, 32, 3), chunk(b"data", floats))
    yield "ext_foreign_guid", riff(extensible(1, 8000, 16, 1, 16, 4)[:-1] + b"\x72", chunk(b"data", s16[:8]))
    yield "data_before_fmt", riff(chunk(b"data", s16[:8]), fmt(1, 8000, 16))
    yield "chunk_past_end", riff(fmt(1, 8000, 16), chunk(b"junk", b"\0" * 4, declared=0xFFFFFFF0),
                                 chunk(b"data", s16[:8]))
    yield "fmt_short", riff(chunk(b"fmt ", fmt_body(1, 8000, 16)[:14]), chunk(b"data", s16[:8]))
    yield "truncated_header", riff(fmt(1, 8000, 16))[:30]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        if name.endswith(".wav"):
            os.remove(os.path.join(OUT, name))
    for name, data in images():
        with open(os.path.join(OUT, name + ".wav"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
