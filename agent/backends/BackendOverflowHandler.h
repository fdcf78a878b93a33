#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/unordered_map.hpp>

#include "agent/backends/DroppedBackend.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/core/OverflowHandler.h"

namespace vln {
namespace agent {

class AppAgentState;
class Backend;
class BackendRegistry;

// Takes the calls to backends that the discovery limit refused: counts them by display name
// (at most 50 names, the rest together), reports them into the unmonitored-calls metric and
// sends them to the overflow backend of their exit type. Once a minute it logs every name
// with its count since the state began.
// Its map has a mutex of its own: refusals come from application threads, the minute's log
// from the scheduler thread.
class BackendOverflowHandler : public AppAgentOverflowHandler {
public:
    BackendOverflowHandler(const AppAgentState& state, BackendRegistry& registry);

    void reportOverflow() override;
    void dumpDroppedBackends() const;

private:
    friend class BackendRegistry;

    // Called by the registry instead of creating a backend, with its guard held exclusively.
    // Never empty.
    std::shared_ptr<Backend> notifyOverflow(const IdentifyingProperties& properties, const std::string& exitType,
                                            const std::string& exitSubType, const std::string& displayName);

    BackendRegistry& registry_;
    // Guards the dropped backends by name.
    mutable std::mutex mutex_;
    boost::unordered_map<std::string, DroppedBackend> droppedBackends_;
};

}  // namespace agent
}  // namespace vln
