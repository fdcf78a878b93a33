#pragma once

#include <memory>

#include "Config.pb.h"
#include "agent/concurrency/SpinLockedConfig.h"

namespace vln {
namespace agent {

// Orders the detection rules so that the first rule deciding a request is the right one:
// custom rules before automatic discovery, within each of the two exclusions before
// inclusions, then the higher priority first. Used with a stable sort, so equal rules keep
// the controller's order.
struct RuleComparator {
    bool operator()(const velanor::pb::Config::Rule& lhs, const velanor::pb::Config::Rule& rhs) const;
};

// The current transaction detection rules of an agent state. The controller's list is
// replaced whole; a reader copies the shared pointer and keeps its snapshot alive for as
// long as it evaluates it, so a concurrent replacement never disturbs it.
class NamingRules {
public:
    NamingRules() = default;
    NamingRules(const NamingRules&) = delete;
    NamingRules& operator=(const NamingRules&) = delete;

    // Sorts the list with RuleComparator and makes it current; returns the list now current.
    std::shared_ptr<const velanor::pb::Config::RuleArr> setNamingRules(
        std::unique_ptr<velanor::pb::Config::RuleArr> rules);
    // The current list; null until the controller has sent one.
    std::shared_ptr<const velanor::pb::Config::RuleArr> getNamingRules() const;

private:
    SpinLockedConfig<velanor::pb::Config::RuleArr> rules_;
};

}  // namespace agent
}  // namespace vln
