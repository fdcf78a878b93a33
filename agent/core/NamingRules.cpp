/*
 * Sorts a new rule list into evaluation order and then publishes it as an immutable snapshot. The
 * unique pointer passed in gives setNamingRules sole ownership while it sorts; readers get the
 * list through getNamingRules only after that.
 */
#include "agent/core/NamingRules.h"

#include <algorithm>
#include <utility>

namespace vln {
namespace agent {

using velanor::pb::Config::Rule;
using velanor::pb::Config::TxCustomRule;
using velanor::pb::Config::TxMatchRule;

bool RuleComparator::operator()(const Rule& lhs, const Rule& rhs) const {
    const bool lhsCustom = lhs.txmatchrule().type() == TxMatchRule::CUSTOM;
    const bool rhsCustom = rhs.txmatchrule().type() == TxMatchRule::CUSTOM;
    if (lhsCustom != rhsCustom) {
        return lhsCustom;
    }
    const bool lhsExclude = lhs.txmatchrule().txcustomrule().type() == TxCustomRule::EXCLUDE;
    const bool rhsExclude = rhs.txmatchrule().txcustomrule().type() == TxCustomRule::EXCLUDE;
    // Exclusion outranks priority: a custom exclusion of priority 1 comes before a custom
    // inclusion of priority 10.
    if (lhsExclude != rhsExclude) {
        return lhsExclude;
    }
    return lhs.priority() > rhs.priority();
}

std::shared_ptr<const velanor::pb::Config::RuleArr> NamingRules::setNamingRules(
    std::unique_ptr<velanor::pb::Config::RuleArr> rules) {
    std::shared_ptr<const velanor::pb::Config::RuleArr> sorted;
    if (rules) {
        auto& list = *rules->mutable_rules();
        // Works on the element pointers, so no rule message is copied.
        std::stable_sort(list.pointer_begin(), list.pointer_end(),
                         [](const Rule* lhs, const Rule* rhs) { return RuleComparator()(*lhs, *rhs); });
        sorted = std::move(rules);
    }
    // A null argument arrives here as null and withdraws the current list.
    rules_.replace(sorted);
    return sorted;
}

std::shared_ptr<const velanor::pb::Config::RuleArr> NamingRules::getNamingRules() const { return rules_.current(); }

}  // namespace agent
}  // namespace vln
