/*
 * Walks the given rules in order and answers at the first probe condition that fits the method.
 * Rules that are not custom, or belong to another entry point type, are passed over before their
 * conditions are looked at. The class, interface, superclass and annotation tests share one string
 * matcher, and which of them runs depends on the condition's class match type. The answer pairs
 * the decision with a rule name, which is empty unless the decision is to include.
 */
#include "agent/transactions/InstrumentationDecision.h"

#include <algorithm>
#include <vector>

#include <boost/format.hpp>

#include "Config.pb.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {

namespace {

using velanor::pb::Config::MatchCondition;
using velanor::pb::Config::Rule;
using velanor::pb::Config::RuleArr;
using velanor::pb::Config::TxCustomRule;
using velanor::pb::Config::TxMatchRule;
using velanor::pb::Instrumentation::ClassMatch;

// The numbered placeholders must agree with the values fed in by % below: boost::format throws by
// default when there are too many or too few.
const char* const kExcluding = "Excluding BT according to the rule {%1%} class %2% method %3%";
const char* const kIncluding = "Including BT according to the rule {%1%} class %2% method %3%";
const char* const kNoRuleMatched = "No rules matched for class %1% method %2%";

// The entry point type is compared exactly. The two type checks come first, so a rule of another
// kind is rejected before its custom part is read.
bool isCustomRuleOf(const Rule& rule, const std::string& entryPointType) {
    return rule.type() == Rule::TX_MATCH_RULE && rule.txmatchrule().type() == TxMatchRule::CUSTOM &&
           rule.txmatchrule().txcustomrule().txentrypointtype() == entryPointType;
}

}  // namespace

InstrumentationDecision::InstrumentationDecision(const Logger& logger) : logger_(logger) {}

std::pair<bool, std::string> InstrumentationDecision::shouldInstrument(const RuleArr* rules,
                                                                       const std::string& entryPointType,
                                                                       const InstrumentationMethodBase& method) const {
    if (rules == nullptr) {
        return {false, std::string()};
    }
    const std::string className = method.getClassName();
    const std::string methodName = method.getMethodName();
    for (const Rule& rule : rules->rules()) {
        if (!isCustomRuleOf(rule, entryPointType)) {
            continue;
        }
        const TxCustomRule& customRule = rule.txmatchrule().txcustomrule();
        // The conditions of one rule are alternatives: if the first fails and the second fits, the
        // rule still decides.
        for (const MatchCondition& condition : customRule.matchconditions()) {
            if (condition.type() != MatchCondition::INSTRUMENTATION_PROBE || !matches(condition, method)) {
                continue;
            }
            // Returning here keeps a later include rule from bringing the method back. The list is
            // not sorted in this function, so an exclude beats an include only when it stands
            // before it.
            if (customRule.type() == TxCustomRule::EXCLUDE) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                    << boost::format(kExcluding) % condition.ShortDebugString() % className % methodName;
                return {false, std::string()};
            }
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kIncluding) % condition.ShortDebugString() % className % methodName;
            return {true, rule.summary().name()};
        }
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kNoRuleMatched) % className % methodName;
    return {false, std::string()};
}

// Method and class names are compared as given, without folding case.
bool InstrumentationDecision::matches(const MatchCondition& condition, const InstrumentationMethodBase& method) const {
    const auto& probe = condition.instrumentionprobe().javadefinition();
    const naming::StringMatcher matcher(logger_);
    // The name test needs one comparison and rejects a method before its interface, superclass or
    // annotation list, each returned by value, is built.
    if (!matcher.matches(method.getMethodName(), probe.methodmatch().methodnamecondition(), false)) {
        return false;
    }
    const ClassMatch& classMatch = probe.classmatch();
    const auto& classCondition = classMatch.classnamecondition();
    // One fitting name is enough; an empty list fits nothing.
    const auto anyMatches = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return matcher.matches(name, classCondition, false); });
    };
    switch (classMatch.type()) {
        case ClassMatch::MATCHES_CLASS:
            return matcher.matches(method.getClassName(), classCondition, false);
        case ClassMatch::IMPLEMENTS_INTERFACE:
            return anyMatches(method.getInterfaces());
        case ClassMatch::INHERITS_CLASS:
            return anyMatches(method.getSuperClasses());
        case ClassMatch::HAS_ANNOTATION:
            return anyMatches(method.getAnnotations());
    }
    // Reached only when the class match type is none of the four cases above, which counts as no
    // match.
    return false;
}

}  // namespace agent
}  // namespace vln
