// The frame loop's hand-over of the interpreter lock to the app's own threads;
// threads.h beside this file says which threads there are and why it exists.
//
// A thread is owed a turn from the moment the app sets it going (a writer
// started, a play requested) until it says, from its own code, that it has
// had it (the writer's host call has returned, the worker is in its play).
// A frame gives the lock up only while a turn is owed, and only until it has
// been taken: a host that released the lock between frames has let the
// thread take it already, and the frame then owes nothing. A thread that
// waits on its own (the worker in a play or pause, a writer on its way out)
// asks the interpreter for the lock when it needs it; a frame's release hands
// the lock to such a thread only once it has asked, and takes it back when
// the thread gives it up.
#include "app/threads/threads.h"

#include "app/module/classes.h"
#include "common/py/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vd::app {

int threads_on_their_way = 0;

namespace {

using py::Ref;
using Clock = std::chrono::steady_clock;

// Bounds for a thread that never says it has had its turn (a writer thread
// whose target was replaced): how long a frame waits for the word before it
// looks whether the thread has ended, and how long it waits in all. A thread
// that says so ends the wait at once; a worker's first traceback, which
// imports and reads sources, takes the longest: about 3.5 ms here, 8 ms in a
// sanitizer build.
constexpr auto kLook = std::chrono::milliseconds(1);
constexpr auto kBudget = std::chrono::milliseconds(20);
// Bounds of how long a thread woken by a release takes to take the lock:
// tens of microseconds, over a hundred on a busy machine. A lock that nobody
// holds is taken back within a few.
constexpr auto kWakeMin = std::chrono::microseconds(30);
constexpr auto kWakeMax = std::chrono::microseconds(150);
constexpr auto kUncontended = std::chrono::microseconds(5);
// How long the lock is offered on after a worker's turn at most: its play's
// set-up takes a few hundred microseconds.
constexpr auto kOffer = std::chrono::milliseconds(2);

// Turns owed, all threads together. Changed under the interpreter lock;
// waited on by a frame that has given the lock up, hence the mutex.
std::mutex g_turn_mutex;
std::condition_variable g_turn_taken;
int g_owed = 0;

void owe() {
    std::lock_guard<std::mutex> lock(g_turn_mutex);
    ++g_owed;
}

void paid(int turns = 1) {
    {
        std::lock_guard<std::mutex> lock(g_turn_mutex);
        g_owed -= turns;
    }
    g_turn_taken.notify_all();
}

int owed() {
    std::lock_guard<std::mutex> lock(g_turn_mutex);
    return g_owed;
}

// Until no turn is owed, or `until`; without the interpreter lock.
void wait_for_turns(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(g_turn_mutex);
    g_turn_taken.wait_until(lock, until, [] { return g_owed <= 0; });
}

// A thread on its way: a writer (player null) or a player's worker, with
// whether the worker is owed its turn. Writers' turns are alike, so they are
// counted, not marked: the writer that has had its turn has no handle on its entry.
struct OnItsWay {
    PyObject* thread;  // owned
    PyObject* player;  // owned; null for a writer
    bool owed;
};
// Changed only under the interpreter lock, but by any thread, and a look at a
// thread (is_alive) runs bytecode, during which another may change it. Never
// freed: the references in it live as long as the interpreter, as the module does.
std::vector<OnItsWay>& on_its_way() {
    static auto* entries = new std::vector<OnItsWay>();
    return *entries;
}
int g_writer_turns = 0;

void counted() { threads_on_their_way = static_cast<int>(on_its_way().size()); }

// The entry of the worker of `player`, or null.
OnItsWay* entry_of(PyObject* player) {
    for (OnItsWay& entry : on_its_way())
        if (entry.player == player) return &entry;
    return nullptr;
}

long g_worker_turns_taken = 0;
// A worker took its turn in a frame's hand-over and has not been seen since:
// its play's set-up may yet be cut short at a file access. Not set where the
// worker took its turn between frames, in a host that released the lock.
bool g_worker_setting_up = false;

void settle_turn(OnItsWay& entry) {
    if (!entry.owed) return;
    entry.owed = false;
    ++g_worker_turns_taken;
    paid();
}

// Drops the entries of threads that have ended, and the turns they were owed,
// looking at `most` threads, each time from where the last look stopped. A
// worker says itself when it is idle again or ends, so workers are looked at
// only with `workers`. False with an exception set.
std::size_t g_next_look = 0;

bool forget_ended(bool workers = false, std::size_t most = SIZE_MAX) {
    std::vector<Ref> threads;
    const auto& looked = on_its_way();
    const std::size_t start = g_next_look;
    for (std::size_t k = 0; k < looked.size() && threads.size() < most; ++k) {
        const OnItsWay& entry = looked[(start + k) % looked.size()];
        if (workers || !entry.player) threads.push_back(Ref::borrow(entry.thread));
        g_next_look = start + k + 1;
    }
    static const py::Name is_alive{"is_alive"};
    std::vector<PyObject*> ended;
    for (const Ref& thread : threads) {
        Ref alive = py::call_method(thread.get(), is_alive);
        int truth = alive ? PyObject_IsTrue(alive.get()) : -1;
        if (truth < 0) return false;
        if (!truth) ended.push_back(thread.get());
    }
    std::vector<Ref> dropped;  // released once the list is whole again
    auto& entries = on_its_way();
    int writers = 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
        OnItsWay& entry = entries[i];
        bool gone = false;
        for (PyObject* thread : ended) gone = gone || thread == entry.thread;
        if (!gone) {
            writers += !entry.player;
            continue;
        }
        settle_turn(entry);
        dropped.push_back(Ref::steal(entry.thread));
        if (entry.player) dropped.push_back(Ref::steal(entry.player));
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // A writer that ended without a word (its target replaced) is owed nothing more.
    if (g_writer_turns > writers) {
        paid(g_writer_turns - writers);
        g_writer_turns = writers;
    }
    counted();
    return true;
}

bool add(PyObject* thread, PyObject* player, bool owed) {
    // Ended threads go here too, so that the list stays short with no frames at all.
    if (!forget_ended(true)) return false;
    Py_INCREF(thread);
    Py_XINCREF(player);
    // A writer's turn is counted, not marked (see OnItsWay).
    on_its_way().push_back({thread, player, owed && player});
    if (owed) owe();
    counted();
    return true;
}

}  // namespace

bool expect_writer(PyObject* thread) {
    if (!add(thread, nullptr, true)) return false;
    ++g_writer_turns;
    return true;
}

void writer_done() {
    if (g_writer_turns == 0) return;  // a direct call of the writer function
    --g_writer_turns;
    paid();
}

bool expect_play(PyObject* player, bool new_request) {
    if (OnItsWay* entry = entry_of(player)) {
        if (new_request && !entry->owed) {
            entry->owed = true;
            owe();
        }
        return true;
    }
    Ref thread = SoundPlayer::thread.get(player);
    return thread && add(thread.get(), player, new_request);
}

void play_not_requested(PyObject* player) {
    if (OnItsWay* entry = entry_of(player)) settle_turn(*entry);
}

void worker_enters_wait(PyObject* player) {
    OnItsWay* entry = entry_of(player);
    if (entry && entry->owed) {
        settle_turn(*entry);
        return;
    }
    g_worker_setting_up = false;  // the play is over: this is its pause
}

void worker_busy(PyObject* player) {
    g_worker_setting_up = false;
    OnItsWay* entry = entry_of(player);
    if (!entry || entry->owed) return;
    entry->owed = true;
    owe();
}

namespace {

void forget_worker(PyObject* player) {
    auto& entries = on_its_way();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        OnItsWay& entry = entries[i];
        if (entry.player != player) continue;
        settle_turn(entry);
        Ref thread = Ref::steal(entry.thread), owner = Ref::steal(entry.player);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        counted();
        return;
    }
}

}  // namespace

void worker_idle(PyObject* player) {
    g_worker_setting_up = false;
    OnItsWay* entry = entry_of(player);
    // Asked again since: the wait returns at once.
    if (entry && !entry->owed) forget_worker(player);
}

void worker_ends(PyObject* player) {
    g_worker_setting_up = false;
    forget_worker(player);
}

namespace {

// A worker's play begins with work of its own in the interpreter (the stand-in
// of the host's player reads and checks the file) before it waits, and it
// gives the lock up at each file access on the way. The frame takes the lock
// back at the first of them, and offers it again for as long as someone else
// had it meanwhile: once it comes back uncontended, the worker waits.
// `wake`: how long the worker took to take its turn, an upper bound of how
// long a woken thread takes to take the lock on this machine.
void offer_until_uncontended(Clock::duration wake, Clock::time_point until) {
    wake = std::clamp<Clock::duration>(wake, kWakeMin, kWakeMax);
    // Twice in a row: once may only mean the worker was inside a file access.
    for (int uncontended = 0; uncontended < 2;) {
        PyThreadState* state = PyEval_SaveThread();
        for (auto woken = Clock::now() + wake; Clock::now() < woken;) std::this_thread::yield();
        const auto asked = Clock::now();
        PyEval_RestoreThread(state);
        const auto now = Clock::now();
        if (now >= until) return;
        uncontended = now - asked < kUncontended ? uncontended + 1 : 0;
    }
}

}  // namespace

namespace {

// While a turn is owed, within kBudget. A worker whose play fails during the
// offers after its turn is owed one more (its traceback): it has it in this
// frame too.
bool serve_owed_turns() {
    const auto until = Clock::now() + kBudget;
    do {
        const long worker_turns = g_worker_turns_taken;
        const auto began = Clock::now();
        auto taken = began;
        do {
            PyThreadState* state = PyEval_SaveThread();
            wait_for_turns(std::min(until, Clock::now() + kLook));
            taken = Clock::now();
            PyEval_RestoreThread(state);
            if (!forget_ended()) return false;
        } while (owed() > 0 && Clock::now() < until);
        if (g_worker_turns_taken != worker_turns) {
            g_worker_setting_up = true;
            offer_until_uncontended(taken - began, std::min(until, Clock::now() + kOffer));
        }
    } while (owed() > 0 && Clock::now() < until);
    return true;
}

}  // namespace

bool hand_over_lock() {
    if (owed() > 0) return serve_owed_turns();
    // Nothing owed: a release hands the lock to a thread that has asked the
    // interpreter for it, and to no other, and returns once that one has
    // taken it; the lock comes back when that thread is done or waits. While
    // a worker may be setting up its play, a release that had to wait so
    // served it resuming a set-up cut short at a file access: the lock is
    // offered on, as after its turn, and should the play fail meanwhile, its
    // traceback's turn is served in this frame.
    const auto began = Clock::now();
    PyThreadState* state = PyEval_SaveThread();
    const bool taken = Clock::now() - began >= kWakeMin;
    PyEval_RestoreThread(state);
    if (taken && g_worker_setting_up) {
        offer_until_uncontended(kWakeMax, Clock::now() + kOffer);
        if (owed() > 0) return serve_owed_turns();
    }
    // One look a frame: a look runs bytecode, and the writers of one event
    // end at about the same time.
    return forget_ended(false, 1);
}

}  // namespace vd::app
