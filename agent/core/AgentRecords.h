#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "agent/core/SharedText.h"
#include "agent/core/Utf8String.h"

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigRequest;
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

// The ids and GUIDs the controller assigned to one registration.
struct AgentIdentity {
    std::int64_t applicationId = -1;
    std::int64_t componentId = -1;
    std::int64_t nodeId = -1;
    // Carried by every request's correlation header, which keeps a reference to each.
    SharedText accountGUID;
    SharedText controllerGUID;

    // Writes the ids a configuration request carries; true when this is the registration's
    // first request (no node id yet).
    bool populateIn(velanor::pb::Agent::AgentConfigRequest& request) const;
    // Takes every id the response carries that differs from the stored one; true when any did.
    bool updateFrom(const velanor::pb::Agent::AgentConfigResponse& response);
};

std::ostream& operator<<(std::ostream& os, const AgentIdentity& identity);

extern const char* const kEmptyVersion;
extern const char* const kSourceVersion;

struct AgentVersion {
    AgentVersion(const utf8::string& version, const utf8::string& buildId);

    // The version followed by the protocol version it speaks, as sent at registration.
    std::string withCompatibilityInfo() const;

    std::string version;
    std::string buildId;
};

std::ostream& operator<<(std::ostream& os, const AgentVersion& version);

namespace WellKnownMetadata {
// Sent apart from the other node metadata at registration.
extern const char* const RuntimeInfo;
}  // namespace WellKnownMetadata

// The node as the application configured it.
struct AppAgentInfo {
    utf8::string applicationName;
    utf8::string tierName;
    utf8::string nodeName;
    utf8::string agentType;
    utf8::string overflowEntryPointType;
    bool reuseNodeName = false;
    utf8::string nodeNamePrefix;
    // Empty: the configuration request derives one.
    utf8::string uniqueHostId;
    // The one member that changes after construction: node metadata added until the node starts.
    mutable std::map<utf8::string, utf8::string> metadata;

    // Keeps the first value of a name.
    void addMetadata(const utf8::string& name, const utf8::string& value) const;
};

struct AnalyticsConfig {
    std::uint64_t maxSegmentSizeBytes = 102400;
    std::uint64_t maxSegmentsPerRequest = 16;
    std::uint64_t maxMessageSizeBytes = 1048576;
};

// The agent settings the SDK layer gives.
struct AppAgentConfig {
    bool transactionMatchPointConfigV2 = false;
    bool backendConfigV2 = false;
    bool cloudInstanceIdLookup = false;
    std::uint16_t cloudInstanceIdLookupTimeoutMs = 2000;
    std::uint64_t maxEventsPerTimewindow = 0;
    bool snapshotsDisabled = false;
    AnalyticsConfig analyticsConfig;
    bool holdResolvedBackendsUntilCalled = true;
};

}  // namespace agent
}  // namespace vln
