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


# The GUID of an extensible subformat: its plain format tag, then these bytes.
SUBFORMAT_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def extensible(channels=1, rate=8000, bits=16, subformat=1, valid_bits=None, mask=0x4):
    """A WAVE_FORMAT_EXTENSIBLE fmt chunk; `bits` is the container's width."""
    width = bits // 8
    body = struct.pack("<HHIIHH", 0xFFFE, channels, rate, rate * channels * width, channels * width, bits)
    body += struct.pack("<HHIH", 22, bits if valid_bits is None else valid_bits, mask, subformat) + SUBFORMAT_TAIL
    return chunk(b"fmt ", body)


def pack(values, width, encoding="pcm"):
    """Sample values as WAV frames: PCM of 1 to 4 bytes (8-bit unsigned), or
    float of 4 or 8."""
    if encoding == "float":
        return struct.pack("<%d%s" % (len(values), "f" if width == 4 else "d"), *values)
    if width == 3:
        return b"".join(struct.pack("<i", v)[:3] for v in values)
    return struct.pack("<%d%s" % (len(values), {1: "B", 2: "h", 4: "i"}[width]), *values)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm(samples, channels=1, width=2, rate=8000):
    """A canonical image of the given sample values (8-bit ones unsigned)."""
    return riff(fmt(channels, rate, width * 8), chunk(b"data", pack(samples, width)))


def samples(image, width=2):
    """The sample values of a canonical image made by the app."""
    assert image[:4] == b"RIFF" and image[36:40] == b"data"
    (length,) = struct.unpack("<I", image[40:44])
    if width == 3:
        return [struct.unpack("<i", image[i:i + 3] + (b"\xff" if image[i + 2] & 0x80 else b"\0"))[0]
                for i in range(44, 44 + length - length % 3, 3)]
    code = {1: "B", 2: "h", 4: "i"}[width]
    return list(struct.unpack("<%d%s" % (length // width, code), image[44:44 + length]))
