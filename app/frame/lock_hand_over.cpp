// The frame loop's hand-over of the interpreter lock to the app's own threads.
//
// The writers and the player's worker run only while they hold the lock. The
// interpreter passes it on from a thread that runs bytecode; the app's frame
// path runs none, and a host may keep the lock between frames, so without
// this a thread the app starts could wait for the lock until some other code
// happens to give it up.
#include "app/frame/frame.h"
#include "common/py/runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vd::app {

int threads_on_their_way = 0;

namespace {

using py::Ref;
using Clock = std::chrono::steady_clock;

// How long each turn leaves the lock free. A thread that has waited the
// interpreter's switch interval gets the lock at the release itself; the pause
// covers one that began waiting just before, which a release and an immediate
// re-take would leave waiting (at frame rates above 200 Hz, for good).
constexpr auto kTurn = std::chrono::microseconds(200);
// How much of a frame the turns may take while threads are on their way; they
// end as soon as every thread is done or waits. A worker's first traceback,
// which imports and reads sources, takes the longest: about 3.5 ms here.
constexpr auto kBudget = std::chrono::milliseconds(5);

// A play first reads and checks its file, and fails there when it does: a
// worker counts as waiting in a play or pause only once it has been in it
// that long.
constexpr auto kSetUp = std::chrono::milliseconds(10);

// Atomic: the frame reads them while the lock is free.
std::atomic<int> g_in_a_wait{0};
std::atomic<Clock::rep> g_wait_began{0};
// Writers started and not yet through their host call. Only a hint: a writer
// thread whose target was replaced never says it is done, and a direct call of
// the writer function says so for nobody; every writer thread's end sets it right.
std::atomic<int> g_writers_running{0};

// Whether no writer runs and the workers of `players` players all wait in a play or pause.
bool quiet(int players) {
    if (g_writers_running.load() > 0) return false;
    return players == 0 || (players <= g_in_a_wait.load() &&
                            Clock::now() - Clock::time_point(Clock::duration(g_wait_began.load())) >= kSetUp);
}

// (thread, event or None) of each thread on its way, in the order they came.
// Never freed: it lives as long as the interpreter, as the module does.
PyObject* g_expected = nullptr;

int forget_threads_done();

bool expect(PyObject* thread, PyObject* event) {
    if (!g_expected && !(g_expected = PyList_New(0))) return false;
    // Not only a frame forgets the threads done: a host that runs no frames, or
    // none any more after acShutdown, would keep every writer that ever logged.
    if (forget_threads_done() < 0) return false;
    Ref entry = Ref::steal(PyTuple_Pack(2, thread, event));
    if (!entry || PyList_Append(g_expected, entry.get()) < 0) return false;
    threads_on_their_way = static_cast<int>(PyList_Size(g_expected));
    return true;
}

// Asked on every turn of a hand-over: names made once.
const py::Name kIsAlive{"is_alive"}, kIsSet{"is_set"};

int truth_of(PyObject* o, const py::Name& method) {
    Ref result = py::call_method(o, method);
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// A thread is on its way while it lives and, for the player, while its event
// is set: from the request until the worker has settled.
int still_on_its_way(PyObject* entry) {
    int alive = truth_of(PyTuple_GetItem(entry, 0), kIsAlive);
    PyObject* event = PyTuple_GetItem(entry, 1);  // borrowed, held by the entry
    if (alive <= 0 || event == Py_None) return alive;
    return truth_of(event, kIsSet);
}

}  // namespace

void worker_enters_wait() {
    g_wait_began.store(Clock::now().time_since_epoch().count());
    ++g_in_a_wait;
}

void worker_leaves_wait() { --g_in_a_wait; }

bool expect_writer(PyObject* thread) {
    if (!expect(thread, Py_None)) return false;
    ++g_writers_running;
    return true;
}

void writer_done() {
    for (int running = g_writers_running.load(); running > 0;)
        if (g_writers_running.compare_exchange_weak(running, running - 1)) return;
}

bool expect_play(PyObject* player) {
    Ref event = SoundPlayer::play_event.get(player);
    Ref thread = event ? SoundPlayer::thread.get(player) : Ref();
    if (!thread) return false;
    // One entry per request, however often it is repeated while it plays.
    for (Py_ssize_t i = 0; g_expected && i < PyList_Size(g_expected); ++i)
        if (PyTuple_GetItem(PyList_GetItem(g_expected, i), 1) == event.get()) return true;
    return expect(thread.get(), event.get());
}

namespace {

// The number of players among the threads on their way, or -1 with an exception set.
int forget_threads_done() {
    int players = 0;
    // Newer entries come at the end while the checks below run Python code.
    for (Py_ssize_t i = PyList_Size(g_expected); i-- > 0;) {
        Ref entry = Ref::borrow(PyList_GetItem(g_expected, i));
        int on_its_way = still_on_its_way(entry.get());
        if (on_its_way < 0) return -1;
        if (!on_its_way && PySequence_DelItem(g_expected, i) < 0) return -1;
        if (on_its_way && PyTuple_GetItem(entry.get(), 1) != Py_None) ++players;
    }
    threads_on_their_way = static_cast<int>(PyList_Size(g_expected));
    if (players == threads_on_their_way) g_writers_running = 0;  // every writer thread has ended
    return players;
}

}  // namespace

bool hand_over_lock() {
    const auto until = Clock::now() + kBudget;
    for (;;) {
        int players = forget_threads_done();
        if (players < 0) return false;
        if (threads_on_their_way == 0) return true;
        bool all_waiting = players == threads_on_their_way && quiet(players);
        PyThreadState* state = PyEval_SaveThread();
        std::this_thread::sleep_for(kTurn);
        // A running thread runs on until it is done or waits: taking the lock
        // back would cut it short at each file access, a traceback's many reads.
        while (!quiet(players) && Clock::now() < until) std::this_thread::sleep_for(kTurn / 4);
        PyEval_RestoreThread(state);
        if (all_waiting || Clock::now() >= until) return true;
    }
}

}  // namespace vd::app
