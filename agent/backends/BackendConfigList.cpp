/*
 * Sorts a copy of the naming rules by priority and builds the fallback rules from a small table.
 * Both are the same message type, so fallback rules can go through updateBackendConfig like any
 * others.
 */
#include "agent/backends/BackendConfigList.h"

#include <algorithm>
#include <utility>

namespace vln {
namespace agent {

namespace {

using velanor::pb::Config::BackendConfig;
using velanor::pb::Instrumentation::EntityCollector;
using velanor::pb::Instrumentation::ExpressionNode;

struct BackendConfigSort {
    // Strictly greater, so equal priorities count as equivalent; the sort requires that.
    bool operator()(const BackendConfig& a, const BackendConfig& b) const { return a.priority() > b.priority(); }
};

struct DefaultRule {
    const char* backendType;
    std::vector<const char*> propertyNames;
};

const DefaultRule kDefaultRules[] = {
    {"HTTP", {"HOST", "PORT"}},
    {"DB", {"HOST", "PORT", "DATABASE", "VENDOR"}},
    {"CACHE", {"SERVER POOL", "VENDOR"}},
    {"JMS", {"DESTINATION_NAME", "VENDOR"}},
};

}  // namespace

ExpressionNode identifyingPropertyNode(const std::string& name) {
    ExpressionNode node;
    node.set_type(ExpressionNode::ENTITY);
    node.mutable_entityvalue()->set_type(EntityCollector::IDENTIFYING_PROPERTY);
    node.mutable_entityvalue()->set_propertyname(name);
    return node;
}

void BackendConfigList::updateBackendConfig(const BackendConfigs& configs) {
    // The list's own vector is already in place, so only a foreign one is copied.
    if (&configs != &configs_) {
        configs_ = configs;
    }
    // Must be stable to keep arrival order among equals: priorities 5, 9, 5 become 9, first 5,
    // second 5.
    std::stable_sort(configs_.begin(), configs_.end(), BackendConfigSort());
}

// The defaults live in memory only and are never sent, so id, name and priority stay unset.
void createDefaultBackendConfig(BackendConfigs& configs) {
    // Appends without clearing, so a second call on the same vector doubles the rules.
    for (const auto& rule : kDefaultRules) {
        BackendConfig config;
        config.set_backendtype(rule.backendType);
        config.set_isenabled(true);
        config.set_iscorrelationenabled(true);
        for (const char* propertyName : rule.propertyNames) {
            *config.add_namingconfigs() = identifyingPropertyNode(propertyName);
        }
        configs.push_back(std::move(config));
    }
}

}  // namespace agent
}  // namespace vln
