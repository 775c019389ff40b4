"""Stand-in for the Windows-only winsound module: PlaySound checks a WAV the way
the real call would, takes as long as the sound lasts, and records what it played.
Plain Python for every CPython from 3.3 on; keep newer syntax out of it.

PlaySound(sound, flags):
  * SND_FILENAME (or no type flag): sound is a path (str). The file is read
    whole at the moment of the call, so a file rewritten later does not change
    what this play recorded. SND_MEMORY: sound is the bytes of a WAV image.
  * The image must be RIFF/WAVE PCM that the wave module reads in full, or
    IEEE float (format tag 3, 32 or 64 bits) or WAVE_FORMAT_EXTENSIBLE with a
    PCM or float subformat, whose chunks are read here; else
    RuntimeError("Failed to play sound: ..."), as for a missing file.
  * Synchronous: returns once the sound's duration (frames / rate) has passed.
    It is audible when a player (aplay, paplay) and /dev/snd exist, silent
    otherwise.
  * One sound at a time, per process: a new play cuts the current one short
    (that call returns early, its record marked interrupted); with SND_NOSTOP
    the new play raises instead. PlaySound(None, ...) and SND_PURGE stop the
    current sound and return.
  * SND_ASYNC, SND_LOOP and SND_ALIAS raise NotImplementedError: nothing here
    uses them, and faking them silently would hide a change in the app.
    SND_NODEFAULT and SND_NOWAIT are accepted and change nothing.

Driver API, ``winsound.sim``, for tests:
  sim.reset()              stop the current sound, forget plays, errors,
                           failures; back to real time and audible=None
  sim.plays() -> [Play]    each play that got past the checks, in start order.
                           Play: path (None for SND_MEMORY), data (the bytes
                           read), flags, duration (seconds of sound), started,
                           ended (time.monotonic(); ended is None while it
                           plays), interrupted
  sim.errors() -> [(sound, exc)]  each PlaySound call that raised
  sim.fail_next(exc=None, times=1)  the next `times` plays (None: every play
                           until reset) raise exc, by default a RuntimeError,
                           before anything is read
  sim.set_time_scale(speedup=1.0, max_wait=None)  a play then waits
                           min(duration / speedup, max_wait) seconds; anything
                           but real time keeps it silent
  sim.set_audible(mode)    None: play aloud when a sound device exists
                           (default); True: whenever a player program is found;
                           False: never
The host program's --hold-lock mode reads _s.plays directly (keep the name).
"""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import wave

SND_ASYNC = 0x0001
SND_NODEFAULT = 0x0002
SND_MEMORY = 0x0004
SND_LOOP = 0x0008
SND_NOSTOP = 0x0010
SND_NOWAIT = 0x0020
SND_PURGE = 0x0040
SND_ALIAS = 0x0100
SND_FILENAME = 0x20000

_UNSUPPORTED = (("SND_ASYNC", SND_ASYNC), ("SND_LOOP", SND_LOOP), ("SND_ALIAS", SND_ALIAS))
_KNOWN = (SND_ASYNC | SND_NODEFAULT | SND_MEMORY | SND_LOOP | SND_NOSTOP | SND_NOWAIT
          | SND_PURGE | SND_ALIAS | SND_FILENAME)

# How long a player program may run past the sound before it is killed: device
# start-up latency, not a second sound.
_PLAYER_GRACE = 1.0

_cond = threading.Condition()


class Play(object):
    __slots__ = ("path", "data", "flags", "duration", "started", "ended", "interrupted", "_stopped")

    def __init__(self, path, data, flags, duration, started):
        self.path = path
        self.data = data
        self.flags = flags
        self.duration = duration
        self.started = started
        self.ended = None
        self.interrupted = False
        self._stopped = False

    def __repr__(self):
        return "Play(path=%r, %d bytes, duration=%.3fs, started=%.3f, ended=%r, interrupted=%r)" % (
            self.path, len(self.data), self.duration, self.started, self.ended, self.interrupted)


class _Settings(object):
    def __init__(self):
        self.plays = []
        self.errors = []
        self.fail_exc = None
        self.fail_times = 0
        self.speedup = 1.0
        self.max_wait = None
        self.audible = None
        self.current = None


_s = _Settings()


def _stop_current():
    if _s.current is not None:
        _s.current._stopped = True
        _s.current = None
        _cond.notify_all()


def _failed(message, cause=None):
    exc = RuntimeError("Failed to play sound: " + message)
    exc.__cause__ = cause
    return exc


def _read(sound, flags):
    if flags & SND_MEMORY:
        if isinstance(sound, str):
            raise TypeError("PlaySound: SND_MEMORY needs bytes, not str")
        return None, bytes(memoryview(sound))
    if not isinstance(sound, str):
        raise TypeError("PlaySound: a file name must be a str, not %s" % type(sound).__name__)
    try:
        with open(sound, "rb") as f:
            return sound, f.read()
    except (OSError, IOError) as exc:
        raise _failed("cannot read %r: %s" % (sound, exc), exc)


_PCM, _IEEE_FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE
# The GUID of an extensible subformat: its plain format tag, then these bytes.
_SUBFORMAT_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def _chunks(data):
    """(tag, body, declared size) of each chunk of a RIFF/WAVE image, up to the
    data chunk."""
    pos = 12
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        yield tag, data[pos + 8:pos + 8 + size], size
        if tag == b"data":
            return
        pos += 8 + size + (size & 1)


def _format_tag(data):
    for tag, body, _ in _chunks(data):
        if tag == b"fmt ":
            return struct.unpack("<H", body[:2])[0] if len(body) >= 2 else None
    return None


def _duration_of_other_format(data, what):
    """Float and extensible images, which the wave module does not read: the
    chunks are checked here as a player would."""
    fmt = samples = None
    declared = 0
    for tag, body, size in _chunks(data):
        if tag == b"fmt " and fmt is None:
            fmt = body
        elif tag == b"data":
            samples, declared = body, size
    if fmt is None or samples is None or len(fmt) < 16:
        raise _failed("%s has no usable fmt or data chunk" % what)
    tag, channels, rate, byte_rate, block, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == _EXTENSIBLE:
        if len(fmt) < 40 or struct.unpack("<H", fmt[16:18])[0] < 22 or fmt[26:40] != _SUBFORMAT_TAIL:
            raise _failed("%s is WAVE_FORMAT_EXTENSIBLE of an unknown subformat" % what)
        tag = struct.unpack("<H", fmt[24:26])[0]
        widths = {_PCM: (8, 16, 24, 32), _IEEE_FLOAT: (32, 64)}.get(tag, ())
    else:
        widths = (32, 64)
    if bits not in widths or channels < 1 or rate < 1:
        raise _failed("%s is format %d of %d bits, %d channels at %d Hz, which the player cannot play"
                      % (what, tag, bits, channels, rate))
    if block != channels * bits // 8 or byte_rate != block * rate:
        raise _failed("%s declares a frame of %d bytes and %d bytes/s" % (what, block, byte_rate))
    frames = declared // block
    if len(samples) < frames * block:
        raise _failed("%s is cut short: %d of %d bytes of samples" % (what, len(samples), frames * block))
    return frames / float(rate)


def _duration(data, what):
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise _failed("%s is not a RIFF/WAVE file" % what)
    if _format_tag(data) in (_IEEE_FLOAT, _EXTENSIBLE):
        return _duration_of_other_format(data, what)
    try:
        reader = wave.open(io.BytesIO(data), "rb")
        try:
            channels, width, rate, frames = (reader.getnchannels(), reader.getsampwidth(),
                                             reader.getframerate(), reader.getnframes())
            if channels < 1 or width not in (1, 2, 3, 4) or rate < 1:
                raise ValueError("%d channels of %d bytes at %d Hz" % (channels, width, rate))
            samples = reader.readframes(frames)
        finally:
            reader.close()
    except Exception as exc:  # wave signals a bad file in many ways
        raise _failed("%s is not a PCM WAV the player can read: %s" % (what, exc), exc)
    if len(samples) != frames * channels * width:
        raise _failed("%s is cut short: %d of %d bytes of samples" % (
            what, len(samples), frames * channels * width))
    return frames / float(rate)


def _start_player(data):
    if _s.audible is False:
        return None, None
    if _s.audible is None and not os.path.exists("/dev/snd"):
        return None, None
    for name, args in (("aplay", ["-q"]), ("paplay", [])):
        program = shutil.which(name)
        if program is None:
            continue
        # The player reads a copy, so the file may change or vanish meanwhile.
        fd, path = tempfile.mkstemp(suffix=".wav")
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
        try:
            return subprocess.Popen([program] + args + [path], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), path
        except OSError:
            os.remove(path)
    return None, None


def _end_player(player, path, interrupted):
    if player is None:
        return
    try:
        if not interrupted:
            try:
                player.wait(_PLAYER_GRACE)
            except subprocess.TimeoutExpired:
                pass
        if player.poll() is None:
            player.kill()
            player.wait()
    finally:
        os.remove(path)


def PlaySound(sound, flags):
    if isinstance(flags, bool) or not isinstance(flags, int):
        raise TypeError("PlaySound: flags must be an int, not %s" % type(flags).__name__)
    if flags & ~_KNOWN:
        raise ValueError("PlaySound: unknown flag bits 0x%x" % (flags & ~_KNOWN))
    for name, bit in _UNSUPPORTED:
        if flags & bit:
            raise NotImplementedError("PlaySound: the stand-in does not do %s" % name)
    if sound is None or flags & SND_PURGE:
        with _cond:
            _stop_current()
        return None
    try:
        with _cond:
            if _s.fail_times is None or _s.fail_times > 0:
                if _s.fail_times is not None:
                    _s.fail_times -= 1
                exc = _s.fail_exc
                if exc is None:
                    exc = _failed("injected failure")
                elif isinstance(exc, type):
                    exc = exc("PlaySound failed (injected)")
                raise exc
        path, data = _read(sound, flags)
        duration = _duration(data, repr(path) if path is not None else "the image")
        with _cond:
            if flags & SND_NOSTOP and _s.current is not None:
                raise _failed("another sound is playing and SND_NOSTOP was given")
            _stop_current()
            play = Play(path, data, flags, duration, time.monotonic())
            _s.current = play
            _s.plays.append(play)
            wait = duration / _s.speedup
            if _s.max_wait is not None:
                wait = min(wait, _s.max_wait)
            real_time = _s.speedup == 1.0 and wait == duration
    except Exception as exc:
        with _cond:
            _s.errors.append((sound, exc))
        raise
    player, copy = _start_player(data) if real_time else (None, None)
    deadline = play.started + wait
    with _cond:
        while not play._stopped:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            _cond.wait(left)
        interrupted = play._stopped
    _end_player(player, copy, interrupted)
    with _cond:
        if _s.current is play:
            _s.current = None
        play.interrupted = interrupted
        play.ended = time.monotonic()
    return None


class _Sim(object):
    """The test's side of the module: see the module docstring."""

    def reset(self):
        global _s
        with _cond:
            _stop_current()
            _s = _Settings()

    def plays(self):
        with _cond:
            return list(_s.plays)

    def errors(self):
        with _cond:
            return list(_s.errors)

    def fail_next(self, exc=None, times=1):
        if times is not None and times < 1:
            raise ValueError("times must be at least 1")
        with _cond:
            _s.fail_exc = exc
            _s.fail_times = times

    def set_time_scale(self, speedup=1.0, max_wait=None):
        if speedup <= 0 or (max_wait is not None and max_wait < 0):
            raise ValueError("speedup must be positive and max_wait not negative")
        with _cond:
            _s.speedup = float(speedup)
            _s.max_wait = max_wait

    def set_audible(self, mode):
        if mode not in (None, True, False):
            raise ValueError("audible mode is None, True or False")
        with _cond:
            _s.audible = mode


sim = _Sim()
