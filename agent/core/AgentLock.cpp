#include "agent/core/AgentLock.h"

#include <utility>
#include <vector>

namespace vln {
namespace agent {

namespace {

// What this thread left for after its shared hold of an agent lock. A thread never holds one
// shared twice, so one flag tells whether it holds one.
struct AfterSharedHold {
    bool holding = false;
    std::vector<std::function<void()>> work;
};

thread_local AfterSharedHold afterSharedHold;

}  // namespace

SharedAgentLock::SharedAgentLock(AgentLock& lock) : mutex_(lock.mutex_), stripe_(mutex_.lockShared()) {
    afterSharedHold.holding = true;
}

SharedAgentLock::~SharedAgentLock() {
    mutex_.unlockShared(stripe_);
    AfterSharedHold& after = afterSharedHold;
    after.holding = false;
    while (!after.work.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(after.work);
        for (std::function<void()>& work : due) {
            work();
        }
    }
}

void runAfterSharedAgentLock(std::function<void()> work) {
    AfterSharedHold& after = afterSharedHold;
    if (after.holding) {
        after.work.push_back(std::move(work));
    } else {
        work();
    }
}

}  // namespace agent
}  // namespace vln
