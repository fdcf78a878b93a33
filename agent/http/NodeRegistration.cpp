/*
 * Fills the parts of a configuration request that describe the agent, its host and its process,
 * and picks the host's unique id. Both populate functions write straight into the caller's
 * message, and name and value pairs go through one helper. The flag passed for a registration's
 * first request decides whether names and metadata are sent, while feature flags are considered on
 * every request. Environment values are redacted or filtered before they enter the message.
 */
#include "agent/http/NodeRegistration.h"

#include <cstdlib>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/core/SecretText.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"

namespace vln {
namespace agent {
namespace http {

namespace {

using velanor::pb::Agent::AgentConfigRequest;
using velanor::pb::Common::NameValuePair;

const char* const kBackendConfigV2Enabled = "Backend Config 2.0 support enabled";
const char* const kBackendConfigV2Disabled =
    "Backend Config 2.0 support disabled, this agent will use legacy backend config";
const char* const kUniqueHostIdFromConfig = "UniquehostID from config options is %1%";
const char* const kUniqueHostIdFromEnvironment = "UniquehostID from getenv is %1%";
const char* const kUniqueHostID = "UNIQUE_HOST_ID";
const char* const kOsName = "os.name";
const char* const kOsArch = "os.arch";
const char* const kOsVersion = "os.version";
const char* const kRegistrationRedacted = "****";

// Appends without looking for an equal name, so adding a name twice gives two entries. The new
// element belongs to the repeated field and must not be deleted here.
void addPair(google::protobuf::RepeatedPtrField<NameValuePair>& pairs, const std::string& name,
             const std::string& value) {
    NameValuePair* pair = pairs.Add();
    pair->set_name(name);
    pair->set_value(value);
}

}  // namespace

void populateAgentInfo(const Logger& logger, const AppAgentInfo& info, const AppAgentConfig& config, bool first,
                       AgentConfigRequest& request) {
    request.set_agenttype(info.agentType.data());
    if (first) {
        request.set_applicationname(info.applicationName.data());
        request.set_componentname(info.tierName.data());
        request.set_componentnodename(info.nodeName.data());
        // The node name is sent twice, as the component node's name and as its unique id.
        request.set_nodeuniqueid(info.nodeName.data());
        request.set_reusenodename(info.reuseNodeName);
        if (info.reuseNodeName) {
            request.set_nodenameprefix(info.nodeNamePrefix.data());
        }
        for (const auto& [name, value] : info.metadata) {
            // This one entry has a field of its own and is left out of the general node metadata.
            if (name == WellKnownMetadata::RuntimeInfo) {
                request.set_jvminfo(value.data());
            } else {
                addPair(*request.mutable_nodemetadata(), name.data(), value.data());
            }
        }
    }
    // Calling mutable_supportedfeatures creates the submessage, so it is touched only when a
    // feature is on. With both flags off the request carries no supportedfeatures at all.
    if (config.transactionMatchPointConfigV2) {
        request.mutable_supportedfeatures()->set_transactionmatchpointconfigv2(true);
    }
    if (config.backendConfigV2) {
        request.mutable_supportedfeatures()->set_backendconfigv2(true);
        // Logged for the first request only, so later ones do not repeat the line.
        if (first) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << kBackendConfigV2Enabled;
        }
    } else if (first) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << kBackendConfigV2Disabled;
    }
}

void populateEnvironmentInfo(const platform::OSInfo& osInfo, const SensitiveDataFilterManager& filters,
                             AgentConfigRequest& request) {
    addPair(*request.mutable_machineinfo(), kOsName, osInfo.osName);
    addPair(*request.mutable_machineinfo(), kOsArch, osInfo.osArch);
    addPair(*request.mutable_machineinfo(), kOsVersion, osInfo.osVersion);
    request.set_installdir(osInfo.workingDirectory);
    request.set_processid(osInfo.processId);
    for (const std::string& address : osInfo.ipAddresses) {
        request.add_ipaddresses(address);
    }
    for (const auto& [name, value] : osInfo.envVars) {
        // The name is tested first, so the value of a variable that names a secret never reaches
        // the filters: only its name and **** are sent. Any other value is filtered first, and URL
        // passwords are masked in what the filter returns.
        addPair(*request.mutable_environmentvariables(), name,
                namesSecret(name) ? std::string(kRegistrationRedacted)
                                  : maskUrlPasswords(filters.filterEnvVar(name, value)));
    }
}

std::string getUniqueHostID(const Logger& logger, const AppAgentInfo& info, const platform::OSInfo& osInfo) {
    if (!info.uniqueHostId.empty()) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUniqueHostIdFromConfig) % info.uniqueHostId;
        return info.uniqueHostId.data();
    }
    // getenv gives null only for an unset variable, so an empty one still ends the search here.
    // Returning it copies the text out of the process environment.
    if (const char* fromEnvironment = std::getenv(kUniqueHostID)) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kUniqueHostIdFromEnvironment) % fromEnvironment;
        return fromEnvironment;
    }
    return osInfo.getUniqueHostId();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
