#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/core/Loggable.h"
#include "agent/transactions/RequestDataFunction.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class EUMConfiguration;
class ServletMatchRule;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

class AppAgentState;

// End-user monitoring of one application agent state: the controller's configuration (whether
// it is on, the global account name, the rules that say which requests take part) and the
// client request GUIDs, a prefix of the state followed by a counter, that tie a browser's
// measurements to the request that served the page.
//
// The configuration is replaced only by a configuration response, under the exclusive agent
// lock; requests read it under the lock held shared. The counter is atomic, since cookies of
// several requests are built at once.
class EumManager : private Loggable {
public:
    using EUMConfiguration = com::orrisant::ee::dto::pb::EUMConfiguration;

    explicit EumManager(const AppAgentState& state);
    EumManager(const EumManager&) = delete;
    EumManager& operator=(const EumManager&) = delete;
    ~EumManager();

    // Takes a copy of the whole configuration; true when it switched EUM on or off.
    bool updateConfig(const EUMConfiguration& configuration);
    bool isEnabled() const;
    const std::string& globalAccountName() const;
    // Whether EUM applies to the request the host describes: off while EUM is disabled.
    bool enabledForTransaction(const RequestDataFunction& requestData) const;
    // No exclude rule may match; with include rules, one of them must.
    bool matchRules(const RequestDataFunction& requestData) const;
    // The prefix followed by the next count, from 1.
    std::string nextClientRequestGuid();

private:
    bool hasMatch(const com::orrisant::ee::dto::pb::ServletMatchRule& rule,
                  const RequestDataFunction& requestData) const;

    std::atomic<std::uint64_t> clientRequestGuidCounter_{0};
    const std::string clientRequestGuidPrefix_;
    std::unique_ptr<EUMConfiguration> eumConfiguration_;
};

}  // namespace agent
}  // namespace vln
