// Stand-in host program: embeds CPython as the real host does, loads one app
// from apps/python/<app>/ against the stand-in ac/acsys/winsound, and drives it.
#define PY_SSIZE_T_CLEAN
#include "common/py/ref.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef STANDIN_DEFAULT_DIR
// Relative to the folder the host is started in; run() makes it absolute before it goes on
// sys.path. A build can define its own value.
#define STANDIN_DEFAULT_DIR "host/python"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kAcVersion = "1.0";

const char* const kUsage =
    "usage: standin_host [--app NAME] [--window TITLE] [--standin DIR] [--script FILE]\n"
    "                    [--log FILE] [--fps N] [--look-after-each] [--hold-lock]\n"
    "                    [--native-car-state] [--frame-times FILE]\n"
    "Run from the folder that holds apps/python/. Loads apps/python/NAME/NAME.py\n"
    "(default NAME: VerdictaExtraOptions) and reads commands from FILE, or from\n"
    "stdin without --script. show and dismiss act on the window titled TITLE\n"
    "(default \"Verdicta - Extra Options\"). --look-after-each draws the windows\n"
    "after every command but look, help and log.\n";

const char* const kUsageEnd =
    "Lines starting with # and text after \" #\" are comments.\n"
    "The host log goes to FILE (default logs/host_log.txt) and to stdout.\n"
    "--hold-lock keeps the interpreter lock between frames and runs no Python code\n"
    "of its own: only the app's entry points and listeners run.\n"
    "--native-car-state serves ac.getCarState with native code, as a host whose\n"
    "ac module is native does (always so with --hold-lock); failures injected\n"
    "into getCarState with ac.sim.fail then do not apply.\n"
    "--frame-times FILE writes, once the session ends, one line per frame: its\n"
    "number, how long acUpdate took (ns), the host log's length and the plays\n"
    "started so far; and one line \"> COMMAND\" per command, where it ran.\n";

// The commands, for the parser, --help and the help command alike.
struct Command {
    const char* name;
    const char* syntax;
    const char* summary;
    // execute() enforces only the false case, refusing extra words. A command marked true checks
    // its own argument count and form in its branch.
    bool takes_arguments;
};

// A row here makes a command known and listed, but execute() also needs a branch for it. Without
// one the command would be echoed and then do nothing.
const Command kCommands[] = {
    {"show", "show", "open the window as the user would", false},
    {"dismiss", "dismiss", "close it as the user would", false},
    {"spinner", "spinner [LABEL] VALUE", "set a spinner as a user would (LABEL: Sounds level)", true},
    {"click", "click LABEL", "click the button or spinner labelled LABEL", true},
    {"speed", "speed KMH", "set the speed of car 0", true},
    {"frames", "frames N", "run N frames", true},
    {"wait", "wait SECONDS", "run frames for that long", true},
    {"look", "look", "draw the windows, their controls and the car's speed", false},
    {"log", "log", "print the host log so far", false},
    {"help", "help", "list these commands", false},
    {"shutdown", "shutdown", "call acShutdown and end (also done at the end of input)", false},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid; null means there is no such command.
const Command* find_command(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string command_help() {
    std::string text = "Commands:\n";
    for (const Command& command : kCommands) {
        // Pads the syntax to 22 columns so the summaries line up; the longest, "spinner [LABEL]
        // VALUE", takes 21. A row longer than the buffer would be cut, newline included.
        char line[160];
        std::snprintf(line, sizeof line, "  %-22s %s\n", command.syntax, command.summary);
        text += line;
    }
    return text;
}

std::string usage() { return kUsage + command_help() + kUsageEnd; }

struct Options {
    std::string app = "VerdictaExtraOptions";
    std::string window = "Verdicta - Extra Options";
    std::string standin = STANDIN_DEFAULT_DIR;
    std::string script;
    std::string log = "logs/host_log.txt";
    std::string frame_times;
    double fps = 60;
    bool look_after_each = false;
    bool hold_lock = false;
    bool native_car_state = false;
};

// Flushed line by line, so a reader on a pipe sees it at once and it keeps its place among what
// the app prints through Python, which does not share this buffer.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string& text) { std::fprintf(stderr, "standin_host: %s\n", text.c_str()); }

// The whole text must be a number: "12x" fails because strtod stops at the x. strtod also takes
// "nan", so callers phrase their range tests to refuse it. On false, out may still have been
// overwritten.
bool parse_number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old value would
    // make a good number look bad.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0';
}

// False when the program should stop at once with `status` (--help, bad usage).
bool parse_options(int argc, char** argv, Options& opt, int& status) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage().c_str(), stdout);
            status = 0;
            return false;
        }
        if (arg == "--look-after-each") {
            opt.look_after_each = true;
            continue;
        }
        if (arg == "--hold-lock") {
            opt.hold_lock = opt.native_car_state = true;
            continue;
        }
        if (arg == "--native-car-state") {
            opt.native_car_state = true;
            continue;
        }
        std::string* target = nullptr;
        if (arg == "--app") target = &opt.app;
        else if (arg == "--window") target = &opt.window;
        else if (arg == "--standin") target = &opt.standin;
        else if (arg == "--script") target = &opt.script;
        else if (arg == "--log") target = &opt.log;
        else if (arg == "--frame-times") target = &opt.frame_times;
        std::string fps;
        if (arg == "--fps") target = &fps;
        if (!target) {
            complain("unknown option '" + arg + "'");
            std::fputs(usage().c_str(), stderr);
            status = 2;
            return false;
        }
        if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
            complain("option " + arg + " needs a value");
            status = 2;
            return false;
        }
        *target = argv[++i];
        if (target == &fps && (!parse_number(fps, opt.fps) || !(opt.fps > 0 && opt.fps <= 1000))) {
            complain("--fps wants a number of frames per second above 0 and up to 1000, not '" + fps + "'");
            status = 2;
            return false;
        }
    }
    if (opt.app.find('/') != std::string::npos || opt.app == "." || opt.app == "..") {
        complain("--app names a folder under apps/python, not a path: '" + opt.app + "'");
        status = 2;
        return false;
    }
    return true;
}

// The modules' own owning reference; the host holds the interpreter lock whenever it touches one.
using vd::py::Ref;

// Runs str(obj) and returns it as UTF-8. If either step fails the error is cleared, so no
// exception stays pending for the next Python call.
std::string to_string(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "<unprintable>";
    }
    // The bytes belong to text; they are copied into the returned string before text lets go of
    // them.
    return utf8;
}

// The pending exception as Python prints it; clears it.
std::string take_traceback() {
    PyObject *type, *value, *tb;
    // The fetch clears the pending error and hands over three owned references. Normalizing may
    // replace them, so the Refs are made only afterwards; earlier they would hold stale pointers.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    if (!type) return "(no exception set)\n";
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    // Each step runs only if the one before it gave a result, so one test of joined covers them
    // all. value and tb may be null, and format_exception gets None for them.
    Ref lines = Ref::steal(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO", type, value ? value : Py_None,
                                           tb ? tb : Py_None)
                     : nullptr);
    Ref empty = Ref::steal(lines ? PyUnicode_FromString("") : nullptr);
    Ref joined = Ref::steal(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    // When the traceback module cannot do its work, the error is still told as "type: value",
    // without the stack.
    if (!joined) {
        PyErr_Clear();
        return to_string(type) + ": " + (value ? to_string(value) : std::string()) + "\n";
    }
    return to_string(joined.get());
}

// Drives the app: frames, commands, and the stand-in's host side (ac.sim).
class Host {
public:
    Host(const Options& opt, PyObject* sim) : opt_(opt), sim_(sim), period_(1.0 / opt.fps) {}

    // Host notes and tracebacks go where the real host puts them: its log.
    void host_log(const std::string& text) {
        // Logs one call per line, so a traceback becomes several log entries and an empty text
        // none. A failure goes to stderr and not to report(), which would come straight back here.
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            Ref done = Ref::steal(PyObject_CallMethod(sim_, "host_log", "s", line.c_str()));
            if (!done) {
                complain("cannot write the host log: " + take_traceback());
                return;
            }
        }
    }

    // To be called while the Python error is still pending. The traceback is taken, and the error
    // cleared, before host_log() makes its own Python call.
    void report(const std::string& what) { host_log("host: error in " + what + ":\n" + take_traceback()); }

    // Calls fn(args) as an app entry point; a Python error is logged, not fatal.
    // args nullptr: making them failed, and that error is the one logged.
    Ref call_app(PyObject* fn, PyObject* args, const std::string& what) {
        // An empty result means the call failed and has already been logged, so callers only need
        // to test it.
        Ref result = Ref::steal(args ? PyObject_CallObject(fn, args) : nullptr);
        if (!result) report(what);
        return result;
    }

    // Runs the app's file as module <app>, the way the host loads it: from
    // that file and no other, whatever else sys.path holds.
    bool load_app(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        PyObject* modules = PySys_GetObject("modules");  // borrowed
        Ref module = Ref::steal(PyModule_New(opt_.app.c_str()));
        PyObject* globals = module ? PyModule_GetDict(module.get()) : nullptr;  // borrowed
        Ref path = Ref::steal(globals ? PyUnicode_DecodeFSDefault(file.c_str()) : nullptr);
        Ref builtins = Ref::steal(path ? PyImport_ImportModule("builtins") : nullptr);
        // The source goes in as bytes with its length, so Python applies the file's own encoding
        // declaration and a syntax error arrives as an ordinary exception. The last two arguments
        // are flags 0 and dont_inherit 1.
        Ref code = Ref::steal(builtins ? PyObject_CallMethod(builtins.get(), "compile", "y#Osii", source.data(),
                                                        static_cast<Py_ssize_t>(source.size()), path.get(),
                                                        "exec", 0, 1)
                                  : nullptr);
        // The module enters sys.modules before its code runs, as with a normal import, so code
        // that imports the app by name while it loads gets this same module and not a second copy.
        bool ready = globals && code && PyDict_SetItemString(globals, "__file__", path.get()) == 0 &&
                     PyDict_SetItemString(globals, "__builtins__", builtins.get()) == 0 &&
                     PyDict_SetItemString(modules, opt_.app.c_str(), module.get()) == 0;
        Ref done = Ref::steal(ready ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
        if (!done) {
            report("loading " + file.string());
            // Takes the half-run module out again, so no later import finds it. If the failure
            // came before it was entered, the KeyError is cleared.
            if (PyDict_DelItemString(modules, opt_.app.c_str()) < 0) PyErr_Clear();
            return false;
        }
        // A missing entry point is logged but is no failure: its slot stays empty and the places
        // that would call it skip it.
        for (auto [name, slot] : {std::pair{"acMain", &main_}, {"acUpdate", &update_}, {"acShutdown", &shutdown_}}) {
            *slot = Ref::steal(PyObject_GetAttrString(module.get(), name));
            // The AttributeError must be cleared first, since host_log() calls into Python again.
            if (!*slot) {
                PyErr_Clear();
                host_log(std::string("host: the app has no ") + name);
            }
        }
        if (main_) {
            // The parentheses in the format make a one-element tuple, which PyObject_CallObject
            // needs; a bare "s" would give just a string.
            Ref args = Ref::steal(Py_BuildValue("(s)", kAcVersion));
            Ref name = call_app(main_.get(), args.get(), "acMain");
            if (name) say("host: acMain returned " + to_repr(name.get()));
        }
        return true;
    }

    // Runs the whole session; true unless a command line was malformed.
    bool run_script(const std::vector<std::string>& lines) {
        // Lines are numbered from 1 for complaints. No frames run between the lines of a script,
        // only inside its frames and wait commands. ended_ stops the loop after a shutdown command
        // or Ctrl-C.
        for (std::size_t i = 0; i < lines.size() && !ended_; ++i) {
            execute(lines[i], i + 1);
        }
        // Does nothing if the script already gave the shutdown command, so acShutdown is called at
        // most once.
        shutdown();
        return clean_;
    }

    bool run_stdin() {
        // A terminal gets a prompt, and its malformed lines do not fail the run; piped input is
        // held to the same standard as a script.
        const bool tty = isatty(STDIN_FILENO);
        std::string pending, line;
        std::size_t number = 0;
        bool eof = false;
        while (!ended_) {
            if (tty) {
                std::fputs("standin> ", stdout);
                std::fflush(stdout);
            }
            // Frames go on while nobody types, as they would in the running host.
            begin_frames();
            bool got = false;
            // next_line() returns false when a frame is due, at the end of input, or on an
            // interrupt. Only the first keeps the loop going. A last line without a newline
            // returns true with eof already set, so it is executed before the next round ends the
            // session.
            while (!ended_ && !(got = next_line(pending, line, eof)) && !eof) {
                if (Clock::now() >= next_tick_) frame();
            }
            if (!got) break;
            execute(line, ++number, !tty);
        }
        // End of input at a terminal leaves the cursor behind the prompt; this moves it to a fresh
        // line.
        if (tty && eof) say("");
        shutdown();
        return clean_;
    }

private:
    static std::string to_repr(PyObject* obj) {
        Ref text = Ref::steal(PyObject_Repr(obj));
        return text ? to_string(text.get()) : (PyErr_Clear(), std::string("<unprintable>"));
    }

    // One line from stdin, waiting at most until the next frame is due.
    bool next_line(std::string& pending, std::string& line, bool& eof) {
        for (;;) {
            // Lines already read are served first, without polling. If one read brings "frames
            // 2\nlook\n", this call returns "frames 2" and the next one "look".
            std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            // At the end of input, text without a closing newline is handed out once as a line;
            // after that pending is empty and the answer is false.
            if (eof) {
                if (pending.empty()) return false;
                line.swap(pending);
                pending.clear();
                return true;
            }
            // Rounded up: a poll that returns early would only spin until the tick.
            auto wait = (std::chrono::duration_cast<std::chrono::microseconds>(next_tick_ - Clock::now()).count() +
                         999) / 1000;
            pollfd in{STDIN_FILENO, POLLIN, 0};
            int ready;
            char buf[4096];
            ssize_t got = 0;
            outside_python([&] {
                // With 16200 microseconds to go, wait is (16200 + 999) / 1000 = 17 ms. A tick
                // already past must become 0, because poll takes a negative timeout as waiting
                // without limit.
                ready = poll(&in, 1, wait > 0 ? static_cast<int>(wait) : 0);
                if (ready > 0) got = read(STDIN_FILENO, buf, sizeof buf);
            });
            // Checked once the interpreter lock is held again, which the signal check needs. A
            // signal that cuts the poll short leaves ready at -1 and is looked at here.
            if (stopping() || ready <= 0) return false;
            // A closed input gives 0 and a read error -1; both end the input. The loop then goes
            // round once more to hand out what pending still holds.
            if (got <= 0) {
                eof = true;
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(got));
        }
    }

    // Ctrl-C ends the session the way end of input does.
    bool stopping() {
        // The C-level handler only notes the signal; this call runs Python's handler, whose
        // KeyboardInterrupt makes it return -1. Loops that wait for frames must call this, or
        // Ctrl-C would go unnoticed until they finish.
        if (PyErr_CheckSignals() < 0) {
            PyErr_Clear();
            say("host: interrupted");
            ended_ = true;
        }
        return ended_;
    }

    void begin_frames() {
        // Restarts the frame clock, so time spent between commands neither shows up in the next dt
        // nor counts as being behind. The first frame comes one full period later.
        last_frame_ = Clock::now();
        next_tick_ = last_frame_ + to_duration(period_);
    }

    static Clock::duration to_duration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // A wait for the clock or the terminal: with the interpreter lock released,
    // unless this host keeps it between frames.
    template <class Wait>
    void outside_python(Wait&& wait) {
        // While the lock is kept, the app's own threads cannot run Python code during the wait.
        if (opt_.hold_lock) {
            wait();
            return;
        }
        Py_BEGIN_ALLOW_THREADS
        wait();
        Py_END_ALLOW_THREADS
    }

    void sleep_until(Clock::time_point when) {
        outside_python([&] { std::this_thread::sleep_until(when); });
    }

    // acUpdate, then the render callbacks of the windows on screen.
    void frame() {
        // The app gets the time that really passed since the last frame, not the nominal period.
        auto now = Clock::now();
        double dt = std::chrono::duration<double>(now - last_frame_).count();
        last_frame_ = now;
        next_tick_ += to_duration(period_);
        // Ticks advance from the last tick, not from now, so small delays do not add up. At 60
        // fps, a frame due at 100 ms that starts at 105 is followed by one at 116.7. If it starts
        // at 130, that tick is already past and the next becomes 146.7.
        if (next_tick_ < now) next_tick_ = now + to_duration(period_);  // behind: no burst
        ++frames_run_;
        if (update_) {
            // Timed alone: the arguments before, an error's report after.
            Ref args = Ref::steal(Py_BuildValue("(d)", dt));
            auto began = Clock::now();
            Ref done = Ref::steal(args ? PyObject_CallObject(update_.get(), args.get()) : nullptr);
            auto took = Clock::now() - began;
            if (!done) report("acUpdate");
            // Written before the render callbacks run, so the counts do not include what those add
            // in this frame. An app without acUpdate gets no frame lines at all.
            if (!opt_.frame_times.empty()) time_frame(took);
        }
        if (opt_.hold_lock) {
            render_held(dt);
        } else {
            Ref rendered = Ref::steal(PyObject_CallMethod(sim_, "render_visible", "d", dt));
            if (!rendered) report("a render callback");
        }
        report_plays();
    }

    // One line of --frame-times. The counts are read through attributes and
    // items, so that recording them runs no Python code in either lock mode.
    void time_frame(Clock::duration took) {
        // A list that cannot be read leaves -1 in its column, and its error is cleared, so each
        // line keeps four fields.
        Py_ssize_t counts[2] = {-1, -1};
        Ref lists[2] = {held_state("ac", "_state", "log"), held_state("winsound", "_s", "plays")};
        for (int i = 0; i < 2; ++i) {
            if (lists[i]) counts[i] = PyObject_Size(lists[i].get());
            if (counts[i] < 0) PyErr_Clear();
        }
        char line[96];
        std::snprintf(line, sizeof line, "%ld %lld %zd %zd\n", frames_run_,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                      counts[0], counts[1]);
        // Collected in memory, so no file is written between frames.
        frame_times_ += line;
    }

public:
    // Writes what --frame-times recorded; false when the file cannot be written.
    bool write_frame_times() {
        if (opt_.frame_times.empty()) return true;
        std::ofstream out(opt_.frame_times, std::ios::binary);
        out << frame_times_;
        // Closed before the test, because a write that fails only when the buffer is flushed shows
        // in the stream's state from then on.
        out.close();
        if (!out) complain("cannot write the frame times to " + opt_.frame_times);
        return static_cast<bool>(out);
    }

private:

    // A host whose modules are native runs no Python code between the app's
    // calls, so that no bytecode hands the lock to a waiting thread: with
    // --hold-lock this host reads the stand-ins' state through attributes and
    // items only, and calls the render callbacks itself.
    static Ref held_state(const char* module, const char* state, const char* field) {
        // Looks the module up among those loaded instead of importing it, which could run Python
        // code. The lookup sets no error of its own, so one is raised here for the caller to
        // report or clear.
        PyObject* m = PyDict_GetItemString(PySys_GetObject("modules"), module);  // borrowed
        if (!m) {
            PyErr_Format(PyExc_ImportError, "%s is not loaded", module);
            return Ref();
        }
        Ref holder = Ref::steal(PyObject_GetAttrString(m, state));
        return Ref::steal(holder ? PyObject_GetAttrString(holder.get(), field) : nullptr);
    }

    // sim.render_visible(dt), without its Python code: each shown window's
    // render callbacks, windows in id order.
    void render_held(double dt) {
        Ref objects = held_state("ac", "_state", "objects");
        // The sorted list of keys is a copy, so a render callback that creates a control does not
        // upset the walk through the ids.
        Ref ids = Ref::steal(objects ? PyDict_Keys(objects.get()) : nullptr);
        if (!ids || PyList_Sort(ids.get()) < 0) return report("a render callback");
        for (Py_ssize_t i = 0; i < PyList_Size(ids.get()); ++i) {
            PyObject* obj = PyDict_GetItem(objects.get(), PyList_GetItem(ids.get(), i));  // borrowed
            Ref kind = Ref::steal(obj ? PyObject_GetAttrString(obj, "kind") : nullptr);
            Ref visible = Ref::steal(kind ? PyObject_GetAttrString(obj, "visible") : nullptr);
            // -1 stands for a failure in any of the reads above, as well as in the truth test
            // itself.
            int shown = visible ? PyObject_IsTrue(visible.get()) : -1;
            if (shown < 0) return report("a render callback");
            if (!shown || PyUnicode_CompareWithASCIIString(kind.get(), "window") != 0) continue;
            Ref listeners = Ref::steal(PyObject_GetAttrString(obj, "listeners"));
            PyObject* render = listeners ? PyDict_GetItemString(listeners.get(), "render") : nullptr;  // borrowed
            // Two cases leave render null: the listeners could not be read, which is an error, or
            // they hold no "render" entry, which is normal and skipped below.
            if (!render && !listeners) return report("a render callback");
            if (!render) continue;  // a window with no render callback
            // A copy of the callbacks, so one that adds or removes a listener changes the next
            // frame and not this pass.
            Ref callbacks = Ref::steal(PySequence_List(render));
            if (!callbacks) return report("a render callback");
            for (Py_ssize_t j = 0; j < PyList_Size(callbacks.get()); ++j) {
                Ref done = Ref::steal(PyObject_CallFunction(PyList_GetItem(callbacks.get(), j), "d", dt));
                // An error in one callback is reported and the rest still run, unlike a failed
                // read of the window's state, which ends the pass for this frame.
                if (!done) report("a render callback");
            }
        }
    }

    // The terminal hears of each sound the app plays: when the host first sees
    // it playing, and once it has ended.
    void report_plays() {
        Ref plays;
        if (opt_.hold_lock) {
            plays = held_state("winsound", "_s", "plays");
        } else {
            Ref winsound = Ref::steal(PyImport_ImportModule("winsound"));
            Ref sound_sim = Ref::steal(winsound ? PyObject_GetAttrString(winsound.get(), "sim") : nullptr);
            plays = Ref::steal(sound_sim ? PyObject_CallMethod(sound_sim.get(), "plays", nullptr) : nullptr);
        }
        // No list of plays is not worth a report: the error is dropped and the next frame tries
        // again.
        if (!plays || !PyList_Check(plays.get())) {
            PyErr_Clear();
            return;
        }
        // plays_seen_ is the index of the first play not yet told as ended. With A ended and B
        // running, A is told as played, the index becomes 1, B is told as playing and the loop
        // stops. Once B ends, a later frame tells that and moves on to 2. A sound that starts and
        // ends between two frames is told only as played.
        for (; plays_seen_ < PyList_Size(plays.get()); ++plays_seen_) {
            PyObject* play = PyList_GetItem(plays.get(), plays_seen_);  // borrowed
            Ref ended = Ref::steal(PyObject_GetAttrString(play, "ended"));
            Ref path = Ref::steal(ended ? PyObject_GetAttrString(play, "path") : nullptr);
            Ref duration = Ref::steal(path ? PyObject_GetAttrString(play, "duration") : nullptr);
            if (!ended || !path || !duration) {
                PyErr_Clear();
                return;
            }
            if (ended.get() == Py_None) {
                // start_told_ keeps a sound that lasts many frames from being announced in each of
                // them.
                if (!start_told_) say("host: playing " + to_string_or_repr(path.get()));
                start_told_ = true;
                return;
            }
            start_told_ = false;
            char seconds[32];
            double took = PyFloat_AsDouble(duration.get());
            // -1.0 is also a possible value, so only a pending error marks failure. It is cleared
            // and the line then shows -1.00.
            if (took == -1.0 && PyErr_Occurred()) PyErr_Clear();
            std::snprintf(seconds, sizeof seconds, "%.2f", took);
            say("host: played " + to_string_or_repr(path.get()) + " (" + seconds + " s)");
        }
    }

    // A str is shown bare; anything else, such as bytes or None, is shown by its repr.
    static std::string to_string_or_repr(PyObject* obj) {
        return PyUnicode_Check(obj) ? to_string(obj) : to_repr(obj);
    }

    void run_frames(long count) {
        begin_frames();
        for (long i = 0; i < count && !stopping(); ++i) {
            sleep_until(next_tick_);
            frame();
        }
    }

    void run_for(double seconds) {
        begin_frames();
        auto end = last_frame_ + to_duration(seconds);
        // Runs the frames whose tick falls no later than the end. With --fps 4 and frames on time,
        // wait 1 runs four, at 0.25, 0.5, 0.75 and 1.0 s.
        while (next_tick_ <= end && !stopping()) {
            sleep_until(next_tick_);
            frame();
        }
        // Covers what is left after the last tick: wait 0.3 at --fps 4 runs one frame at 0.25 s
        // and sleeps the remaining 0.05.
        if (!ended_) sleep_until(end);
    }

    void shutdown() {
        // Kept apart from ended_, since Ctrl-C sets only ended_ and acShutdown must still be
        // called after it. Set before the call, so the app is asked to shut down only once.
        if (shut_down_) return;
        shut_down_ = true;
        ended_ = true;
        if (shutdown_) {
            Ref none = Ref::steal(PyTuple_New(0));
            call_app(shutdown_.get(), none.get(), "acShutdown");
        }
    }

    // An error from the lookup is taken to mean that nothing has this title. It is noted in the
    // host log and does not count as a malformed line, so the exit status stays as it was.
    Ref find(const std::string& text) {
        Ref id = Ref::steal(PyObject_CallMethod(sim_, "find", "s", text.c_str()));
        if (!id) {
            PyErr_Clear();
            host_log("host: no window or control is titled '" + text + "'");
        }
        return id;
    }

    // A driver action on a window or control; errors carry the app's traceback.
    void act(const char* method, const std::string& target, PyObject* value = nullptr) {
        Ref id = find(target);
        if (!id) return;
        Ref name = Ref::steal(PyUnicode_FromString(method));
        // The argument list ends at the first null. Without a value the method therefore gets the
        // id alone, and with one it gets both.
        Ref done = Ref::steal(name ? PyObject_CallMethodObjArgs(sim_, name.get(), id.get(), value, nullptr) : nullptr);
        if (!done) report(std::string(method) + " '" + target + "'");
    }

    // A malformed line: reported, skipped, and a failed run unless typed at a tty.
    void bad(std::size_t number, const std::string& line, const std::string& why, bool counts) {
        complain("line " + std::to_string(number) + ": " + why + ": " + line);
        if (counts) clean_ = false;
    }

    void print_log() {
        Ref lines;
        if (opt_.hold_lock) {
            Ref log = held_state("ac", "_state", "log");
            // Copied into a list because the code below uses list calls on it.
            if (log) lines = Ref::steal(PySequence_List(log.get()));
        } else {
            lines = Ref::steal(PyObject_CallMethod(sim_, "log_lines", nullptr));
        }
        if (!lines) {
            report("reading the host log");
            return;
        }
        Py_ssize_t n = PyList_Size(lines.get());
        say("--- host log: " + std::to_string(n) + " lines ---");
        for (Py_ssize_t i = 0; i < n; ++i) say(to_string(PyList_GetItem(lines.get(), i)));
        say("--- end of host log ---");
    }

    void look() {
        Ref drawing = Ref::steal(PyObject_CallMethod(sim_, "look", nullptr));
        if (!drawing) {
            report("drawing the windows");
            return;
        }
        say(to_string(drawing.get()));
    }

    void execute(std::string line, std::size_t number, bool strict = true) {
        // A # starts a comment only after a space or tab, so "click A#1" keeps its label whole.
        std::size_t comment = line.find(" #");
        if (comment != std::string::npos) line.erase(comment);
        comment = line.find("\t#");
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty() || words[0][0] == '#') return;
        std::string rest;
        // Words are joined again with single spaces, so a label typed with wider gaps still
        // matches one that has single ones.
        for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
        const std::string echo = "> " + (words.size() > 1 ? words[0] + " " + rest : words[0]);
        say(echo);
        // Recorded before the command runs, so the frames it causes come after its line.
        if (!opt_.frame_times.empty()) frame_times_ += echo + "\n";

        const std::string& cmd = words[0];
        const Command* command = find_command(cmd);
        if (!command) {
            bad(number, line, "unknown command '" + cmd + "'", strict);
            return;
        }
        if (!command->takes_arguments && words.size() > 1) {
            bad(number, line, cmd + " takes no argument", strict);
            return;
        }
        double number_arg = 0;
        if (cmd == "show") {
            act("show", opt_.window);
        } else if (cmd == "dismiss") {
            act("dismiss", opt_.window);
        } else if (cmd == "click") {
            if (rest.empty()) bad(number, line, "click wants the label of a control", strict);
            else act("click", rest);
        } else if (cmd == "spinner") {
            if (words.size() < 2 || !parse_number(words.back(), number_arg)) {
                bad(number, line, "spinner wants [LABEL] VALUE", strict);
            } else {
                std::string label = "Sounds level";
                // The last word is the value and everything before it the label. For "spinner
                // Sounds level 3", rest has 14 characters; less 1 for the value and 1 for the
                // space leaves 12, "Sounds level".
                if (words.size() > 2) label = rest.substr(0, rest.size() - words.back().size() - 1);
                Ref value = Ref::steal(PyFloat_FromDouble(number_arg));
                if (value) act("set_spinner", label, value.get());
                else report("spinner");
            }
        } else if (cmd == "speed") {
            if (words.size() != 2 || !parse_number(words[1], number_arg)) {
                bad(number, line, "speed wants KMH", strict);
            } else {
                Ref done = Ref::steal(PyObject_CallMethod(sim_, "set_speed", "d", number_arg));
                if (!done) report("speed");
            }
        } else if (cmd == "frames") {
            // The number must survive a round trip through long: 2.5 becomes 2, differs and is
            // refused.
            if (words.size() != 2 || !parse_number(words[1], number_arg) || number_arg < 0 ||
                number_arg != static_cast<double>(static_cast<long>(number_arg))) {
                bad(number, line, "frames wants a whole number", strict);
            } else {
                run_frames(static_cast<long>(number_arg));
            }
        } else if (cmd == "wait") {
            // The negated comparison also refuses NaN, which a plain test for less than zero would
            // let through.
            if (words.size() != 2 || !parse_number(words[1], number_arg) || !(number_arg >= 0)) {
                bad(number, line, "wait wants SECONDS", strict);
            } else {
                run_for(number_arg);
            }
        } else if (cmd == "log") {
            print_log();
        } else if (cmd == "help") {
            std::fputs(command_help().c_str(), stdout);
            std::fflush(stdout);
        } else if (cmd == "look") {
            look();
        } else if (cmd == "shutdown") {
            shutdown();
        }
        // Unknown commands and unwanted arguments have returned before this point, so they draw
        // nothing; a command whose own argument check failed still does.
        if (opt_.look_after_each && cmd != "look" && cmd != "help" && cmd != "log") look();
    }

    // Held by reference, so the options must outlive the Host.
    const Options& opt_;
    // Borrowed: run() holds the owning reference, declared so that it outlives the Host.
    PyObject* sim_;
    Py_ssize_t plays_seen_ = 0;
    // Counts over the whole session, not per command, and numbers the lines of --frame-times from
    // 1.
    long frames_run_ = 0;
    std::string frame_times_;
    bool start_told_ = false;
    double period_;
    // Owned references to the app's functions, released with the Host and so before the
    // interpreter is finalized.
    Ref main_, update_, shutdown_;
    Clock::time_point last_frame_ = Clock::now(), next_tick_ = Clock::now();
    bool ended_ = false, shut_down_ = false, clean_ = true;
};

bool start_interpreter(const char* program) {
    PyConfig config;
    // Isolated: the pyenv or virtualenv variables of whoever runs us must not
    // leak into the host's interpreter.
    PyConfig_InitIsolatedConfig(&config);
    // The isolated configuration leaves signal handlers off. stopping() depends on Python's
    // handler to turn Ctrl-C into an exception.
    config.install_signal_handlers = 1;
    // Unbuffered, so what the app prints comes out in order with the lines from say().
    config.buffered_stdio = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program);
    if (!PyStatus_Exception(status)) status = PyConfig_SetString(&config, &config.stdio_encoding, L"utf-8");
    // Text that UTF-8 cannot encode, such as a lone surrogate, is printed as an escape instead of
    // raising an error in the app.
    if (!PyStatus_Exception(status)) status = PyConfig_SetString(&config, &config.stdio_errors, L"backslashreplace");
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    // Reached on success and failure alike, because each step above is skipped once one has
    // failed. Python has its own copy of the settings by now.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        complain(std::string("cannot start Python: ") + (status.err_msg ? status.err_msg : "unknown error"));
        return false;
    }
    return true;
}

// ac.getCarState as a host with a native ac module serves it (--native-car-state, --hold-lock):
// the stand-in's answer and call record, without running its Python code.
// (Failures injected with ac.sim.fail do not apply to it.)
PyObject* native_car_state(PyObject* ac, PyObject* args) {
    PyObject *car, *what;
    if (!PyArg_ParseTuple(args, "OO:getCarState", &car, &what)) return nullptr;
    Ref state = Ref::steal(PyObject_GetAttrString(ac, "_state"));
    Ref calls = Ref::steal(state ? PyObject_GetAttrString(state.get(), "calls") : nullptr);
    Ref call = Ref::steal(calls ? Py_BuildValue("(sO)", "getCarState", args) : nullptr);
    if (!call || PyList_Append(calls.get(), call.get()) < 0) return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    int other_car = zero ? PyObject_RichCompareBool(car, zero.get(), Py_NE) : -1;
    if (other_car != 0) {
        if (other_car > 0) PyErr_Format(PyExc_LookupError, "ac.getCarState: the stand-in has car 0 only, not %R", car);
        return nullptr;
    }
    PyObject* acsys = PyDict_GetItemString(PySys_GetObject("modules"), "acsys");  // borrowed
    Ref cs = Ref::steal(acsys ? PyObject_GetAttrString(acsys, "CS") : nullptr);
    Ref kmh_per = Ref::steal(cs ? PyObject_GetAttrString(ac, "_KMH_PER") : nullptr);
    Ref speed = Ref::steal(kmh_per ? PyObject_GetAttrString(state.get(), "speed_kmh") : nullptr);
    if (!speed || !PyDict_Check(kmh_per.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "ac.getCarState: the stand-in ac is not set up");
        return nullptr;
    }
    PyObject *name, *factor;  // borrowed
    for (Py_ssize_t pos = 0; PyDict_Next(kmh_per.get(), &pos, &name, &factor);) {
        Ref selector = Ref::steal(PyObject_GetAttr(cs.get(), name));
        int same = selector ? PyObject_RichCompareBool(what, selector.get(), Py_EQ) : -1;
        if (same < 0) return nullptr;
        if (same) return PyNumber_TrueDivide(speed.get(), factor);
    }
    PyErr_Format(PyExc_ValueError, "ac.getCarState: the stand-in models speed only, not state %R", what);
    return nullptr;
}

// In place of the stand-in's own getCarState, the one call of every frame.
bool serve_car_state_natively(PyObject* ac) {
    static PyMethodDef def = {"getCarState", native_car_state, METH_VARARGS, "Car 0's speed (the host's own, native)."};
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, ac, nullptr));
    return fn && PyObject_SetAttrString(ac, "getCarState", fn.get()) == 0;
}

// Inserting moves later entries back, so callers must add directories in order of position. On
// false a Python error may be pending for the caller to print.
bool put_on_path(const fs::path& dir, Py_ssize_t where) {
    PyObject* path = PySys_GetObject("path");  // borrowed
    Ref entry = Ref::steal(PyUnicode_DecodeFSDefault(dir.c_str()));
    return path && entry && PyList_Insert(path, where, entry.get()) == 0;
}

int run(const Options& opt) {
    std::error_code ec;
    const fs::path app_dir = fs::absolute(fs::path("apps") / "python" / opt.app, ec);
    const fs::path app_file = app_dir / (opt.app + ".py");
    if (ec || !fs::is_regular_file(app_file, ec)) {
        complain("no app file " + app_file.string() + " (run from the folder that holds apps/python/)");
        return 1;
    }
    std::vector<std::string> script;
    if (!opt.script.empty()) {
        std::ifstream in(opt.script);
        if (!in) {
            complain("cannot read the script " + opt.script);
            return 2;
        }
        for (std::string line; std::getline(in, line);) script.push_back(line);
    }
    const fs::path standin = fs::absolute(opt.standin, ec);
    if (ec || !fs::is_regular_file(standin / "ac.py", ec)) {
        complain("no stand-in modules in " + opt.standin + " (ac.py missing)");
        return 1;
    }
    const fs::path log_file(opt.log);
    if (log_file.has_parent_path()) fs::create_directories(log_file.parent_path(), ec);
    if (ec) {
        complain("cannot make the folder of " + opt.log + ": " + ec.message());
        return 1;
    }

    if (!start_interpreter("standin_host")) return 1;
    int status = 0;
    {
        // Stand-ins first, the app's folder next: the app can import its own
        // modules but cannot shadow the host's.
        Ref ac_module, sim, sink;
        if (put_on_path(standin, 0) && put_on_path(app_dir, 1)) ac_module = Ref::steal(PyImport_ImportModule("ac"));
        if (ac_module) sim = Ref::steal(PyObject_GetAttrString(ac_module.get(), "sim"));
        if (sim) sink = Ref::steal(PyObject_CallMethod(sim.get(), "set_log_sink", "sO", opt.log.c_str(), Py_True));
        if (sink && opt.native_car_state && !serve_car_state_natively(ac_module.get())) sink = Ref();
        if (!sink) {
            complain("cannot set up the stand-in modules:\n" + take_traceback());
            status = 1;
        } else {
            Host host(opt, sim.get());
            host.load_app(app_file);
            bool clean = opt.script.empty() ? host.run_stdin() : host.run_script(script);
            if (!clean) status = 2;
            if (!host.write_frame_times() && status == 0) status = 1;
        }
    }
    if (Py_FinalizeEx() < 0 && status == 0) status = 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    int status = 0;
    // Also taken for --help, where status is 0.
    if (!parse_options(argc, argv, opt, status)) return status;
    return run(opt);
}
