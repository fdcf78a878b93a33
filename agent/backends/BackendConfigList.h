#pragma once

#include <string>
#include <vector>

#include "Config.pb.h"

namespace vln {
namespace agent {

using BackendConfigs = std::vector<velanor::pb::Config::BackendConfig>;

// The backend naming rules in the order the namer tries them: highest priority first, rules
// of equal priority in the order they arrived. Replaced only as a whole; whoever holds it keeps
// readers (exit calls starting) and the replacement (a configuration response) apart.
class BackendConfigList {
public:
    // Takes a copy of the given rules and sorts it; given the list's own rules, only re-sorts.
    void updateBackendConfig(const BackendConfigs& configs);

    const BackendConfigs& configs() const { return configs_; }

private:
    BackendConfigs configs_;
};

// The usual naming node: an ENTITY node reading the identifying property of that name.
velanor::pb::Instrumentation::ExpressionNode identifyingPropertyNode(const std::string& name);

// Appends the rules used when the controller sends none: HTTP by host and port, DB by host,
// port, database and vendor, CACHE by server pool and vendor, JMS by destination and vendor.
void createDefaultBackendConfig(BackendConfigs& configs);

}  // namespace agent
}  // namespace vln
