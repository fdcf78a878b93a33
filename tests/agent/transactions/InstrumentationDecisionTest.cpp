/*
 * Checks which rule decides whether a method is instrumented as a business transaction, and what
 * is logged about it. Small builders nest a probe condition in a custom rule and the rules in an
 * ordered list, which is asked about a method description with fixed answers and an entry point
 * type. The answer is a pair of the decision and the name of the including rule; an exclusion and
 * the lack of a match give the same pair, so the log texts are what tells them apart.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Config.pb.h"
#include "agent/transactions/InstrumentationDecision.h"
#include "agent/transactions/InstrumentationMethodBase.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Config::MatchCondition;
using velanor::pb::Config::Rule;
using velanor::pb::Config::RuleArr;
using velanor::pb::Config::TxCustomRule;
using velanor::pb::Config::TxMatchRule;
using velanor::pb::Instrumentation::ClassMatch;

// A method description that hands back what it was constructed with. The type lists default to
// empty, so a test names just the ones its class test looks at.
class Method : public InstrumentationMethodBase {
public:
    Method(std::string className, std::string methodName, std::vector<std::string> interfaces = {},
           std::vector<std::string> superClasses = {}, std::vector<std::string> annotations = {})
        : className_(std::move(className)),
          methodName_(std::move(methodName)),
          interfaces_(std::move(interfaces)),
          superClasses_(std::move(superClasses)),
          annotations_(std::move(annotations)) {}

    const std::string& getClassName() const override { return className_; }
    const std::string& getMethodName() const override { return methodName_; }
    // The three lists are returned by value, as the overridden signatures demand, so a caller gets
    // a copy of its own.
    const std::vector<std::string> getInterfaces() const override { return interfaces_; }
    const std::vector<std::string> getSuperClasses() const override { return superClasses_; }
    const std::vector<std::string> getAnnotations() const override { return annotations_; }

private:
    std::string className_;
    std::string methodName_;
    std::vector<std::string> interfaces_;
    std::vector<std::string> superClasses_;
    std::vector<std::string> annotations_;
};

// A probe condition: the class test of that kind and an EQUALS test of the method name.
MatchCondition probe(ClassMatch::Type classType, const std::string& className, const std::string& methodName,
                     StringMatchCondition::Type classComparison = StringMatchCondition::EQUALS) {
    // The class name condition is applied to whatever the class type selects: the class itself,
    // its interfaces, its super classes or its annotations. One builder can therefore serve the
    // four kinds, with className holding the name to look for.
    MatchCondition condition;
    condition.set_type(MatchCondition::INSTRUMENTATION_PROBE);
    auto* java = condition.mutable_instrumentionprobe()->mutable_javadefinition();
    java->mutable_classmatch()->set_type(classType);
    java->mutable_classmatch()->mutable_classnamecondition()->set_type(classComparison);
    java->mutable_classmatch()->mutable_classnamecondition()->add_matchstrings(className);
    // The method name has to be equal including its case; the table relies on this when Place
    // fails to match place.
    java->mutable_methodmatch()->mutable_methodnamecondition()->set_type(StringMatchCondition::EQUALS);
    java->mutable_methodmatch()->mutable_methodnamecondition()->add_matchstrings(methodName);
    return condition;
}

// Wraps conditions into a custom rule. The conditions are alternatives: one match is enough for
// the rule to decide, as the case with a later condition shows.
Rule customRule(const std::string& name, TxCustomRule::Type type, std::vector<MatchCondition> conditions,
                const std::string& entryPointType = "POCO") {
    Rule rule;
    rule.set_type(Rule::TX_MATCH_RULE);
    // The summary is where the answer takes the rule's name from. With an empty name the message
    // gets no summary, which lets a test check that such a rule still includes but yields no name.
    if (!name.empty()) {
        auto* summary = rule.mutable_summary();
        summary->set_id("1");
        summary->set_type("rule");
        summary->set_accountid("a");
        summary->set_name(name);
    }
    rule.mutable_txmatchrule()->set_type(TxMatchRule::CUSTOM);
    auto* custom = rule.mutable_txmatchrule()->mutable_txcustomrule();
    custom->set_type(type);
    // Compared with the entry point type passed in the question. A rule for WEB is passed over
    // when POCO is asked, even if its condition would match.
    custom->set_txentrypointtype(entryPointType);
    for (const MatchCondition& condition : conditions) {
        *custom->add_matchconditions() = condition;
    }
    return rule;
}

// Keeps the given order, which matters because the first match decides.
RuleArr rulesOf(std::vector<Rule> rules) {
    RuleArr list;
    for (const Rule& rule : rules) {
        *list.add_rules() = rule;
    }
    return list;
}

// The method most cases ask about. Its two interfaces allow a test in which the match is not the
// first one in the list, and its super class and annotation serve the other class tests.
const Method kPlace("OrderService", "place", {"A", "B"}, {"BaseService"}, {"Transactional"});

// Walks through the kinds of class test, the order of rules and conditions, and the rules or
// conditions that are passed over. In the case with the exclusion first, the prefix Order already
// fits OrderService, so the including rule behind it has no say.
TEST(InstrumentationDecisionTest, TheFirstMatchingConditionOfTheOrderedRulesDecides) {
    Rule automatic =
        customRule("auto", TxCustomRule::INCLUDE, {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")});
    // The custom part with its matching condition stays in the message; just the rule type
    // differs. A false answer therefore shows that the type alone takes the rule out of play.
    automatic.mutable_txmatchrule()->set_type(TxMatchRule::AUTOMATIC_DISCOVERY);
    MatchCondition http = probe(ClassMatch::MATCHES_CLASS, "OrderService", "place");
    // Done the same way for a condition: the probe inside would match, but its type says HTTP.
    http.set_type(MatchCondition::HTTP);

    struct Case {
        std::string name;
        RuleArr rules;
        // The decision and the name of the rule that included the method; the name stays empty
        // when the answer is false.
        std::pair<bool, std::string> answer;
    };
    const std::vector<Case> cases = {
        {"include by class",
         rulesOf({customRule("orders", TxCustomRule::INCLUDE,
                             {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})}),
         {true, "orders"}},
        {"exclude by class",
         rulesOf({customRule("orders", TxCustomRule::EXCLUDE,
                             {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})}),
         {false, ""}},
        {"exclude met first",
         rulesOf(
             {customRule("no", TxCustomRule::EXCLUDE,
                         {probe(ClassMatch::MATCHES_CLASS, "Order", "place", StringMatchCondition::STARTS_WITH)}),
              customRule("yes", TxCustomRule::INCLUDE, {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})}),
         {false, ""}},
        {"method differs",
         rulesOf({customRule("orders", TxCustomRule::INCLUDE,
                             {probe(ClassMatch::MATCHES_CLASS, "OrderService", "Place")})}),
         {false, ""}},
        {"another entry point type",
         rulesOf({customRule("orders", TxCustomRule::INCLUDE,
                             {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")}, "WEB")}),
         {false, ""}},
        {"automatic discovery rule", rulesOf({automatic}), {false, ""}},
        {"HTTP condition", rulesOf({customRule("orders", TxCustomRule::INCLUDE, {http})}), {false, ""}},
        {"second interface",
         rulesOf({customRule("iface", TxCustomRule::INCLUDE, {probe(ClassMatch::IMPLEMENTS_INTERFACE, "B", "place")})}),
         {true, "iface"}},
        {"no such interface",
         rulesOf({customRule("iface", TxCustomRule::INCLUDE, {probe(ClassMatch::IMPLEMENTS_INTERFACE, "C", "place")})}),
         {false, ""}},
        {"inherited class",
         rulesOf({customRule("base", TxCustomRule::INCLUDE,
                             {probe(ClassMatch::INHERITS_CLASS, "Base", "place", StringMatchCondition::STARTS_WITH)})}),
         {true, "base"}},
        {"annotation",
         rulesOf(
             {customRule("tx", TxCustomRule::INCLUDE, {probe(ClassMatch::HAS_ANNOTATION, "Transactional", "place")})}),
         {true, "tx"}},
        {"later condition of a rule",
         rulesOf({customRule("later", TxCustomRule::INCLUDE,
                             {probe(ClassMatch::MATCHES_CLASS, "Other", "place"),
                              probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})}),
         {true, "later"}},
        {"include without a summary",
         rulesOf({customRule("", TxCustomRule::INCLUDE, {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})}),
         {true, ""}},
    };
    for (const Case& c : cases) {
        test::CapturingLogger log;
        // The case name is appended so that a failure in this shared loop can be traced to its
        // row.
        EXPECT_EQ(c.answer, InstrumentationDecision(log).shouldInstrument(&c.rules, "POCO", kPlace)) << c.name;
    }
}

// Both methods are called place and meet the same rule, so the difference lies in their
// interfaces: Plain has none to test, while kPlace has A and B.
TEST(InstrumentationDecisionTest, AnInterfaceTestNeedsAnInterface) {
    test::CapturingLogger log;
    const RuleArr rules = rulesOf(
        {customRule("iface", TxCustomRule::INCLUDE,
                    {probe(ClassMatch::IMPLEMENTS_INTERFACE, "", "place", StringMatchCondition::STARTS_WITH)})});
    EXPECT_FALSE(InstrumentationDecision(log).shouldInstrument(&rules, "POCO", Method("Plain", "place")).first);
    EXPECT_TRUE(InstrumentationDecision(log).shouldInstrument(&rules, "POCO", kPlace).first);
}

// One logger is kept through the whole test, so its lines add up; the counts work because the
// three outcomes have different texts.
TEST(InstrumentationDecisionTest, EachOutcomeIsTracedOnceAndNoRulesNotAtAll) {
    test::CapturingLogger log;
    // A null rule list is a valid question: it is answered with no and leaves no line in the log.
    EXPECT_EQ((std::pair<bool, std::string>{false, ""}),
              InstrumentationDecision(log).shouldInstrument(nullptr, "POCO", kPlace));
    EXPECT_TRUE(log.lines().empty());

    const RuleArr include = rulesOf(
        {customRule("orders", TxCustomRule::INCLUDE, {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})});
    InstrumentationDecision(log).shouldInstrument(&include, "POCO", kPlace);
    // The condition's text stands between the opening words and the class and method, so the line
    // is checked by two fragments, one from its start and one from its end.
    EXPECT_EQ(1u, log.count("Including BT according to the rule {type: INSTRUMENTATION_PROBE instrumentionProbe {"));
    EXPECT_EQ(1u, log.count("} class OrderService method place"));

    const RuleArr exclude = rulesOf(
        {customRule("orders", TxCustomRule::EXCLUDE, {probe(ClassMatch::MATCHES_CLASS, "OrderService", "place")})});
    InstrumentationDecision(log).shouldInstrument(&exclude, "POCO", kPlace);
    EXPECT_EQ(1u, log.count("Excluding BT according to the rule {"));

    // The rule was made for POCO, so asking for WEB finds nothing that matches, and the outcome is
    // logged as no match instead of an exclusion.
    InstrumentationDecision(log).shouldInstrument(&exclude, "WEB", kPlace);
    EXPECT_EQ(1u, log.count("No rules matched for class OrderService method place"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
