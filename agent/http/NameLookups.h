#pragma once

#include <chrono>

namespace vln {
namespace agent {
namespace http {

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

}  // namespace http
}  // namespace agent
}  // namespace vln
