#include "agent/concurrency/ForkGate.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vln {
namespace agent {

namespace {

// Threads between passing the gate and leaving it, each counted once however deep it is.
std::atomic<int> threadsInside{0};
// True from a fork's prepare handler until the fork returned.
std::atomic<bool> forking{false};
// How many gates this thread is inside.
thread_local int depth = 0;

// Whether the forking thread is inside itself (fork called from within a log write), which the
// fork must not wait for.
int forkingThreadInside() { return depth > 0 ? 1 : 0; }

void closeForFork() noexcept {
    forking.store(true);
    while (threadsInside.load() != forkingThreadInside()) {
        std::this_thread::yield();
    }
}

void openInParent() noexcept { forking.store(false); }

// Threads of the parent that were entering or waiting do not exist here.
void openInChild() noexcept {
    threadsInside.store(forkingThreadInside());
    forking.store(false);
}

void registerForkHandlers() {
    static const int registered = ::pthread_atfork(closeForFork, openInParent, openInChild);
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
        if (!forking.load()) {
            return;
        }
        threadsInside.fetch_sub(1);
        while (forking.load()) {
            std::this_thread::yield();
        }
    }
}

ForkGate::~ForkGate() {
    if (--depth == 0) {
        threadsInside.fetch_sub(1);
    }
}

}  // namespace agent
}  // namespace vln
