/*
 * Moves a registration's ids between the stored records and the protobuf configuration messages,
 * and turns identity and version into text. populateIn writes the stored ids into a request and
 * updateFrom folds the answer back in. The node id links the two: while it is -1, a request counts
 * as the registration's first.
 */
#include "agent/core/AgentRecords.h"

#include <ostream>

#include "AppAgentConfigRequest.pb.h"

namespace vln {
namespace agent {

const char* const kEmptyVersion = "0.0.0.0";
const char* const kSourceVersion = "4.4.1.0";

namespace WellKnownMetadata {
const char* const RuntimeInfo = "runtimeInfo";
}  // namespace WellKnownMetadata

namespace {

const char* const kCompatibleWith = " compatible with ";
const char* const kSha = " SHA ";

// Stores the value when it differs; true when it did.
template <typename T>
bool take(T& stored, T const& received) {
    if (stored == received) {
        return false;
    }
    stored = received;
    return true;
}

// The template cannot serve here, as it needs both arguments of one type. Comparing the text lets
// an equal GUID keep the stored object instead of building a new one.
bool take(SharedText& stored, const std::string& received) {
    if (stored.text() == received) {
        return false;
    }
    stored = SharedText(received);
    return true;
}

}  // namespace

bool AgentIdentity::populateIn(velanor::pb::Agent::AgentConfigRequest& request) const {
    // Sent also while unassigned: the registration's first request carries -1.
    if (applicationId != 0) {
        request.set_applicationid(applicationId);
    }
    const bool firstRequest = nodeId == -1;
    if (!firstRequest) {
        // Left out while the id is -1, so a first request has no node id field at all.
        request.set_nodeid(nodeId);
    }
    return firstRequest;
}

bool AgentIdentity::updateFrom(const velanor::pb::Agent::AgentConfigResponse& response) {
    // A field the response lacks leaves the stored id alone. With node id -1 stored and 57
    // received this returns true, and the next populateIn sends 57 and returns false.
    bool changed = false;
    if (response.has_applicationid()) {
        // The braces give the template two arguments of the same type. The |= still calls take
        // when an earlier id has changed, so no later id is skipped.
        changed |= take(applicationId, std::int64_t{response.applicationid()});
    }
    if (response.has_componentid()) {
        changed |= take(componentId, std::int64_t{response.componentid()});
    }
    if (response.has_componentnodeid()) {
        changed |= take(nodeId, std::int64_t{response.componentnodeid()});
    }
    if (response.has_accountguid()) {
        changed |= take(accountGUID, response.accountguid());
    }
    if (response.has_controllerguid()) {
        changed |= take(controllerGUID, response.controllerguid());
    }
    return changed;
}

std::ostream& operator<<(std::ostream& os, const AgentIdentity& identity) {
    return os << "Node ID=" << identity.nodeId << ", Component ID=" << identity.componentId
              << ", Application ID=" << identity.applicationId;
}

AgentVersion::AgentVersion(const utf8::string& version, const utf8::string& buildId)
    : version(version.empty() ? std::string(kEmptyVersion) : version.data()), buildId(buildId.data()) {}

std::string AgentVersion::withCompatibilityInfo() const {
    std::string text = version + kCompatibleWith + kSourceVersion;
    if (!buildId.empty()) {
        text += kSha + buildId;
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const AgentVersion& version) {
    return os << version.version << " (id: " << version.buildId << ")";
}

void AppAgentInfo::addMetadata(const utf8::string& name, const utf8::string& value) const {
    // Unlike operator[], emplace leaves an existing entry untouched.
    metadata.emplace(name, value);
}

}  // namespace agent
}  // namespace vln
