/*
 * Carries the backend part of a configuration response into the backend registry and the
 * federation manager. apply() runs the steps in a fixed order, and a step whose part of the
 * response is empty or absent changes nothing, except that a cleared federation flag resets the
 * federation configuration. Component ids carry no backend id of their own, so their meaning rests
 * on the list of ids kept from the request.
 */
#include "agent/http/BackendConfigUpdate.h"

#include <map>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/FederationManager.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kComponentCountMismatch = "Number of returned componentIds %1% do not match number of backendIds";
}  // namespace

// The list of ids is held by reference, so it must outlive this object and keep its order until
// apply() returns.
BackendConfigUpdate::BackendConfigUpdate(AppAgentState& state, const std::vector<std::int64_t>& backendIdsSent)
    : Loggable(state.logger), state_(state), backendIdsSent_(backendIdsSent) {}

void BackendConfigUpdate::apply(const Response& response) {
    BackendRegistry& registry = *state_.backendRegistry;
    if (!response.resolvedbackends().empty()) {
        registry.onRegisteredButUnresolvedBackendConfig(response.resolvedbackends());
    }
    updateResolvedBackends(response);
    if (!response.deletedbackends().empty()) {
        registry.deleteBackends(response.deletedbackends());
    }
    updateFederationConfig(response);
}

// Component ids come in the order of the ids asked about; a list of another length cannot be
// paired and is left alone.
void BackendConfigUpdate::updateResolvedBackends(const Response& response) {
    if (!response.has_exitcallinforeponse()) {
        return;
    }
    BackendRegistry& registry = *state_.backendRegistry;
    const auto& answer = response.exitcallinforeponse();
    if (answer.has_exitcallinfo()) {
        const auto& exitCallInfo = answer.exitcallinfo();
        registry.updateUnresolvedBackends(exitCallInfo.resolutioninfo());
        registry.updateUnresolvedBackends(exitCallInfo.crossappresolutioninfo());
        if (state_.federationManager->supportFederatedAppCorrelation()) {
            registry.updateFederatedResolvedBackends(exitCallInfo.federatedresolvedbackends());
        }
        // Resolution records take precedence: once they are present, component ids in the same
        // answer are not looked at.
        return;
    }
    const auto& componentIds = answer.resolvedbackendcomponentids();
    if (componentIds.empty()) {
        return;
    }
    if (static_cast<std::size_t>(componentIds.size()) != backendIdsSent_.size()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kComponentCountMismatch) % componentIds.size();
        return;
    }
    std::map<std::int64_t, std::int64_t> pairs;
    for (int i = 0; i < componentIds.size(); ++i) {
        // Pairs by position: ids sent 7, 9 with component ids 40, 41 give 7→40 and 9→41. If an id
        // was sent twice, emplace keeps its first pairing.
        pairs.emplace(backendIdsSent_[static_cast<std::size_t>(i)], componentIds.Get(i));
    }
    registry.updateUnresolvedBackends(pairs);
}

void BackendConfigUpdate::updateFederationConfig(const Response& response) {
    FederationManager& federation = *state_.federationManager;
    // A cleared flag drops the friends held so far, while a set flag without a friends message
    // leaves them as they are.
    if (!response.federationconfigexists()) {
        federation.resetConfig();
    } else if (response.has_federationfriendsconfig()) {
        federation.updateConfig(response.federationfriendsconfig());
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
