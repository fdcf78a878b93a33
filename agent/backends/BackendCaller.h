#pragma once

namespace vln {
namespace agent {

class Backend;

// A business transaction that keeps exit-call metric containers for the backends it calls.
// The backend it listed itself with tells it when those containers must register, be
// replaced or go: on state changes, with the backend registry's guard held exclusively, and
// from the backend's destructor, each with the links mutex held. An implementation may take a
// lock of its own inside, but must not hold that lock while it calls Backend::addCallingBT,
// Backend::removeCallingBT or Backend::forgetCaller, which take the links mutex: it comes first.
class BackendCaller {
public:
    // The backend got an id or a new resolution: every container kept for it registers
    // when it may.
    virtual void onBackendRegistered(const Backend& backend) = 0;
    // The backend's destination changed: every container kept for it is replaced by a fresh
    // one for the same calling situation.
    virtual void resetBackendCallMetrics(const Backend& backend) = 0;
    // The backend is going away: every container kept for it goes too.
    virtual void removeBackendCall(const Backend& backend) = 0;

protected:
    ~BackendCaller() = default;
};

}  // namespace agent
}  // namespace vln
