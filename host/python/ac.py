"""Stand-in for the host's ``ac`` module: lets the app and its tests run off the host.
Plain Python for every CPython from 3.3 on; keep newer syntax out of it.

The app-facing functions take positional arguments only, like the host's own,
check their arguments, raise LookupError for an id that names nothing and
TypeError for a window/control of the wrong kind: those are app bugs we want to
see here rather than as silent no-ops in the host. Setters return 1.

Objects: ``newApp`` makes a window (kind "window", hidden until shown);
``addButton`` / ``addSpinner`` make controls ("button", "spinner"), visible.
Ids are positive ints counted from 1 in creation order. Attributes the app has
not set read as None; a spinner starts at value 0.0, unbounded, step None.

Listener arguments, as the host passes them: activated, dismissed and render
listeners get one float (deltaT); clicked listeners get (x, y), the click
position inside the control; value-change listeners get (new_value, old_value).

Driver API, ``ac.sim``, for tests and the stand-in host program:
  sim.reset()                   forget everything: objects, calls, logs, speed,
                                failures, log sink; ids count from 1 again
  sim.set_speed(kmh)            speed of car 0, as read by getCarState
  sim.find(text) -> id          first window/control (lowest id) whose title or
                                label is text now; LookupError if none
  sim.state(id) -> dict         copy of what the host holds for that id: kind,
                                parent, text, size, position, icon_position,
                                font_size, border, opacity, visible, range,
                                step, value, listeners {event: [fn, ...]}
  sim.show(window) -> bool      make visible and call its activated listeners
                                with 0.0; False (and nothing called) if it was
                                visible already
  sim.dismiss(window) -> bool   the same for hiding and dismissed listeners
  sim.render(window, dt) -> bool  call its render callbacks with dt if it is
                                visible; False if hidden
  sim.render_visible(dt) -> [ids]  render every visible window, in id order
  sim.click(control, x=None, y=None)  a user click: clicked listeners get
                                (x, y), by default the control's centre;
                                RuntimeError if the control or its window is
                                hidden
  sim.set_spinner(control, value) -> value  a user change: clamp to the range,
                                store, call value-change listeners with
                                (new, old); RuntimeError if hidden
  sim.log_lines(), sim.console_lines()  copies of the lines written so far
  sim.calls() -> [(name, args)]  every call the app made on ac, in order
                                (refused ones too); sim.clear_calls()
  sim.fail(name, exc, times=None)  make ac.<name> raise exc (an instance or a
                                class) on its next `times` calls, or on every
                                call while set; sim.unfail(name=None) clears
                                one or all
  sim.wait_for_log(what, timeout=5.0) -> lines   wait until the host log
                                satisfies what: an int (at least that many
                                lines), a str (some line contains it) or a
                                callable taking the list of lines; raises
                                TimeoutError. sim.wait_for_console: the same
                                for the console
  sim.set_log_sink(path=None, echo=False)  from now on also write each log line
                                to the file at path (truncated when set) and,
                                with echo, print log and console lines to
                                stdout (console ones prefixed "console: ")
  sim.host_log(text)            a line the host itself writes to its log (the
                                host program's messages and tracebacks); not
                                an app call, so not in calls()
  sim.look() -> str             a drawing of the windows as the host lays them
                                out: each shown window boxed at its size, one
                                character cell per CELL_WIDTH x CELL_HEIGHT
                                pixels, its visible controls at their places
                                with their text (a spinner's with its value),
                                then a line per control with the exact
                                numbers the app gave; hidden windows are listed
                                as hidden and not drawn; the car's speed heads it

The host program's --hold-lock mode runs no Python code between the app's
calls: it reads _state.objects, _state.log and _state.speed_kmh directly (keep
those names) and puts a native getCarState in place of the one here.

Listeners run outside the module's lock, so they may call ac and wait for app
threads that log. When several listeners are registered all of them run; the
first exception raised is re-raised after the last.
"""

import functools
import sys
import threading

import acsys

# One lock for all state: log and console are called from app threads while
# the host thread drives windows, and an RLock lets the sink code re-enter.
_lock = threading.RLock()
_written = threading.Condition(_lock)

_OPERATIONS = set()  # names of the app-facing functions, for sim.fail
_EVENTS = ("activated", "dismissed", "render", "clicked", "value_changed")
_CONTROL_KINDS = ("button", "spinner")


class _Object(object):
    def __init__(self, ident, kind, parent, text):
        self.ident = ident
        self.kind = kind
        self.parent = parent
        self.text = text
        self.size = None
        self.position = None
        self.icon_position = None
        self.font_size = None
        self.border = None
        self.opacity = None
        # Windows wait for the user to open them; controls show with their window.
        self.visible = 0 if kind == "window" else 1
        self.range = None
        self.step = None
        self.value = 0.0
        self.listeners = dict((event, []) for event in _EVENTS)


class _State(object):
    def __init__(self):
        self.objects = {}
        self.next_id = 1
        self.speed_kmh = 0.0
        self.log = []
        self.console = []
        self.calls = []
        self.failures = {}
        self.sink_file = None
        self.echo = False


_state = _State()

# Pixels one character cell of sim.look() stands for: terminal cells are about
# twice as tall as wide, so this keeps a window roughly in proportion.
CELL_WIDTH = 5
CELL_HEIGHT = 20


def _describe(ident):
    return "id %r" % (ident,)


def _get(op, ident, kinds=None):
    if isinstance(ident, bool) or not isinstance(ident, int):
        raise TypeError("ac.%s: id must be an int, not %s" % (op, type(ident).__name__))
    obj = _state.objects.get(ident)
    if obj is None:
        raise LookupError("ac.%s: no window or control has %s" % (op, _describe(ident)))
    if kinds is not None and obj.kind not in kinds:
        raise TypeError("ac.%s: %s is a %s, expected %s" % (op, _describe(ident), obj.kind, " or ".join(kinds)))
    return obj


def _number(op, what, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("ac.%s: %s must be a number, not %s" % (op, what, type(value).__name__))
    return value


def _flag(op, value):
    if value not in (0, 1) or not isinstance(value, int):
        raise ValueError("ac.%s: expected 0 or 1, got %r" % (op, value))
    return int(value)


def _text(op, value):
    if not isinstance(value, str):
        raise TypeError("ac.%s: text must be a str, not %s" % (op, type(value).__name__))
    return value


def _callable(op, fn):
    if not callable(fn):
        raise TypeError("ac.%s: listener must be callable, not %s" % (op, type(fn).__name__))
    return fn


def _host_call(fn):
    """Record the call, apply an injected failure, then run it under the lock."""
    name = fn.__name__
    _OPERATIONS.add(name)

    @functools.wraps(fn)
    def call(*args):
        with _lock:
            _state.calls.append((name, args))
            failure = _state.failures.get(name)
            if failure is not None:
                exc, remaining = failure
                if remaining is not None:
                    if remaining <= 1:
                        del _state.failures[name]
                    else:
                        failure[1] = remaining - 1
                if isinstance(exc, type):
                    exc = exc("ac.%s failed (injected)" % name)
                raise exc
            return fn(*args)

    return call


def _write(lines, text, echo_prefix, to_file):
    lines.append(text)
    if to_file and _state.sink_file is not None:
        _state.sink_file.write(text if text.endswith("\n") else text + "\n")
        _state.sink_file.flush()
    if _state.echo:
        out = sys.stdout
        if out is not None:
            out.write(echo_prefix + (text if text.endswith("\n") else text + "\n"))
            out.flush()
    _written.notify_all()


# ---- windows and controls ----------------------------------------------------

def _new(kind, parent, text):
    obj = _Object(_state.next_id, kind, parent, text)
    _state.next_id += 1
    _state.objects[obj.ident] = obj
    return obj.ident


@_host_call
def newApp(title):
    return _new("window", None, _text("newApp", title))


@_host_call
def addButton(window, label):
    _get("addButton", window, ("window",))
    return _new("button", window, _text("addButton", label))


@_host_call
def addSpinner(window, label):
    _get("addSpinner", window, ("window",))
    return _new("spinner", window, _text("addSpinner", label))


@_host_call
def setTitle(ident, text):
    _get("setTitle", ident).text = _text("setTitle", text)
    return 1


@_host_call
def setSize(ident, width, height):
    obj = _get("setSize", ident)
    obj.size = (_number("setSize", "width", width), _number("setSize", "height", height))
    return 1


@_host_call
def setPosition(ident, x, y):
    obj = _get("setPosition", ident)
    obj.position = (_number("setPosition", "x", x), _number("setPosition", "y", y))
    return 1


@_host_call
def setIconPosition(window, x, y):
    obj = _get("setIconPosition", window, ("window",))
    obj.icon_position = (_number("setIconPosition", "x", x), _number("setIconPosition", "y", y))
    return 1


@_host_call
def setFontSize(ident, size):
    obj = _get("setFontSize", ident)
    if _number("setFontSize", "size", size) <= 0:
        raise ValueError("ac.setFontSize: size must be positive, got %r" % (size,))
    obj.font_size = size
    return 1


@_host_call
def drawBorder(ident, flag):
    _get("drawBorder", ident).border = _flag("drawBorder", flag)
    return 1


@_host_call
def setBackgroundOpacity(ident, fraction):
    obj = _get("setBackgroundOpacity", ident)
    # A fraction, not a percentage: 50 here is an app bug worth seeing.
    if not 0 <= _number("setBackgroundOpacity", "fraction", fraction) <= 1:
        raise ValueError("ac.setBackgroundOpacity: expected 0..1, got %r" % (fraction,))
    obj.opacity = fraction
    return 1


@_host_call
def setVisible(ident, flag):
    _get("setVisible", ident).visible = _flag("setVisible", flag)
    return 1


@_host_call
def setRange(spinner, minimum, maximum):
    obj = _get("setRange", spinner, ("spinner",))
    low = _number("setRange", "min", minimum)
    high = _number("setRange", "max", maximum)
    if low > high:
        raise ValueError("ac.setRange: min %r is above max %r" % (low, high))
    obj.range = (low, high)
    return 1


@_host_call
def setStep(spinner, step):
    obj = _get("setStep", spinner, ("spinner",))
    if _number("setStep", "step", step) <= 0:
        raise ValueError("ac.setStep: step must be positive, got %r" % (step,))
    obj.step = step
    return 1


@_host_call
def setValue(spinner, value):
    # Stored as given: the app's own value is not clamped, so a value outside
    # the range it set shows up in tests. Listeners fire only for user changes.
    _get("setValue", spinner, ("spinner",)).value = float(_number("setValue", "value", value))
    return 1


@_host_call
def getValue(spinner):
    return float(_get("getValue", spinner, ("spinner",)).value)


def _listen(op, event, kinds):
    def register(ident, fn):
        _get(op, ident, kinds).listeners[event].append(_callable(op, fn))
        return 1
    register.__name__ = register.__qualname__ = op
    return _host_call(register)


addOnAppActivatedListener = _listen("addOnAppActivatedListener", "activated", ("window",))
addOnAppDismissedListener = _listen("addOnAppDismissedListener", "dismissed", ("window",))
addRenderCallback = _listen("addRenderCallback", "render", ("window",))
addOnClickedListener = _listen("addOnClickedListener", "clicked", _CONTROL_KINDS)
addOnValueChangeListener = _listen("addOnValueChangeListener", "value_changed", ("spinner",))


# ---- car, log, console -------------------------------------------------------

_KMH_PER = {"SpeedKMH": 1.0, "SpeedMS": 3.6, "SpeedMPH": 1.609344}


@_host_call
def getCarState(car, what):
    if car != 0:
        raise LookupError("ac.getCarState: the stand-in has car 0 only, not %r" % (car,))
    for name, kmh_per_unit in _KMH_PER.items():
        if what == getattr(acsys.CS, name):
            return _state.speed_kmh / kmh_per_unit
    raise ValueError("ac.getCarState: the stand-in models speed only, not state %r" % (what,))


@_host_call
def log(text):
    _write(_state.log, _text("log", text), "", True)
    return 1


@_host_call
def console(text):
    _write(_state.console, _text("console", text), "console: ", False)
    return 1


# ---- driver ------------------------------------------------------------------

def _fire(obj, event, args):
    with _lock:
        listeners = list(obj.listeners[event])
    first_error = None
    for fn in listeners:
        try:
            fn(*args)
        except Exception as exc:  # the host carries on with the next listener
            if first_error is None:
                first_error = exc
    if first_error is not None:
        raise first_error


def _driver_get(op, ident, kinds):
    with _lock:
        return _get(op, ident, kinds)


def _reachable(obj):
    if not obj.visible:
        return False
    parent = _state.objects.get(obj.parent)
    return parent is None or bool(parent.visible)


def _wait(lines_of, what, timeout, where):
    if isinstance(what, int):
        done = lambda lines: len(lines) >= what
    elif isinstance(what, str):
        done = lambda lines: any(what in line for line in lines)
    elif callable(what):
        done = what
    else:
        raise TypeError("wait_for_%s: expected an int, a str or a callable" % where)
    with _lock:
        if _written.wait_for(lambda: done(list(lines_of())), timeout):
            return list(lines_of())
        tail = lines_of()[-10:]
    raise TimeoutError("%s not satisfied by %r after %ss; last lines: %r" % (where, what, timeout, tail))


# ---- drawing -----------------------------------------------------------------

def _cells(pixels, per_cell):
    return int(round(pixels / float(per_cell)))


def _label(obj):
    return obj.text if obj.kind == "button" else "%s: %g" % (obj.text, obj.value)


def _face(obj, width):
    """What a control shows in `width` cells: a button its label, a spinner its
    label and value between its arrows."""
    ends = "[]" if obj.kind == "button" else "<>"
    if width < 2:
        return _label(obj)[:width]
    return ends[0] + _label(obj).center(width - 2)[:width - 2] + ends[1]


def _place(pair):
    return "position not set" if pair is None else "at %r, %r" % pair


def _size(pair):
    return "size not set" if pair is None else "size %r x %r px" % pair


def _control_line(obj, window_size):
    line = "  %s %d %r: " % (obj.kind, obj.ident, obj.text)
    if not obj.visible:
        return line + "hidden"
    line += "%s; %s" % (_place(obj.position), _size(obj.size))
    if obj.kind == "spinner":
        line += "; value %r" % (obj.value,)
        line += "" if obj.range is None else " in %r to %r" % obj.range
        line += "" if obj.step is None else ", step %r" % (obj.step,)
    x, y = obj.position or (0, 0)
    width, height = obj.size or (0, 0)
    if x < 0 or y < 0 or x + width > window_size[0] or y + height > window_size[1]:
        line += "; not all inside the window"
    return line


def _draw_window(window, controls):
    size = window.size or (0, 0)
    columns, rows = _cells(size[0], CELL_WIDTH), _cells(size[1], CELL_HEIGHT)
    lines = ["window %d %r: shown, %s, %s; one cell is %d x %d px" % (
        window.ident, window.text, _size(window.size), _place(window.position), CELL_WIDTH, CELL_HEIGHT)]
    grid = [[" "] * columns for _ in range(rows)]
    for obj in controls:
        if not obj.visible:
            continue
        x, y = obj.position or (0, 0)
        # A control the app left unsized still shows its text.
        width, height = obj.size or ((len(_label(obj)) + 2) * CELL_WIDTH, CELL_HEIGHT)
        left, top = int(x // CELL_WIDTH), int(y // CELL_HEIGHT)
        span, tall = max(1, _cells(width, CELL_WIDTH)), max(1, _cells(height, CELL_HEIGHT))
        blank = _face(obj, span)
        blank = blank[:1] + " " * max(0, span - 2) + blank[-1:] if span > 1 else " "
        for r in range(tall):
            text = _face(obj, span) if r == (tall - 1) // 2 else blank
            for c, char in enumerate(text):
                if 0 <= top + r < rows and 0 <= left + c < columns:
                    grid[top + r][left + c] = char
    lines.append("+" + ("- %s " % window.text).ljust(columns, "-")[:columns] + "+")
    lines.extend("|" + "".join(row) + "|" for row in grid)
    lines.append("+" + "-" * columns + "+")
    lines.extend(_control_line(obj, size) for obj in controls)
    return lines


class _Sim(object):
    """The host's side of the module: see the module docstring."""

    def reset(self):
        global _state
        with _lock:
            if _state.sink_file is not None:
                _state.sink_file.close()
            _state = _State()

    def set_speed(self, kmh):
        with _lock:
            _state.speed_kmh = float(_number("set_speed", "kmh", kmh))

    def find(self, text):
        with _lock:
            for ident in sorted(_state.objects):
                if _state.objects[ident].text == text:
                    return ident
        raise LookupError("no window or control is titled %r" % (text,))

    def state(self, ident):
        with _lock:
            obj = _get("state", ident)
            snapshot = dict((key, value) for key, value in vars(obj).items() if key != "ident")
            snapshot["id"] = obj.ident
            snapshot["listeners"] = dict((event, list(fns)) for event, fns in obj.listeners.items())
            return snapshot

    def show(self, window):
        return self._toggle("show", window, 1, "activated")

    def dismiss(self, window):
        return self._toggle("dismiss", window, 0, "dismissed")

    def _toggle(self, op, window, visible, event):
        with _lock:
            obj = _get(op, window, ("window",))
            if obj.visible == visible:
                return False
            obj.visible = visible
        _fire(obj, event, (0.0,))
        return True

    def render(self, window, dt):
        obj = _driver_get("render", window, ("window",))
        if not obj.visible:
            return False
        _fire(obj, "render", (float(dt),))
        return True

    def render_visible(self, dt):
        with _lock:
            windows = [ident for ident in sorted(_state.objects)
                       if _state.objects[ident].kind == "window" and _state.objects[ident].visible]
        rendered = []
        for ident in windows:
            if self.render(ident, dt):
                rendered.append(ident)
        return rendered

    def _user_control(self, op, control, kinds):
        with _lock:
            obj = _get(op, control, kinds)
            if not _reachable(obj):
                raise RuntimeError("%s: %r (%s) is hidden, a user cannot reach it" % (op, obj.text, _describe(control)))
            return obj

    def click(self, control, x=None, y=None):
        obj = self._user_control("click", control, _CONTROL_KINDS)
        if x is None or y is None:
            width, height = obj.size if obj.size is not None else (0, 0)
            x = width / 2.0 if x is None else x
            y = height / 2.0 if y is None else y
        _fire(obj, "clicked", (float(x), float(y)))

    def set_spinner(self, control, value):
        with _lock:
            obj = self._user_control("set_spinner", control, ("spinner",))
            new = float(_number("set_spinner", "value", value))
            if obj.range is not None:
                new = float(min(max(new, obj.range[0]), obj.range[1]))
            old, obj.value = obj.value, new
        _fire(obj, "value_changed", (new, old))
        return new

    def log_lines(self):
        with _lock:
            return list(_state.log)

    def console_lines(self):
        with _lock:
            return list(_state.console)

    def calls(self):
        with _lock:
            return list(_state.calls)

    def clear_calls(self):
        with _lock:
            del _state.calls[:]

    def fail(self, name, exc, times=None):
        if name not in _OPERATIONS:
            raise LookupError("ac has no operation %r" % (name,))
        if times is not None and times < 1:
            raise ValueError("times must be at least 1")
        with _lock:
            _state.failures[name] = [exc, times]

    def unfail(self, name=None):
        with _lock:
            if name is None:
                _state.failures.clear()
            else:
                _state.failures.pop(name, None)

    def wait_for_log(self, what, timeout=5.0):
        return _wait(lambda: _state.log, what, timeout, "log")

    def wait_for_console(self, what, timeout=5.0):
        return _wait(lambda: _state.console, what, timeout, "console")

    def set_log_sink(self, path=None, echo=False):
        with _lock:
            if _state.sink_file is not None:
                _state.sink_file.close()
                _state.sink_file = None
            if path is not None:
                _state.sink_file = open(path, "w", encoding="utf-8")
            _state.echo = bool(echo)

    def host_log(self, text):
        with _lock:
            _write(_state.log, _text("host_log", text), "", True)

    def look(self):
        with _lock:
            objects = [_state.objects[ident] for ident in sorted(_state.objects)]
            windows = [obj for obj in objects if obj.kind == "window"]
            shown = sum(1 for window in windows if window.visible)
            lines = ["--- look: %d window%s shown, %d hidden; car 0 at %r km/h ---" % (
                shown, "" if shown == 1 else "s", len(windows) - shown, _state.speed_kmh)]
            for window in windows:
                if window.visible:
                    lines.extend(_draw_window(window, [obj for obj in objects if obj.parent == window.ident]))
                else:
                    lines.append("window %d %r: hidden" % (window.ident, window.text))
            lines.append("--- end of look ---")
            return "\n".join(lines)


sim = _Sim()
