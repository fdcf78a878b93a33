#include "agent/core/AgentLock.h"

#include <utility>
#include <vector>

namespace vln {
namespace agent {

namespace {

// Whether this thread holds an agent lock shared, and whether it left work for after that
// hold. A thread never holds one shared twice, so one flag tells. Both are plain values, read
// without the guard that a thread-local with a destructor costs on every use.
thread_local bool holdingShared = false;
thread_local bool workLeft = false;

// The work itself, touched only when there is some.
std::vector<std::function<void()>>& workAfterSharedHold() {
    thread_local std::vector<std::function<void()>> work;
    return work;
}

void runWorkLeft() {
    std::vector<std::function<void()>>& left = workAfterSharedHold();
    while (!left.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(left);
        for (std::function<void()>& work : due) {
            work();
        }
    }
    workLeft = false;
}

}  // namespace

SharedAgentLock::SharedAgentLock(AgentLock& lock) : mutex_(lock.mutex_), stripe_(mutex_.lockShared()) {
    holdingShared = true;
}

SharedAgentLock::~SharedAgentLock() {
    mutex_.unlockShared(stripe_);
    holdingShared = false;
    if (workLeft) {
        runWorkLeft();
    }
}

void runAfterSharedAgentLock(std::function<void()> work) {
    if (holdingShared) {
        workAfterSharedHold().push_back(std::move(work));
        workLeft = true;
    } else {
        work();
    }
}

}  // namespace agent
}  // namespace vln
