#pragma once

#include <ostream>
#include <string>

#include "Instrumentation.pb.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendIdentifier.h"
#include "agent/backends/ExitPointType.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// Applies the backend naming rules to one exit call: which of its identifying properties
// identify the backend, the backend's display name and whether correlation is on for it.
// Built for one identification; refers to everything it is given, which must outlive it and
// stay unchanged meanwhile. Takes no lock and keeps no state.
class BackendNamer {
public:
    static const std::string separator;

    BackendNamer(const std::string& exitPointType, const IdentifyingProperties& properties, const Logger& logger,
                 const BackendConfigs& configs);

    // An empty display name means the backend could not be identified.
    BackendIdentifier identifyBackend() const;

private:
    using ExpressionNode = velanor::pb::Instrumentation::ExpressionNode;
    using NamingNodes = google::protobuf::RepeatedPtrField<ExpressionNode>;

    // Types that the rules do not cover are named from all their properties.
    bool customBackendType() const;
    const velanor::pb::Config::BackendConfig* findMatchingRule() const;
    bool runMatchRule(const ExpressionNode& condition) const;
    IdentifyingProperties matchedBackendProperties(const NamingNodes& namingConfigs) const;
    IdentifyingProperties customBackendProperties() const;
    std::string generateDisplayName(const IdentifyingProperties& properties) const;
    void appendSpecialSeparation(vln_identifying_property property, vln_identifying_property previous, bool first,
                                 std::ostream& out) const;

    const ExitPointType exitPointType_;
    const IdentifyingProperties& properties_;
    const Logger& logger_;
    const BackendConfigs& configs_;
};

}  // namespace agent
}  // namespace vln
