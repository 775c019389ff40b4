"""Small WAV images for the tests, built by hand so that every byte is known."""
import struct


def chunk(tag, payload, declared=None):
    size = len(payload) if declared is None else declared
    pad = b"\x00" if len(payload) % 2 else b""
    return tag + struct.pack("<I", size) + payload + pad


def fmt(channels=1, rate=8000, bits=16, tag=1, extra=b""):
    width = (bits + 7) // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * channels * width,
                                      channels * width, bits) + extra)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm(samples, channels=1, width=2, rate=8000):
    """A canonical image of the given sample values (8-bit ones unsigned)."""
    code = {1: "B", 2: "h", 4: "i"}[width]
    frames = struct.pack("<%d%s" % (len(samples), code), *samples)
    return riff(fmt(channels, rate, width * 8), chunk(b"data", frames))


def samples(image, width=2):
    """The sample values of a canonical image made by the app."""
    assert image[:4] == b"RIFF" and image[36:40] == b"data"
    (length,) = struct.unpack("<I", image[40:44])
    code = {1: "B", 2: "h", 4: "i"}[width]
    return list(struct.unpack("<%d%s" % (length // width, code), image[44:44 + length]))
