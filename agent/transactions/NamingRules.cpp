/*
 * Keeps the current rule list as a shared, read-only snapshot that can be replaced while others
 * read it. A new list is sorted before it is published, so readers get it in deciding order. A
 * short spin flag guards only the shared pointer, not the rules behind it.
 */
#include "agent/transactions/NamingRules.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace vln {
namespace agent {

using velanor::pb::Config::Rule;
using velanor::pb::Config::TxCustomRule;
using velanor::pb::Config::TxMatchRule;

// Custom rules come before others, and among custom rules excludes come first; priority counts
// only after that. So a custom exclude of priority 1 precedes a custom include of priority 9.
bool RuleComparator::operator()(const Rule& lhs, const Rule& rhs) const {
    const bool lhsCustom = lhs.txmatchrule().type() == TxMatchRule::CUSTOM;
    const bool rhsCustom = rhs.txmatchrule().type() == TxMatchRule::CUSTOM;
    if (lhsCustom != rhsCustom) {
        return lhsCustom;
    }
    if (lhsCustom) {
        const bool lhsExclude = lhs.txmatchrule().txcustomrule().type() == TxCustomRule::EXCLUDE;
        const bool rhsExclude = rhs.txmatchrule().txcustomrule().type() == TxCustomRule::EXCLUDE;
        if (lhsExclude != rhsExclude) {
            return lhsExclude;
        }
    }
    return lhs.priority() > rhs.priority();
}

class NamingRules::SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~SpinGuard() { flag_.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& flag_;
};

void NamingRules::setNamingRules(std::unique_ptr<velanor::pb::Config::RuleArr> rules) {
    std::shared_ptr<const velanor::pb::Config::RuleArr> sorted;
    if (rules) {
        auto& list = *rules->mutable_rules();
        // The pointer iterators reorder pointers instead of copying messages, and the stable sort
        // keeps rules that compare equal in their given order.
        std::stable_sort(list.pointer_begin(), list.pointer_end(),
                         [](const Rule* lhs, const Rule* rhs) { return RuleComparator()(*lhs, *rhs); });
        sorted = std::move(rules);
    }
    {
        SpinGuard guard(busy_);
        rules_.swap(sorted);
    }
    // The previous list, if no reader still holds it, is freed here, outside the flag.
}

std::shared_ptr<const velanor::pb::Config::RuleArr> NamingRules::getNamingRules() const {
    SpinGuard guard(busy_);
    // The returned copy takes its reference before the guard lets go, so a swap right afterwards
    // cannot free the list under the reader.
    return rules_;
}

}  // namespace agent
}  // namespace vln
