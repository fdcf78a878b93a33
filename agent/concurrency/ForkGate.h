#pragma once

namespace vln {
namespace agent {

// Keeps fork() out of the sections that take the locks of a library below which that library
// does not make fork-safe: Boost.Log's core, whose one lock guards its sinks, global attributes
// and every thread's first record, and the C library's getaddrinfo, whose lock guards its view
// of the host's interface addresses. A thread of the parent inside such a section at the fork
// instant leaves that lock held for ever in the child, where it does not exist; the child's
// first sink registration, the first record of each of its own threads, or its first name
// resolution then waits for it for good. The fork's prepare handler closes the gate and waits
// for the threads inside to leave (a log write or a sink registration: microseconds; a name
// resolution: microseconds for a numeric or local host, up to the resolver's timeout for one
// whose DNS server does not answer); the parent's handler opens it
// again once no other fork is under way (the C library runs each handler outside its own lock,
// so two threads' forks may be between their prepare and parent steps at once), and the child's
// starts it open and empty, as its parent's threads are not there. Nothing waits at the gate but
// for a fork under way. A thread may pass it again while inside.
class ForkGate {
public:
    // Passes the gate, waiting while a fork is under way.
    ForkGate() noexcept;
    ~ForkGate();
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;

    // The steps of every fork, registered with pthread_atfork at the first pass. Public so that
    // the steps of forks that overlap can be driven one by one.
    static void closeForFork() noexcept;
    static void openInParent() noexcept;
    static void openInChild() noexcept;

    // Whether a fork is under way, so that a thread arriving now waits.
    static bool closed() noexcept;
};

}  // namespace agent
}  // namespace vln
