/*
 * Keeps weak references to replaced states: add() appends one, and alive() turns each into a
 * strong reference for its caller, dropping expired entries in the same pass.
 */
#include "agent/app/ReplacedStates.h"

namespace vln {
namespace agent {

void ReplacedStates::add(const std::shared_ptr<AppAgentState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
}

std::vector<std::shared_ptr<AppAgentState>> ReplacedStates::alive() {
    std::vector<std::shared_ptr<AppAgentState>> states;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = states_.begin(); it != states_.end();) {
        std::shared_ptr<AppAgentState> state = it->lock();
        if (!state) {
            // erase() returns the following entry, so this path must not advance too.
            it = states_.erase(it);
            continue;
        }
        states.push_back(std::move(state));
        ++it;
    }
    return states;
}

}  // namespace agent
}  // namespace vln
