#pragma once

// Counts the calls of the C interface that each thread is inside. A lookup of the SDK context
// hands a call a plain pointer to an agent or a backend, which the call then uses without the
// context's lock; termination and the removal of an application context therefore take their
// agents and backends out of reach first, and destroy them only once no other thread is still
// inside a call that may have found one. A thread with a reader slot counts on the slot's own
// counters with plain stores (the wait runs the heavy half of the asymmetric fence); other
// threads count on stripes by thread, so that application threads share no memory on the way
// in and out. A thread's calls count under the
// period its outermost call began in, one of two: a wait opens the next period and waits only
// for the calls of the one before, which no new call joins, so that threads calling without
// pause cannot hold it up.
// At process exit the count closes for good: from then on every call is refused at its
// boundary, before it reaches anything that the destruction of the process's static objects
// may take away.

namespace vln {
namespace sdk {

class CallsInFlight {
public:
    // The scope of one call of the C interface on this thread (calls may nest).
    class Call {
    public:
        Call() noexcept;
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // False once the count closed for good: the call must fail at once, touching nothing.
        bool admitted() const noexcept { return admitted_; }

    private:
        bool admitted_;
    };

    // Returns once no thread but the caller is inside a call that began before. The caller's own
    // calls do not count (what it waits to destroy it has already taken out of reach itself);
    // from then on they count as begun after, so the next wait waits for them.
    static void waitForOthers() noexcept;

    // Refuses every call from now on, then waits for the calls of other threads that may have
    // been admitted before. For the exit handler, which then terminates the SDK itself.
    static void closeForGood() noexcept;
};

}  // namespace sdk
}  // namespace vln
