#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vln {
namespace agent {

class AppAgentState;

// Deletes the agent states the agent has let go. A state's last reference can go on the
// state's own scheduler thread, inside its slow-request timer (the timer holds a transaction
// that its application thread ends meanwhile): deleting the state there would stop and join
// that thread from itself and free the running timer. Such a state waits here until a thread
// of another scheduler, or of the application, deletes it.
//
// Thread safety: the mutex guards the list only; states are deleted outside it, since their
// deletion waits for their scheduler thread, which may be handing another state over.
class RetiredStates {
public:
    RetiredStates();
    RetiredStates(const RetiredStates&) = delete;
    RetiredStates& operator=(const RetiredStates&) = delete;
    // A state that waits past the agent's last release is left to the process's end: its own
    // thread is the only one left to delete it.
    ~RetiredStates();

    // Deletes the state, or keeps it when the caller is its scheduler's thread; then deletes
    // the kept states that the caller may delete.
    void retire(AppAgentState* state);
    // Deletes every kept state whose scheduler does not run the caller.
    void release();

private:
    // Guards kept_; never held while a state is deleted, which waits for its scheduler thread.
    std::mutex mutex_;
    std::vector<std::unique_ptr<AppAgentState>> kept_;
};

// The deleter of every state an agent makes: the agent's retired states outlive it.
struct StateRetirement {
    std::shared_ptr<RetiredStates> states;
    void operator()(AppAgentState* state) const { states->retire(state); }
};

}  // namespace agent
}  // namespace vln
