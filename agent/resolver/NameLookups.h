#pragma once

#include <chrono>
#include <cstddef>

namespace vln {
namespace agent {
namespace resolver {

// The process's record of the library's name lookups under way: what term cancels, and the
// time-out each lookup gets. Made once per process (a forked child makes its own record at its
// first lookup, its parent's threads and their lookups not being there), never destroyed.

// While one lives, no lookup of the library waits for the network: those under way return at
// once with a failure, and those that start fail at once. Term holds one, so that it never
// waits for a name server that does not answer; lookups are open again once every one has
// gone.
class LookupsClosed {
public:
    LookupsClosed();
    ~LookupsClosed();
    LookupsClosed(const LookupsClosed&) = delete;
    LookupsClosed& operator=(const LookupsClosed&) = delete;
};

// Held by every live HTTP client with its exchanges' time-out: a lookup takes no longer than
// the shortest time-out of the clients alive when it starts (kTimeoutWithoutClients when none
// is), so that an exchange never outlasts its time-out waiting for its name.
class LookupTimeoutLease {
public:
    static constexpr std::chrono::seconds kTimeoutWithoutClients{30};

    explicit LookupTimeoutLease(std::chrono::microseconds timeout);
    ~LookupTimeoutLease();
    LookupTimeoutLease(const LookupTimeoutLease&) = delete;
    LookupTimeoutLease& operator=(const LookupTimeoutLease&) = delete;

private:
    const std::chrono::microseconds timeout_;
    // The record the time-out went into: a child never changes its parent's.
    const void* const record_;
};

// The descriptors of the library's lookups (the wake-up eventfd, c-ares' sockets, the sockets
// that find source addresses): close-on-exec and non-blocking from their making, and counted
// while they are open, in a table of kMostLookupDescriptors words read without a lock, so that a
// child forked during lookups closes those of its parent's at once (a pthread_atfork handler
// registered at load, async-signal-safe, allocating nothing). A child that then execs holds
// none either way. The table full, a descriptor is refused (-1, errno EMFILE).
constexpr std::size_t kMostLookupDescriptors = 512;
int openLookupSocket(int family, int type, int protocol) noexcept;
int openLookupWakeup() noexcept;
// Closes it unless a forked child's handler closed it already (its number may be another's now).
void closeLookupDescriptor(int descriptor) noexcept;

// One lookup's place in the record while it runs: admitted unless lookups are closed, and
// woken through its descriptor (an eventfd, which the lookup polls) when they close.
class LookupAdmission {
public:
    explicit LookupAdmission(int wakeup);
    ~LookupAdmission();
    LookupAdmission(const LookupAdmission&) = delete;
    LookupAdmission& operator=(const LookupAdmission&) = delete;

    bool admitted() const { return admitted_; }
    // How long the lookup may take, fixed when it was admitted.
    std::chrono::microseconds timeout() const { return timeout_; }

private:
    const int wakeup_;
    bool admitted_ = false;
    std::chrono::microseconds timeout_{0};
};

}  // namespace resolver
}  // namespace agent
}  // namespace vln
