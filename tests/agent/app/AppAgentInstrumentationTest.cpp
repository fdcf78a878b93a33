#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/InstrumentationMethodBase.h"
#include "tests/agent/app/AppAgentOperations.h"

namespace vln {
namespace test {
namespace {

// Describes a method by its class and method name alone. Interfaces, superclasses and annotations
// are empty, so a match can come only from those two names. They are members because the getters
// return references, which need strings that live as long as the object.
class OrderServicePlace : public agent::InstrumentationMethodBase {
public:
    const std::string& getClassName() const override { return className_; }
    const std::string& getMethodName() const override { return methodName_; }
    const std::vector<std::string> getInterfaces() const override { return {}; }
    const std::vector<std::string> getSuperClasses() const override { return {}; }
    const std::vector<std::string> getAnnotations() const override { return {}; }

private:
    const std::string className_ = "OrderService";
    const std::string methodName_ = "place";
};

// Builds a set with one custom transaction rule. Its entry point type must equal the one the test
// passes to shouldInstrumentFunction(), and its summary name, "orders", is what the agent returns
// as the transaction name on a match.
std::unique_ptr<velanor::pb::Config::RuleArr> includeOrderServicePlace() {
    auto rules = std::make_unique<velanor::pb::Config::RuleArr>();
    auto* rule = rules->add_rules();
    rule->set_type(velanor::pb::Config::Rule::TX_MATCH_RULE);
    auto* summary = rule->mutable_summary();
    summary->set_id("1");
    summary->set_type("rule");
    summary->set_accountid("a");
    summary->set_name("orders");
    rule->mutable_txmatchrule()->set_type(velanor::pb::Config::TxMatchRule::CUSTOM);
    auto* custom = rule->mutable_txmatchrule()->mutable_txcustomrule();
    custom->set_txentrypointtype(kEntryPointType);
    auto* condition = custom->add_matchconditions();
    condition->set_type(velanor::pb::Config::MatchCondition::INSTRUMENTATION_PROBE);
    auto* java = condition->mutable_instrumentionprobe()->mutable_javadefinition();
    // Both conditions compare for equality, so the strings must be spelled exactly as
    // OrderServicePlace returns them.
    java->mutable_classmatch()->mutable_classnamecondition()->set_type(
        velanor::pb::Common::StringMatchCondition::EQUALS);
    java->mutable_classmatch()->mutable_classnamecondition()->add_matchstrings("OrderService");
    java->mutable_methodmatch()->mutable_methodnamecondition()->set_type(
        velanor::pb::Common::StringMatchCondition::EQUALS);
    java->mutable_methodmatch()->mutable_methodnamecondition()->add_matchstrings("place");
    return rules;
}

class AppAgentInstrumentationTest : public AppAgentOperations {};

// A refusal is the pair of false and an empty name, whether no rule exists yet or the agent is
// disabled. Each step takes its lock in a block of its own, so that a shared lock is released
// before the exclusive one is asked for.
TEST_F(AppAgentInstrumentationTest, TheCurrentRulesDecideOnlyWhileTheAgentIsEnabled) {
    const OrderServicePlace method;
    {
        agent::SharedAgentLock held(delegate.lock);
        EXPECT_EQ((std::pair<bool, std::string>{false, ""}),
                  agent->shouldInstrumentFunction(kEntryPointType, method, held))
            << "no rules yet";
    }
    {
        agent::ExclusiveAgentLock held(delegate.lock);
        agent->appAgentState()->setNamingRules(includeOrderServicePlace(), parts.delegate);
    }
    {
        agent::SharedAgentLock held(delegate.lock);
        EXPECT_EQ((std::pair<bool, std::string>{true, "orders"}),
                  agent->shouldInstrumentFunction(kEntryPointType, method, held));
    }
    {
        agent::ExclusiveAgentLock held(delegate.lock);
        // The rules stay in place here, so the refusal that follows comes from this flag alone.
        agent->appAgentState()->enabled = false;
    }
    agent::SharedAgentLock held(delegate.lock);
    EXPECT_EQ((std::pair<bool, std::string>{false, ""}),
              agent->shouldInstrumentFunction(kEntryPointType, method, held));
}

}  // namespace
}  // namespace test
}  // namespace vln
