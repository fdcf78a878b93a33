// The texts a configuration answer may hand the agent to keep: what goes when one is too long,
// and what the log says about it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <google/protobuf/unknown_field_set.h>

#include "AppAgentConfigRequest.pb.h"
#include "Config.pb.h"
#include "agent/http/AnswerTextBounds.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {
namespace {

using agent::http::boundAnswerTexts;
using velanor::pb::Agent::AgentConfigResponse;

// Runs a table of configuration answers through one parameterised test: a row's fill builds the
// answer, boundAnswerTexts trims it in place, and the row's check looks at what is left while the
// test counts the warnings. Together the rows fix how much goes with a text that is too long: the
// whole list entry that holds it, or the text alone where no list is involved. The shared text is
// 4 << 20 = 4194304 bytes, the number written out in the expected lines, so a change of its size
// must be made there too.
const std::string kBoundsHugeText(4 << 20, 'x');

// Adds a rule whose pattern lies several messages below its list entry, so that a case can tell
// whether the entry goes or just something inside it. The returned rule still belongs to the
// answer; it lets a case add further conditions.
velanor::pb::Config::Rule* addNamingRule(AgentConfigResponse& answer, const std::string& name, const std::string& uri) {
    auto* rule = answer.mutable_txmatchruleholder()->add_txmatchrules();
    rule->mutable_summary()->set_name(name);
    auto* condition = rule->mutable_txmatchrule()->mutable_txcustomrule()->add_matchconditions();
    auto* match = condition->mutable_httpmatch()->mutable_uri();
    match->set_type(velanor::pb::Common::StringMatchCondition::STARTS_WITH);
    match->add_matchstrings(uri);
    return rule;
}

// One row of the table. The name also becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. An ASSERT in check leaves just that function; the test
// still goes on to the log.
struct BoundsCase {
    const char* name;
    std::function<void(AgentConfigResponse&)> fill;
    std::function<void(const AgentConfigResponse&)> check;
    // The one WARN line expected, or empty for none.
    std::string line;
};

class AnswerTextBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(AnswerTextBounds, RefuseOnlyWhatIsTooLongWithOneLinePerField) {
    CapturingLogger log;
    AgentConfigResponse answer;
    answer.set_issuccess(true);
    GetParam().fill(answer);

    // The second argument names the source in the warning, which is why each expected line says
    // "in config answer".
    boundAnswerTexts(answer, "config answer", log);

    GetParam().check(answer);
    // Counting by the common prefix catches a warning for some other field as well; the full text
    // is then compared separately.
    const std::size_t warnings = log.count("Ignored ");
    if (GetParam().line.empty()) {
        EXPECT_EQ(warnings, 0u);
    } else {
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(log.count(GetParam().line), 1u) << ::testing::PrintToString(log.messages());
    }
}

const BoundsCase kBoundsCases[] = {
    {"NamingRuleGoesWholeForOneConditionPattern",
     [](AgentConfigResponse& answer) {
         // Three rules, the second with two conditions: "/b" is fine, the other pattern has 4097
         // bytes, one over the bound. Removing that condition alone would leave a rule other than
         // the one sent, so the whole rule goes, and the first and third keep their order.
         addNamingRule(answer, "first", "/a");
         auto* second = addNamingRule(answer, "second", "/b");
         auto* extra = second->mutable_txmatchrule()->mutable_txcustomrule()->add_matchconditions();
         extra->mutable_httpmatch()->mutable_uri()->set_type(velanor::pb::Common::StringMatchCondition::EQUALS);
         extra->mutable_httpmatch()->mutable_uri()->add_matchstrings(std::string(4097, 'p'));
         addNamingRule(answer, "third", "/c");
     },
     [](const AgentConfigResponse& answer) {
         const auto& rules = answer.txmatchruleholder().txmatchrules();
         ASSERT_EQ(rules.size(), 2);
         EXPECT_EQ(rules[0].summary().name(), "first");
         EXPECT_EQ(rules[1].summary().name(), "third");
     },
     "Ignored 1 of velanor.pb.Common.StringMatchCondition.matchStrings in config answer: the longest of 4097 "
     "bytes, longer than 4096"},
    {"PatternsAtTheirBoundStay",
     [](AgentConfigResponse& answer) { addNamingRule(answer, "first", std::string(4096, 'p')); },
     [](const AgentConfigResponse& answer) { EXPECT_EQ(answer.txmatchruleholder().txmatchrules_size(), 1); }, ""},
    {"ThousandsOfLongTransactionNamesMakeOneLine",
     [](AgentConfigResponse& answer) {
         // Lengths run from 201 to 201 + 6 = 207, all above the bound of 200. The 3000 removals
         // share one line, which gives their number and the longest length, so a hostile or broken
         // answer cannot flood the log.
         for (int i = 0; i < 3000; ++i) {
             auto* transaction = answer.add_businesstransactions();
             transaction->set_entrypointtype("WEB");
             transaction->set_internalname(std::string(201 + i % 7, 'n'));
         }
         // Exactly at the bound and placed after all the removed entries, so it shows both that
         // 200 is still allowed and that the removal reaches the end of the list properly.
         auto* kept = answer.add_businesstransactions();
         kept->set_entrypointtype("WEB");
         kept->set_internalname(std::string(200, 'k'));
     },
     [](const AgentConfigResponse& answer) {
         ASSERT_EQ(answer.businesstransactions_size(), 1);
         EXPECT_EQ(answer.businesstransactions(0).internalname(), std::string(200, 'k'));
     },
     "Ignored 3000 of com.orrisant.ee.dto.pb.BusinessTransaction.internalName in config answer: the longest of 207 "
     "bytes, longer than 200"},
    {"BackendRuleNameToTheBackendNameBound",
     [](AgentConfigResponse& answer) {
         auto* holder = answer.mutable_autodiscoverybackendconfigholder();
         holder->set_lastmodifiedtimestamp(1);
         // Two rules that differ in the length of their names alone: 1024 is the last length
         // allowed, and 1025 costs the rule its place in the list.
         for (const std::size_t length : {std::size_t{1024}, std::size_t{1025}}) {
             auto* rule = holder->add_backendconfigs();
             rule->set_id("1");
             rule->set_backendtype("HTTP");
             rule->set_name(std::string(length, 'b'));
             rule->set_priority(0);
             rule->set_iscorrelationenabled(true);
             rule->set_isenabled(true);
         }
     },
     [](const AgentConfigResponse& answer) {
         const auto& rules = answer.autodiscoverybackendconfigholder().backendconfigs();
         ASSERT_EQ(rules.size(), 1);
         EXPECT_EQ(rules[0].name().size(), 1024u);
     },
     "Ignored 1 of velanor.pb.Config.BackendConfig.name in config answer: the longest of 1025 bytes, longer than "
     "1024"},
    {"TextOutsideAnyListIsClearedAlone",
     [](AgentConfigResponse& answer) {
         // The configuration is a single message, not a list entry, so there is nothing to drop
         // around the template. The field is unset, not cut short, and the URL beside it stays.
         answer.mutable_eumconfiguration()->set_injectedjstemplate(kBoundsHugeText);
         answer.mutable_eumconfiguration()->set_eumjsurl("https://cdn.example/eum.js");
     },
     [](const AgentConfigResponse& answer) {
         EXPECT_FALSE(answer.eumconfiguration().has_injectedjstemplate());
         EXPECT_EQ(answer.eumconfiguration().eumjsurl(), "https://cdn.example/eum.js");
     },
     "Ignored 1 of com.orrisant.ee.dto.pb.EUMConfiguration.injectedJSTemplate in config answer: the longest of "
     "4194304 bytes, longer than 65536"},
    {"TopLevelListLosesOnlyItsLongTexts",
     [](AgentConfigResponse& answer) {
         // Here the texts are themselves the list's elements: the long one in the middle goes, and
         // "Refused" moves from index 2 to index 1.
         auto* errors = answer.mutable_errorconfiguration();
         errors->add_ignoreexceptions("Timeout");
         errors->add_ignoreexceptions(kBoundsHugeText);
         errors->add_ignoreexceptions("Refused");
     },
     [](const AgentConfigResponse& answer) {
         const auto& ignored = answer.errorconfiguration().ignoreexceptions();
         ASSERT_EQ(ignored.size(), 2);
         EXPECT_EQ(ignored[0], "Timeout");
         EXPECT_EQ(ignored[1], "Refused");
     },
     "Ignored 1 of com.orrisant.ee.dto.pb.ErrorConfiguration.ignoreExceptions in config answer: the longest of "
     "4194304 bytes, longer than 4096"},
    {"NodePropertyGoesWithItsValue",
     [](AgentConfigResponse& answer) {
         // A property without its value would be of no use, so name and value go together although
         // the name is short.
         auto* pair = answer.mutable_nodeproperties()->add_namevaluepairs();
         pair->set_name("max-business-transactions");
         pair->set_value(kBoundsHugeText);
     },
     [](const AgentConfigResponse& answer) { EXPECT_EQ(answer.nodeproperties().namevaluepairs_size(), 0); },
     "Ignored 1 of velanor.pb.Common.NameValuePair.value in config answer: the longest of 4194304 bytes, longer "
     "than 4096"},
    {"IdentityIsLeftToItsOwnCheck",
     [](AgentConfigResponse& answer) {
         // These three stay at their full 4194304 bytes and give no warning: the bounding passes
         // them over, and whoever reads them has to check their length.
         answer.set_accountguid(kBoundsHugeText);
         answer.set_accountkey(kBoundsHugeText);
         answer.set_controllerversion(kBoundsHugeText);
     },
     [](const AgentConfigResponse& answer) {
         EXPECT_EQ(answer.accountguid().size(), kBoundsHugeText.size());
         EXPECT_EQ(answer.accountkey().size(), kBoundsHugeText.size());
         EXPECT_EQ(answer.controllerversion().size(), kBoundsHugeText.size());
     },
     ""},
    {"UndeclaredFieldsGoOnlyFromNestedMessages",
     [](AgentConfigResponse& answer) {
         // The undeclared field of the answer itself stays, while the one inside the nested
         // message goes. That removal is silent: the expected line is empty although 4194304 bytes
         // are dropped.
         answer.mutable_unknown_fields()->AddLengthDelimited(1001, "rules");
         answer.mutable_eumconfiguration()->mutable_unknown_fields()->AddLengthDelimited(900, kBoundsHugeText);
     },
     [](const AgentConfigResponse& answer) {
         EXPECT_EQ(answer.unknown_fields().field_count(), 1);
         EXPECT_EQ(answer.eumconfiguration().unknown_fields().field_count(), 0);
     },
     ""},
};

// Names each test after its row, so a failure shows the case and not just its index.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerTextBounds, ::testing::ValuesIn(kBoundsCases),
                         [](const ::testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace vln
