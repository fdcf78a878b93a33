#pragma once

#include <cstdint>
#include <string>

#include "sdk/Config.h"
#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

// One agent of the SDK: the default agent or that of a named application context. The context
// creates, finds and stops agents only through this interface; the exported functions call
// exactly one of its operations per call.
class IAgent {
public:
    virtual ~IAgent() = default;

    // The first successful configuration exchange switches the agent on.
    virtual void enable() = 0;
    // Stops the agent's threads; controller responses arriving afterwards are dropped.
    virtual void stop() = 0;

    // Whether this agent's registry holds the handle.
    virtual bool hasBusinessTransaction(vln_bt_handle handle) const = 0;
    virtual bool hasExitCall(vln_exitcall_handle handle) const = 0;
    virtual bool hasEvent(vln_event_handle handle) const = 0;

    // The application's custom metrics, known by path within this agent.
    virtual void addCustomMetric(const std::string& path, vln_time_rollup_type timeRollup,
                                 vln_cluster_rollup_type clusterRollup, vln_hole_handling_type holeHandling) = 0;
    // The application's custom events: a handle from start until stop, which hands the event
    // to the agent. False when the agent does not hold the handle or refused the event.
    virtual vln_event_handle startCustomEvent(const std::string& severity, const std::string& subType,
                                              const std::string& summary) = 0;
    virtual bool addEventProperty(vln_event_handle handle, const std::string& name, const std::string& value) = 0;
    virtual bool addEventDetail(vln_event_handle handle, const std::string& name, const std::string& value) = 0;
    virtual bool stopCustomEvent(vln_event_handle handle) = 0;
    virtual void reportMetric(const std::string& path, std::int64_t value) const = 0;

    // Logging through the agent's own logger.
    virtual bool shouldLog(const std::string& channel, LogLevel level) const = 0;
    virtual void log(const std::string& channel, LogLevel level, const std::string& message) const = 0;
    virtual void handleException(const char* text) const = 0;

    virtual const AgentInfo& agentInfo() const = 0;
};

}  // namespace sdk
}  // namespace vln
