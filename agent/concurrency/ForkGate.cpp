#include "agent/concurrency/ForkGate.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vln {
namespace agent {

namespace {

// Threads between passing the gate and leaving it, each counted once however deep it is.
std::atomic<int> threadsInside{0};
// Forks from their prepare step until they returned. Two threads' forks may be under way at once:
// the first to return must leave the gate closed for the other.
std::atomic<int> forksUnderWay{0};
// How many gates this thread is inside. Plain and never destroyed, so valid whenever read, also
// by a log write from a thread-local destructor that runs at the thread's end.
thread_local int depth = 0;

// Whether the forking thread is inside itself (fork called from within a log write), which the
// fork must not wait for.
int forkingThreadInside() { return depth > 0 ? 1 : 0; }

void registerForkHandlers() {
    static const int registered =
        ::pthread_atfork(ForkGate::closeForFork, ForkGate::openInParent, ForkGate::openInChild);
    static_cast<void>(registered);
}

}  // namespace

ForkGate::ForkGate() noexcept {
    registerForkHandlers();
    if (depth++ > 0) {
        return;
    }
    for (;;) {
        threadsInside.fetch_add(1);
        if (forksUnderWay.load() == 0) {
            return;
        }
        threadsInside.fetch_sub(1);
        while (forksUnderWay.load() != 0) {
            std::this_thread::yield();
        }
    }
}

ForkGate::~ForkGate() {
    if (--depth == 0) {
        threadsInside.fetch_sub(1);
    }
}

void ForkGate::closeForFork() noexcept {
    forksUnderWay.fetch_add(1);
    while (threadsInside.load() != forkingThreadInside()) {
        std::this_thread::yield();
    }
}

void ForkGate::openInParent() noexcept { forksUnderWay.fetch_sub(1); }

// The child has only the forking thread, whose fork has returned: the parent's other threads,
// entering, inside, waiting or forking themselves, do not exist here.
void ForkGate::openInChild() noexcept {
    threadsInside.store(forkingThreadInside());
    forksUnderWay.store(0);
}

bool ForkGate::closed() noexcept { return forksUnderWay.load() != 0; }

}  // namespace agent
}  // namespace vln
