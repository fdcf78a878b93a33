#pragma once

#include <atomic>

namespace vln {
namespace agent {

// One thing to do when the calling thread ends: give back what the thread holds for itself (a
// lease, a slot, an object made for it). Kept by its user in a thread-local of its own, which is
// constant-initialised and trivially destructible, so valid whenever read.
class ThreadEndStep {
public:
    using Action = void (*)() noexcept;

    constexpr explicit ThreadEndStep(Action action) noexcept : action_(action) {}
    ThreadEndStep(const ThreadEndStep&) = delete;
    ThreadEndStep& operator=(const ThreadEndStep&) = delete;

private:
    friend class ThreadEnd;

    const Action action_;
    // The step added before this one, while this one waits to run.
    ThreadEndStep* next_ = nullptr;
    // Whether the step waits to run, so that adding it again is a no-op: claimed with one
    // exchange, as a signal handler may add the step in the middle of its thread's own addition.
    std::atomic<bool> pending_{false};
};

// Runs the calling thread's steps when it ends, from the destructor of a pthread key, not from
// C++ thread-local destructors: the C library runs those first and then the keys' destructors,
// so a thread-local with a destructor first touched from a key's destructor (a host that ends
// its threads' work there) registers a destructor that never runs, and what it owns stays for
// good. A key set while the keys' destructors run has its destructor called in a further round,
// up to PTHREAD_DESTRUCTOR_ITERATIONS of them; steps added while the steps run are run too.
// Once they ran, the thread gets no more steps: what it would make from then on it does not keep.
class ThreadEnd {
public:
    ThreadEnd() = delete;

    // Has the step run once when the calling thread ends, unless it is added already. False when
    // the thread's steps ran already, or the thread's end cannot be noted (no key could be made,
    // no memory for the key's value): the caller then keeps nothing for the thread.
    // Async-signal-safe once the thread has a step.
    static bool add(ThreadEndStep& step) noexcept;

private:
    // Runs the steps, the key's destructor.
    static void run(void*) noexcept;
};

}  // namespace agent
}  // namespace vln
