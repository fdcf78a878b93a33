#include "agent/concurrency/ThreadEnd.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace vln {
namespace agent {

namespace {

// The key plus one, 0 until the first step of any thread made it: made on first use rather than
// when the library loads, as the library's static objects made before this file's may add steps.
// Deleted when the library's static objects go, at process exit (the library is never unloaded),
// as what the steps reach may go with them; a step added afterwards is refused.
std::atomic<std::uint64_t> keyPlusOne{0};
constexpr std::uint64_t kKeyDeleted = ~std::uint64_t{0};

// The thread's steps waiting to run, newest first: atomic, so that a signal handler adding a
// step in the middle of its thread's own addition loses neither.
thread_local std::atomic<ThreadEndStep*> waiting{nullptr};
// Whether the steps run now (then an added step joins them), or ran (then it is refused).
thread_local bool running = false;
thread_local bool ended = false;

// The key, made by the first thread that needs it; kKeyDeleted when none could be made or it is
// gone. Lock-free, so that a signal handler may make it.
std::uint64_t keyPlusOneMadeFor(void (*destructor)(void*)) noexcept {
    std::uint64_t plusOne = keyPlusOne.load(std::memory_order_acquire);
    if (plusOne != 0) {
        return plusOne;
    }
    pthread_key_t key;
    if (::pthread_key_create(&key, destructor) != 0) {
        return kKeyDeleted;
    }
    const std::uint64_t made = std::uint64_t{key} + 1;
    if (!keyPlusOne.compare_exchange_strong(plusOne, made, std::memory_order_acq_rel)) {
        ::pthread_key_delete(key);
        return plusOne;
    }
    return made;
}

// Deletes the key when the library's static objects go at exit, so that no thread that ends
// afterwards runs steps on what may be gone; those threads' steps do not run.
struct KeyDeletion {
    ~KeyDeletion() {
        const std::uint64_t plusOne = keyPlusOne.exchange(kKeyDeleted);
        if (plusOne != 0 && plusOne != kKeyDeleted) {
            ::pthread_key_delete(static_cast<pthread_key_t>(plusOne - 1));
        }
    }
};
const KeyDeletion keyDeletion;

}  // namespace

bool ThreadEnd::add(ThreadEndStep& step) noexcept {
    if (step.pending_.exchange(true, std::memory_order_relaxed)) {
        return true;
    }
    if (ended) {
        step.pending_.store(false, std::memory_order_relaxed);
        return false;
    }
    // The key's value says whether the thread has steps; its destructor, run while the steps run,
    // finds them without it.
    if (!running && waiting.load(std::memory_order_relaxed) == nullptr) {
        const std::uint64_t plusOne = keyPlusOneMadeFor(run);
        if (plusOne == kKeyDeleted || ::pthread_setspecific(static_cast<pthread_key_t>(plusOne - 1), &waiting) != 0) {
            step.pending_.store(false, std::memory_order_relaxed);
            return false;
        }
    }
    ThreadEndStep* next = waiting.load(std::memory_order_relaxed);
    do {
        step.next_ = next;
    } while (!waiting.compare_exchange_weak(next, &step, std::memory_order_relaxed));
    return true;
}

void ThreadEnd::run(void*) noexcept {
    running = true;
    for (ThreadEndStep* step = waiting.exchange(nullptr, std::memory_order_relaxed); step != nullptr;
         step = waiting.exchange(nullptr, std::memory_order_relaxed)) {
        while (step != nullptr) {
            ThreadEndStep* const next = step->next_;
            step->pending_.store(false, std::memory_order_relaxed);
            step->action_();
            step = next;
        }
    }
    ended = true;
    running = false;
}

}  // namespace agent
}  // namespace vln
