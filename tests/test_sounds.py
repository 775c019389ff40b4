"""Sound records, the level scaling of WAV images, and the test sound player."""
import fractions
import math
import os
import random
import struct
import time

import pytest

import wavs
from support import ac, log_lines_settled, player_idle, read_file, scale, tracebacks, vd, wait_until, winsound


@pytest.mark.parametrize("width,level,before,after", [
    (2, 5, [1001, -1001, 32767, -32768, 0, 1, -1], [500, -500, 16383, -16384, 0, 0, 0]),
    (2, 10, [32767, -32768, -32767, 12345], [32767, -32767, -32767, 12345]),
    (2, 0, [32767, -32768, 5], [0, 0, 0]),
    (2, 7, [10, -10, 3], [7, -7, 2]),  # 10 x 0.7 rounds up to 7.0 in double
    (4, 5, [2 ** 31 - 1, -2 ** 31, 3], [2 ** 30 - 1, -2 ** 30, 1]),
    (4, 10, [-2 ** 31, 2 ** 31 - 1], [-2 ** 31 + 1, 2 ** 31 - 1]),
    (1, 10, [0, 1, 128, 255], [1, 1, 128, 255]),  # 8-bit samples are unsigned around 128
    (1, 5, [0, 100, 128, 200, 255], [64, 114, 128, 164, 191]),
    (1, 0, [0, 255, 7], [128, 128, 128]),
    (3, 5, [2 ** 23 - 1, -2 ** 23, 1001, -1001], [2 ** 22 - 1, -2 ** 22, 500, -500]),
    (3, 10, [-2 ** 23, 2 ** 23 - 1, -7], [-2 ** 23 + 1, 2 ** 23 - 1, -7]),
    (3, 7, [10, -10, 3], [7, -7, 2]),
])
def test_scaling_table(install, width, level, before, after):
    out = scale(wavs.pcm(before, width=width), level)
    assert wavs.samples(out, width) == after


# Some 32-bit interpreters multiply floats in x87 extended precision and round
# twice (-20490 * 0.7 gives -14343.0 there, not -14342.999999999998); the
# reference then rounds the exact product to double itself.
DOUBLE_PRODUCTS = -20490 * (7 / 10) != -14343.0


def product(value, factor):
    if DOUBLE_PRODUCTS:
        return value * factor
    return float(fractions.Fraction(value) * fractions.Fraction(factor))


def reference(frames, width, level, encoding="pcm"):
    """The scaling rule, written independently in plain Python."""
    factor = level / 10
    if encoding == "float":
        code, exponent = {4: ("<f", 0x7F800000), 8: ("<d", 0x7FF0000000000000)}[width]
        out = []
        for i in range(0, len(frames), width):
            raw = frames[i:i + width]
            if int.from_bytes(raw, "little") & exponent == exponent:
                out.append(raw)  # NaN and infinities stay as they are
            else:
                value = struct.unpack(code, raw)[0]
                # A product that is zero keeps the sign the two factors give it.
                scaled = product(value, factor) or math.copysign(0.0, math.copysign(1, value) * factor)
                out.append(struct.pack(code, scaled))
        return b"".join(out)
    memo = {}

    def scaled(v, top):
        if v not in memo:
            memo[v] = int(max(-top, min(top, product(v, factor))))
        return memo[v]

    if width == 1:
        return bytes(scaled(b - 128, 127) + 128 for b in frames)
    top = 2 ** (8 * width - 1) - 1
    values = [int.from_bytes(frames[i:i + width], "little", signed=True) for i in range(0, len(frames), width)]
    return b"".join(scaled(v, top).to_bytes(width, "little", signed=True) for v in values)


# Each way a sound set may store its samples: (format, width in bytes).
FORMATS = [("pcm", w) for w in (1, 2, 3, 4)] + [("extensible pcm", w) for w in (1, 2, 3, 4)] + \
          [("float", 4), ("float", 8), ("extensible float", 4), ("extensible float", 8)]


def image_of(kind, width, frames, channels=1, rate=22050):
    encoding = "float" if kind.endswith("float") else "pcm"
    if kind.startswith("extensible"):
        fmt = wavs.extensible(channels, rate, width * 8, subformat=3 if encoding == "float" else 1,
                              mask=(1 << channels) - 1)
    else:
        fmt = wavs.fmt(channels, rate, width * 8, tag=3 if encoding == "float" else 1)
    return wavs.riff(fmt, wavs.chunk(b"data", frames)), encoding


@pytest.mark.parametrize("kind,width", FORMATS)
def test_matches_independent_rule_on_random_images(install, kind, width):
    rng = random.Random(width)
    encoding = "float" if kind.endswith("float") else "pcm"
    # The extremes of each width; random bytes give float images their NaNs,
    # infinities and subnormals, and these a signalling NaN and -0.0.
    edges = {("pcm", 1): b"\x00\xff", ("float", 4): b"\x01\x00\x80\x7f\x00\x00\x00\x80",
             ("float", 8): b"\x01\x00\x00\x00\x00\x00\xf0\x7f" + b"\x00" * 7 + b"\x80"}.get(
        (encoding, width), b"\x00" * (width - 1) + b"\x80" + b"\xff" * (width - 1) + b"\x7f")
    for level in range(11):
        for channels in (1, 2, 3):
            count = rng.randrange(0, 350) * 2 * channels  # even, so no pad byte follows the frames
            frames = edges * channels + bytes(rng.getrandbits(8) for _ in range(count * width))
            image, _ = image_of(kind, width, frames, channels)
            out = scale(image, level)
            # The header is the input's own (every image here has nothing else
            # around fmt and data), and only the frames change.
            assert out[:len(image) - len(frames)] == image[:len(image) - len(frames)]
            assert out[len(image) - len(frames):] == reference(frames, width, level, encoding), (level, channels)
    assert ac.sim.log_lines() == []


@pytest.mark.parametrize("kind,width", FORMATS)
def test_the_player_plays_what_the_app_writes(install, kind, width):
    frames = bytes(random.Random(7).getrandbits(8) for _ in range(800 * 2 * width))
    image, _ = image_of(kind, width, frames, channels=2, rate=8000)
    with open("scaled.wav", "wb") as f:
        f.write(scale(image, 4))
    winsound.sim.set_time_scale(speedup=1000)
    winsound.PlaySound("scaled.wav", winsound.SND_FILENAME)
    (play,) = winsound.sim.plays()
    assert play.duration == pytest.approx(0.1)


def test_output_header_is_canonical(install):
    frames = struct.pack("<6h", 100, -100, 200, -200, 300, -300)
    image = wavs.riff(wavs.chunk(b"LIST", b"junk!"), wavs.fmt(2, 44100, 16, extra=b"\x00\x00"),
                      wavs.chunk(b"data", frames), wavs.chunk(b"tail", b"after"))
    out = scale(image, 10)
    assert out == wavs.riff(wavs.fmt(2, 44100, 16), wavs.chunk(b"data", frames))
    assert scale(image, 5)[44:] == struct.pack("<6h", 50, -50, 100, -100, 150, -150)


def test_short_data_chunk_keeps_the_frames_present(install):
    frames = struct.pack("<5h", 10, 20, 30, 40, 50)
    image = wavs.riff(wavs.fmt(2, 8000, 16)) + b"data" + struct.pack("<I", 1000) + frames
    out = scale(image, 10)
    assert wavs.samples(out) == [10, 20, 30, 40]  # the partial last frame is dropped
    assert struct.unpack("<I", out[4:8])[0] == 36 + 8


BROKEN = {
    "not riff": b"RIFX" + wavs.riff(wavs.fmt(), wavs.chunk(b"data", b"\0\0"))[4:],
    "not wave": wavs.riff(wavs.fmt(), wavs.chunk(b"data", b"\0\0")).replace(b"WAVE", b"AVI ", 1),
    "adpcm": wavs.riff(wavs.fmt(tag=2, bits=4), wavs.chunk(b"data", b"\0" * 8)),
    "float of 16 bits": wavs.riff(wavs.fmt(tag=3, bits=16), wavs.chunk(b"data", b"\0" * 8)),
    "40 bit": wavs.riff(wavs.fmt(bits=40), wavs.chunk(b"data", b"\0" * 10)),
    "extensible adpcm": wavs.riff(wavs.extensible(subformat=2), wavs.chunk(b"data", b"\0" * 8)),
    "extensible without subformat": wavs.riff(wavs.fmt(tag=0xFFFE), wavs.chunk(b"data", b"\0" * 8)),
    "no fmt": wavs.riff(wavs.chunk(b"data", b"\0\0")),
    "no data": wavs.riff(wavs.fmt()),
    "data first": wavs.riff(wavs.chunk(b"data", b"\0\0"), wavs.fmt()),
    "no channels": wavs.riff(wavs.fmt(channels=0), wavs.chunk(b"data", b"\0\0")),
    "empty": b"",
    "text": b"hello, not a sound",
}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_refused_input_comes_back_unchanged(install, name):
    image = BROKEN[name]
    assert scale(image, 5) is image
    (line,) = ac.sim.log_lines()
    assert "cannot scale the sound" in line and tracebacks([line])


@pytest.mark.parametrize("level", ["7", None, object(), 10 ** 400])
def test_level_that_is_no_number(install, level):
    image = wavs.pcm([1, 2, 3])
    assert scale(image, level) is image
    assert len(tracebacks(ac.sim.log_lines())) == 1


def test_fractional_and_out_of_range_levels(install):
    image = wavs.pcm([1000, -1000, 30000])
    assert wavs.samples(scale(image, 2.5)) == [250, -250, 7500]
    assert wavs.samples(scale(image, 20)) == [2000, -2000, 32767]
    assert wavs.samples(scale(image, -10)) == [-1000, 1000, -30000]
    assert wavs.samples(scale(image, float("nan"))) == [0, 0, 0]


def test_large_image(install):
    frames = os.urandom(600 * 1024)  # large enough to be scaled with the interpreter lock released
    image = wavs.riff(wavs.fmt(2, 44100, 16), wavs.chunk(b"data", frames))
    assert scale(image, 3)[44:] == reference(frames, 2, 3)


def test_very_large_image_is_scaled_whole(install):
    # Big enough to be split across two threads; a repeating block keeps the
    # independent reference cheap.
    block = os.urandom(64 * 1024 + 4)
    frames = block * 50
    image = wavs.riff(wavs.fmt(2, 44100, 16), wavs.chunk(b"data", frames))
    out = scale(image, 7)
    assert len(out) == 44 + len(frames)
    assert out[44:] == reference(block, 2, 7) * 50


def test_set_new_play_data(install):
    record = vd.Sound_File("a.wav", b"orig", b"old", "apps/out.wav", 4)
    assert record._set_new_play_data(b"new bytes", 6) is None
    assert read_file("apps/out.wav", "rb") == b"new bytes"
    assert (record.play_data, record.level) == (b"new bytes", 6)


def test_set_new_play_data_into_missing_folder(install):
    record = vd.Sound_File("a.wav", b"orig", b"old", "missing/out.wav", 4)
    record._set_new_play_data(new_data=b"new", level=6)
    assert (record.play_data, record.level) == (b"old", 4)
    assert not os.path.exists("missing")
    (line,) = ac.sim.log_lines()
    assert "FileNotFoundError" in line


# The test sound player.

def sound_on_disk(path, milliseconds, value=1000):
    rate = 8000
    data = wavs.pcm([value] * (rate * milliseconds // 1000), rate=rate)
    with open(path, "wb") as f:
        f.write(data)
    return data


def test_player_starts_idle_with_its_worker(install):
    player = vd.Sound_Player("X")
    assert player._get_playing() is False
    assert player.thread.is_alive() and player.thread.daemon
    assert player.ac_app_name == "X"


def test_player_plays_the_file_on_disk_then_settles(install):
    player = vd.Sound_Player("X")
    on_disk = sound_on_disk("sound.wav", 100)
    started = time.monotonic()
    player._play(vd.Sound_File("sound.wav", b"", b"not what is on disk", "sound.wav", 5))
    assert player._get_playing() is True
    wait_until(lambda: not player._get_playing())
    (play,) = winsound.sim.plays()
    assert play.path == "sound.wav" and play.data == on_disk and play.flags == winsound.SND_FILENAME
    # Busy through the sound and the pause after it.
    assert time.monotonic() - started >= 0.1 + 0.333 - 0.02
    assert play.ended is not None and time.monotonic() - play.ended >= 0.333 - 0.02


def test_play_without_data_does_nothing(install):
    player = vd.Sound_Player("X")
    player._play(vd.Sound_File("n.wav", b"", None, "nowhere.wav", 5))
    assert player._get_playing() is False and player.file_path == "nowhere.wav" and player.data is None
    player_idle(player)
    assert winsound.sim.plays() == []


def test_requests_while_playing_are_dropped(install):
    player = vd.Sound_Player("X")
    sound_on_disk("one.wav", 100)
    sound_on_disk("two.wav", 100)
    player._play(vd.Sound_File("one.wav", b"", b"x", "one.wav", 5))
    wait_until(lambda: winsound.sim.plays())
    player._play(vd.Sound_File("two.wav", b"", b"x", "two.wav", 5))
    player_idle(player)
    assert [p.path for p in winsound.sim.plays()] == ["one.wav"]


def test_failing_play_logs_once_and_recovers(install):
    player = vd.Sound_Player("X")
    sound_on_disk("ok.wav", 50)
    winsound.sim.fail_next(RuntimeError("device lost"))
    player._play(vd.Sound_File("ok.wav", b"", b"x", "ok.wav", 5))
    failed_at = time.monotonic()
    wait_until(lambda: not player._get_playing())
    assert 0.3 <= time.monotonic() - failed_at < 1.0
    (line,) = ac.sim.log_lines()
    assert "RuntimeError: device lost" in line
    player._play(vd.Sound_File("ok.wav", b"", b"x", "ok.wav", 5))
    wait_until(lambda: not player._get_playing())
    assert len(winsound.sim.plays()) == 1 and len(ac.sim.log_lines()) == 1


def test_missing_file_is_a_failed_play(install):
    player = vd.Sound_Player("X")
    player._play(vd.Sound_File("gone.wav", b"", b"x", "gone.wav", 5))
    wait_until(lambda: not player._get_playing())
    (line,) = log_lines_settled(1)
    assert "RuntimeError" in line and player.thread.is_alive()


def test_player_uses_the_module_binding_at_each_play(install, monkeypatch):
    played = []

    class Fake(object):
        SND_FILENAME = 77

        @staticmethod
        def PlaySound(path, flags):
            played.append((path, flags))

    player = vd.Sound_Player("X")
    monkeypatch.setattr(vd, "winsound", Fake)
    player._play(vd.Sound_File("f.wav", b"", b"x", "f.wav", 5))
    wait_until(lambda: not player._get_playing())
    assert played == [("f.wav", 77)]


def test_error_outside_the_play_ends_the_worker(install, monkeypatch):
    player = vd.Sound_Player("X")
    monkeypatch.setattr(vd, "PLAY_DELAY", "not a number")
    sound_on_disk("s.wav", 10)
    player._play(vd.Sound_File("s.wav", b"", b"x", "s.wav", 5))
    wait_until(lambda: not player.thread.is_alive())
    assert len(tracebacks(ac.sim.log_lines())) == 1
    assert player._get_playing() is True  # the event stays set: the button has no further effect
