// The frame loop's hand-over of the interpreter lock to the app's own threads;
// threads.h beside this file says which threads there are and why it exists.
//
// A thread is owed a turn from the moment the app sets it going (a writer
// started, a play requested) until it says, from its own code, that it has
// had it (the writer's host call has returned, the worker is in its play).
// A frame gives the lock up only while a turn is owed, and only until it has
// been taken: a host that released the lock between frames has let the
// thread take it already, and the frame then owes nothing. After a worker's
// turn in a frame, its play's set-up is offered the lock within a budget per
// frame. A worker in its play or pause asks the interpreter for the lock when
// it needs it: the frames give nothing up until that wait may have ended, and
// then a release hands the lock to it only once it has asked, and takes it
// back when the worker gives it up.
#include "app/threads/threads.h"

#include "app/module/classes.h"
#include "common/py/runtime.h"

#include <algorithm>
#include <chrono>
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
// What a frame spends on a play's set-up (a few hundred microseconds) beyond
// the turns it owes: no offer is begun once the frame's hand-over has taken
// kSetUpBudget, and a turn that took kSplit leaves the set-up to the next
// frame, which offers the lock for up to kOffer. A worker left waiting for
// the lock has it at the next frame's offer.
constexpr auto kOffer = std::chrono::milliseconds(2);
constexpr auto kSetUpBudget = std::chrono::microseconds(450);
constexpr auto kSplit = std::chrono::microseconds(250);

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

// Frames in a row whose offers came back uncontended, and frames since the
// worker's turn.
int g_set_up_quiet_frames = 0;
int g_set_up_frames = 0;
// The end of the worker's wait, where it is known: until then it needs
// nothing of a frame, once its set-up is done.
Clock::time_point g_worker_wakes = Clock::time_point::min();
// Should the wait end early (a play cut short), the worker has the lock at
// the latest this many frames later.
constexpr int kRecheck = 8;
int g_frames_skipped = 0;

// The frame's lock given up; its thread state kept to take the lock back.
class Released {
public:
    Released() : state_(PyEval_SaveThread()) {}
    ~Released() { take_back(); }
    void take_back() {
        if (!state_) return;
        PyEval_RestoreThread(state_);
        state_ = nullptr;
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// A worker took its turn in a frame's hand-over, and neither has it been seen
// since nor have two frames in a row found its set-up done: the set-up may
// still need the lock. Not set where the worker took its turn between frames,
// in a host that released the lock.
bool g_worker_setting_up = false;

void settle_turn(OnItsWay& entry) {
    if (!entry.owed) return;
    entry.owed = false;
    ++g_worker_turns_taken;
    paid();
}

// Drops the entries of threads that have ended, and the turns they were owed.
// A worker says itself when it is idle again or ends, so workers are looked at
// only with `workers`. False with an exception set.
bool forget_ended(bool workers = false) {
    std::vector<Ref> threads;
    for (const OnItsWay& entry : on_its_way())
        if (workers || !entry.player) threads.push_back(Ref::borrow(entry.thread));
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

// Writers that have all had their turns need nothing more: their threads end
// on their own, or wait for their next batch.
void forget_writers() {
    std::vector<Ref> dropped;  // released once the list is whole again
    auto& entries = on_its_way();
    for (std::size_t i = entries.size(); i-- > 0;) {
        if (entries[i].player) continue;
        dropped.push_back(Ref::steal(entries[i].thread));
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
    counted();
}

bool add(PyObject* thread, PyObject* player, bool owed) {
    // Ended threads go here too, and writers that have all had their turns, so
    // that the list stays short with no frames at all.
    if (!forget_ended(true)) return false;
    if (g_writer_turns == 0) forget_writers();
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

void worker_enters_wait(PyObject* player, double seconds) {
    // An hour and more is no wait the frames can count on (nor NaN).
    const bool known = seconds >= 0 && seconds < 3600;
    g_worker_wakes = known ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds))
                           : Clock::time_point::min();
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
// had it meanwhile: once it comes back uncontended, the worker waits. No offer
// is begun after `until`.
// `wake`: how long the worker took to take its turn, an upper bound of how
// long a woken thread takes to take the lock on this machine.
// True when the worker is done with its set-up: the lock came back
// uncontended twice in a row before `until`.
bool offer_until_uncontended(Clock::duration wake, Clock::time_point until) {
    wake = std::clamp<Clock::duration>(wake, kWakeMin, kWakeMax);
    // Twice in a row: once may only mean the worker was inside a file access.
    int uncontended = 0;
    while (uncontended < 2 && Clock::now() < until) {
        Released released;
        for (auto woken = Clock::now() + wake; Clock::now() < woken;) std::this_thread::yield();
        const auto asked = Clock::now();
        released.take_back();
        uncontended = Clock::now() - asked < kUncontended ? uncontended + 1 : 0;
    }
    return uncontended >= 2;
}

// While a turn is owed, within kBudget. After a worker's turn its play's
// set-up is offered the lock within the frame's budget for it; a worker whose
// play fails meanwhile is owed one more turn (its traceback) and has it in
// this frame too.
bool serve_owed_turns(Clock::time_point frame_began) {
    const auto until = Clock::now() + kBudget;
    do {
        const long worker_turns = g_worker_turns_taken;
        const auto began = Clock::now();
        auto taken = began;
        do {
            Released released;
            wait_for_turns(std::min(until, Clock::now() + kLook));
            taken = Clock::now();
            released.take_back();
            if (!forget_ended()) return false;
        } while (owed() > 0 && Clock::now() < until);
        if (g_worker_turns_taken != worker_turns) {
            g_worker_setting_up = true;
            g_set_up_quiet_frames = 0;
            g_set_up_frames = 0;
            if (Clock::now() - frame_began < kSplit)
                offer_until_uncontended(taken - began, std::min(until, frame_began + kSetUpBudget));
        }
    } while (owed() > 0 && Clock::now() < until);
    return true;
}

}  // namespace

bool hand_over_lock() {
    const auto began = Clock::now();
    if (owed() > 0) return serve_owed_turns(began);
    // Nothing owed: every writer has had its turn, and what is left is a worker
    // between the steps of its play, which asks the interpreter for the lock
    // when it needs it. While it may be setting up its play after a turn this
    // frame loop served, the lock is offered to it, within the frame's budget
    // for that; should the play fail meanwhile, its traceback's turn is served
    // in this frame. Else the frame gives nothing up while the wait the worker
    // is in lasts, and one release once it may have ended: the release hands
    // the lock to a thread that has asked for it, and to no other, and returns
    // once that one has taken it; the lock comes back when that thread is done
    // or waits.
    forget_writers();
    if (threads_on_their_way == 0) return true;
    if (g_worker_setting_up) {
        // The frame after the turn's sees the set-up through: plays start within
        // two frames, however slow the machine. It is done once two frames in a
        // row found it so: a file access may take longer than an offer.
        const auto budget = g_set_up_frames++ == 0 ? kOffer : kSetUpBudget;
        const bool quiet = offer_until_uncontended(kWakeMax, began + budget);
        g_set_up_quiet_frames = quiet ? g_set_up_quiet_frames + 1 : 0;
        if (g_set_up_quiet_frames >= 2) g_worker_setting_up = false;
        return owed() > 0 ? serve_owed_turns(began) : true;
    }
    if (began < g_worker_wakes && ++g_frames_skipped % kRecheck != 0) return true;
    Released released;
    return true;
}

}  // namespace vd::app
