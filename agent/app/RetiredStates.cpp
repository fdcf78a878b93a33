/*
 * Deletes agent states at once where the calling thread may do so and parks the others. Both
 * retire() and release() ask a state's scheduler whether it runs the caller; a state on its own
 * thread stays in kept_ until another thread calls either of them.
 */
#include "agent/app/RetiredStates.h"

#include <utility>

#include "agent/core/AppAgentState.h"
#include "agent/core/Scheduler.h"

namespace vln {
namespace agent {

RetiredStates::RetiredStates() = default;

RetiredStates::~RetiredStates() {
    for (std::unique_ptr<AppAgentState>& state : kept_) {
        if (state->scheduler->runsOnThisThread()) {
            static_cast<void>(state.release());
        }
    }
}

void RetiredStates::retire(AppAgentState* state) {
    std::unique_ptr<AppAgentState> owned(state);
    if (owned->scheduler->runsOnThisThread()) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(std::move(owned));
        return;
    }
    owned.reset();
    release();
}

void RetiredStates::release() {
    // Declared outside the locked block, so the states moved into it are destroyed after the mutex
    // is free.
    std::vector<std::unique_ptr<AppAgentState>> deletable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            if ((*it)->scheduler->runsOnThisThread()) {
                ++it;
                continue;
            }
            deletable.push_back(std::move(*it));
            it = kept_.erase(it);
        }
    }
}

}  // namespace agent
}  // namespace vln
