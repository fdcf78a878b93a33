#include "agent/core/AgentLock.h"

#include <memory>
#include <utility>
#include <vector>

namespace vln {
namespace agent {

namespace {

using WorkList = std::vector<std::function<void()>>;

// Whether this thread holds an agent lock shared, or exclusively. A thread never holds one twice,
// so one flag each tells. Plain values, read without the guard that a thread-local with a
// destructor costs on every use, and never destroyed, so valid whenever read.
thread_local bool holdingShared = false;
thread_local bool holdingExclusive = false;

// The work this thread left for after its shared or exclusive hold; null when there is none. On
// the heap only from the first work left until it ran, so the thread's end has nothing to
// destroy, and a hold taken by a thread-local destructor that runs later finds these as valid as
// ever.
thread_local WorkList* workAfterShared = nullptr;
thread_local WorkList* workAfterExclusive = nullptr;

void leaveWork(WorkList*& left, std::function<void()> work) {
    if (left == nullptr) {
        left = new WorkList;
    }
    left->push_back(std::move(work));
}

// Work may leave more work.
void runWork(WorkList*& left) {
    while (left != nullptr) {
        const std::unique_ptr<WorkList> due(left);
        left = nullptr;
        for (std::function<void()>& work : *due) {
            work();
        }
    }
}

}  // namespace

ExclusiveAgentLock::ExclusiveAgentLock(AgentLock& lock) : mutex_(lock.mutex_) {
    mutex_.lock();
    holdingExclusive = true;
}

ExclusiveAgentLock::~ExclusiveAgentLock() {
    mutex_.unlock();
    holdingExclusive = false;
    runWork(workAfterExclusive);
}

void runAfterExclusiveAgentLock(std::function<void()> work) {
    if (holdingExclusive) {
        leaveWork(workAfterExclusive, std::move(work));
    } else {
        work();
    }
}

SharedAgentLock::SharedAgentLock(AgentLock& lock) : mutex_(lock.mutex_), stripe_(mutex_.lockShared()) {
    holdingShared = true;
}

SharedAgentLock::~SharedAgentLock() {
    mutex_.unlockShared(stripe_);
    holdingShared = false;
    if (workAfterShared != nullptr) {
        runWork(workAfterShared);
    }
}

void runAfterSharedAgentLock(std::function<void()> work) {
    if (holdingShared) {
        leaveWork(workAfterShared, std::move(work));
    } else {
        work();
    }
}

}  // namespace agent
}  // namespace vln
