#pragma once

namespace vln {
namespace agent {

// Keeps fork() out of the sections that take the locks of Boost.Log's core, which that library
// does not make fork-safe: a log write, a sink registration, a thread's first record; and out of
// every OpenSSL call of the library (ForkGatedOpenSsl.cpp), whose global locks OpenSSL 3 does not
// ready for fork either. A thread of the parent inside one at the fork instant leaves such a lock
// held for ever in the child, where that thread does not exist; the child's first sink
// registration, the first record of each of its own threads, its first TLS connection then wait
// for it for good. The sections take microseconds (an OpenSSL call, milliseconds of a processor)
// and never wait for anything but those libraries' own locks, whose holders are inside too: a
// section that would wait for a file or another thread steps out first (Outside).
//
// Each thread that passes the gate has a slot that says whether it is inside, and which thread
// holds it. The fork's prepare step closes the gate and sleeps until every other thread's slot
// says out; a thread arriving meanwhile sleeps until the gate opens. Nothing waits at the gate but
// for a fork under way, and nothing spins. A thread inside that runs leaves within microseconds
// of its processor time; the fork gives up on one that has not left: one seen stopped (SIGSTOP, a
// tracer) as it looks every 10 ms, at once, and after 2 s, one that waits for a lock of the core
// held by a thread that does not run until the fork returned (a signal handler's fork interrupted
// it, or it was stopped), or one the scheduler did not run for that long (SCHED_IDLE beside busy
// threads). When a signal handler's fork interrupted its
// own thread inside, the fork waits for nobody at all. Such a fork's child may find the core's
// locks held for ever: there every pass says so, and the caller leaves the core alone (its line is
// not written, its sink not registered), while the pass still keeps the child's own forks out of
// what else it guards. The parent's step opens the gate again once no other fork is under way (the
// C library runs each handler outside its own lock, so two threads' forks may be between their
// prepare and parent steps at once); the child's starts it open, with the slots of the parent's
// other threads, which it does not have, out and free.
//
// The steps are registered with pthread_atfork when the library loads, so they run inside every
// handler the host registers after that: the gate closes after the host's prepare handlers and
// opens before its parent and child handlers, which may all call the library. The thread that
// forks passes its own gate from its prepare step to its parent or child step, so that the
// handlers that run in between (one registered before the library loaded, in the child one that
// runs before the child's step) pass it too; a fork never waits for its own thread, whether it
// was inside, entering or waiting when it forked, as from a signal handler that interrupted it.
// A thread may pass the gate again while inside.
class ForkGate {
public:
    // Passes the gate, sleeping while another thread's fork is under way.
    ForkGate() noexcept;
    ~ForkGate();
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;

    // Whether the caller may use the logging core: not in a child whose core may be held.
    bool passed() const noexcept { return passed_; }

    // Out of every gate the thread is inside while it lasts, and back in at its end (sleeping
    // while another thread's fork is under way): around a wait on a file, the network or another
    // thread that a section makes (an OpenSSL call that calls back into code that reads a file or
    // waits for a read), which a fork must not wait for. The thread holds none of the locks the
    // gate keeps from a fork while it is out.
    class Outside {
    public:
        Outside() noexcept;
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        const int depth_;
    };

    // The steps of every fork. Public so that the steps of forks that overlap can be driven one
    // by one.
    static void closeForFork() noexcept;
    static void openInParent() noexcept;
    static void openInChild() noexcept;

    // Whether a fork is under way, so that a thread other than the forking one arriving now
    // sleeps.
    static bool closed() noexcept;

    // Whether the logging core may be used in this process: not in a child forked while some
    // thread may have been inside, nor in its children.
    static bool coreUsable() noexcept;

private:
    const bool passed_;
};

}  // namespace agent
}  // namespace vln
