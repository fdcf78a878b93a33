#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "agent/metrics/AppAgentMetrics.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/metrics/UpstreamCallChainLink.h"

namespace vln {
namespace agent {

class AgentState;
class Backend;
class BusinessTransaction;

namespace metrics {

// Calls of one business transaction to one backend, in one calling situation: category,
// upstream call chain, continuing flag and thread add id. Registers once both the backend and
// the transaction have their ids.
class ExitCallMetrics : public AppAgentMetrics {
public:
    ExitCallMetrics(MetricRegistry& registry, const AgentState& state, ExitCallCustomMetricCategory category,
                    const Backend& backend, const BusinessTransaction& transaction,
                    const std::vector<UpstreamCallChainLink>& upstreamCallChain, bool isContinuing,
                    std::int64_t threadAddId);

    bool canRegisterMetrics() const override;

    // The backend got its id or a new resolution: register when allowed.
    void onExitCallRegistered();

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;
    void appendExitCallCategory(std::ostringstream& out) const override;

private:
    // Writes the upstream chain; true when its last link already is this call, so that
    // nothing more is written; sets ownComponentHidden when a link without exit call was seen.
    bool appendUpstreamChain(std::ostringstream& out, const std::string& tier, const std::string& type,
                             const std::string& destination, bool& ownComponentHidden) const;

    const AgentState& state_;
    const ExitCallCustomMetricCategory category_;
    const Backend& backend_;
    const BusinessTransaction& transaction_;
    const std::vector<UpstreamCallChainLink> upstreamCallChain_;
    const bool isContinuing_;
    const std::int64_t threadAddId_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
