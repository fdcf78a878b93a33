#include "agent/concurrency/ProcessLocal.h"

#include <pthread.h>

namespace vln {
namespace agent {
namespace process_local_detail {

namespace {

// Every ProcessLocal that made an object, newest first; only ever grows.
std::atomic<Link*> linkedObjects{nullptr};

// When the library loads, before the first object exists and before any handler its host
// registers afterwards: a host's child handler, which runs after this one, that calls the
// library finds the child's objects, not the parent's.
[[maybe_unused]] const int parentsObjectsSetAsideInChild = ::pthread_atfork(nullptr, nullptr, setParentsObjectsAside);

}  // namespace

void Link::linkOnce() noexcept {
    if (linked_.exchange(true)) {
        return;
    }
    next_ = linkedObjects.load();
    while (!linkedObjects.compare_exchange_weak(next_, this)) {
    }
}

// Runs in the child, on its only thread, before fork returns there.
void setParentsObjectsAside() noexcept {
    for (Link* link = linkedObjects.load(); link != nullptr; link = link->next_) {
        void* const parents = link->current_.exchange(nullptr);
        if (parents != nullptr) {
            link->parents_.store(parents);
        }
    }
}

}  // namespace process_local_detail
}  // namespace agent
}  // namespace vln
