#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vln {
namespace agent {

class AppAgentState;

// The states that re-registrations replaced, for as long as requests they started still hold
// them: an application that abandons requests abandons some of every registration, and those of
// a replaced state must be purged as the current state's are, or they and their state stay for
// the life of the process; and the lines they hold back must be counted in the log as the
// current state's are.
//
// Thread safety: re-registrations add under the exclusive agent lock while the purge pass reads
// without it; the mutex guards the list and is held for no call out.
class ReplacedStates {
public:
    void add(const std::shared_ptr<AppAgentState>& state);
    // The replaced states still alive; forgets the others.
    std::vector<std::shared_ptr<AppAgentState>> alive();

private:
    // Guards states_: added to under the exclusive agent lock, read and pruned by the purge pass.
    std::mutex mutex_;
    std::vector<std::weak_ptr<AppAgentState>> states_;
};

}  // namespace agent
}  // namespace vln
