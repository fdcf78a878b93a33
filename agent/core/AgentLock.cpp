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

void runWork(std::vector<std::function<void()>>& left) {
    while (!left.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(left);
        for (std::function<void()>& work : due) {
            work();
        }
    }
}

void runWorkLeft() {
    runWork(workAfterSharedHold());
    workLeft = false;
}

// The same for an exclusive hold, which no thread takes twice either. Exclusive holds are
// rare, so one thread-local list serves as the flag.
std::vector<std::function<void()>>& workAfterExclusiveHold() {
    thread_local std::vector<std::function<void()>> work;
    return work;
}
thread_local bool holdingExclusive = false;

}  // namespace

ExclusiveAgentLock::ExclusiveAgentLock(AgentLock& lock) : mutex_(lock.mutex_) {
    mutex_.lock();
    holdingExclusive = true;
}

ExclusiveAgentLock::~ExclusiveAgentLock() {
    mutex_.unlock();
    holdingExclusive = false;
    runWork(workAfterExclusiveHold());
}

void runAfterExclusiveAgentLock(std::function<void()> work) {
    if (holdingExclusive) {
        workAfterExclusiveHold().push_back(std::move(work));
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
