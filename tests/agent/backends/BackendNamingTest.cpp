/*
 * Checks how an exit call's type and properties become a backend's display name, identifying
 * properties and correlation flag. Rules are built as protobuf messages by rule(), passed through
 * BackendConfigList, which sorts them by priority, and read in that order by BackendNamer, so the
 * naming cases cover list and namer together. One parameterised test body serves three tables:
 * default rules, types that use no rules, and rules with conditions and priorities. The other
 * tests pin the mapping of type texts, the ordering and content of the rule list, and the debug
 * lines. The tests share only constants, so their order does not matter.
 */
#include "agent/backends/BackendNamer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/backends/BackendConfigList.h"
#include "agent/backends/ExitPointType.h"
#include "agent/backends/IdentifyingProperties.h"
#include "tests/agent/backends/ExpressionNodes.h"
#include "tests/agent/backends/PropertiesOf.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using test::Pairs;
using test::propertiesOf;
using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Config::BackendConfig;
using velanor::pb::Instrumentation::ExpressionNode;

using test::entity;
using test::integer;
using test::literal;

// True when the named property starts with the prefix.
ExpressionNode startsWith(const std::string& name, const std::string& prefix) {
    // The node type and the operand message are separate fields, so both have to be set for the
    // node to be a complete string match: the property goes in as the input, the prefix as a match
    // string of the condition.
    ExpressionNode node;
    node.set_type(ExpressionNode::STRINGMATCH);
    auto* op = node.mutable_stringmatchop();
    *op->mutable_input() = entity(name);
    op->mutable_condition()->set_type(StringMatchCondition::STARTS_WITH);
    op->mutable_condition()->add_matchstrings(prefix);
    return node;
}

// Filled by position in the rows below, so the order of the fields is part of how every row reads.
// The two flags stand side by side and swap without a compile error: the fourth value is enabled,
// the fifth is correlation. The defaults let a row stop early, as {"HTTP", "a", 0} does.
struct RuleFields {
    std::string backendType;
    std::string name;
    int priority = 0;
    bool enabled = true;
    bool correlation = true;
    std::vector<ExpressionNode> conditions{};
    std::vector<ExpressionNode> naming{};
};

// The id is derived from the name, so rule "a" has the id "id-a". Default rules have neither,
// which keeps the two kinds distinct in a failure message.
BackendConfig rule(const RuleFields& fields) {
    BackendConfig config;
    config.set_id("id-" + fields.name);
    config.set_backendtype(fields.backendType);
    config.set_name(fields.name);
    config.set_priority(fields.priority);
    config.set_isenabled(fields.enabled);
    config.set_iscorrelationenabled(fields.correlation);
    for (const auto& condition : fields.conditions) {
        *config.add_matchconditions() = condition;
    }
    // Nodes are appended in the order given, and that order counts where two of them yield a value
    // under the same property name, because the later one replaces the earlier.
    for (const auto& node : fields.naming) {
        *config.add_namingconfigs() = node;
    }
    return config;
}

// createDefaultBackendConfig fills the list it is handed. Returning a new list by value lets a row
// use it whole or pick one rule, as defaultRules()[0] does for HTTP.
BackendConfigs defaultRules() {
    BackendConfigs configs;
    createDefaultBackendConfig(configs);
    return configs;
}

// Correlation defaults to true because that is also the result when no rule applies. A row that
// ends in {"", {}} therefore checks as well that a rule that was passed over did not hand on its
// own correlation flag.
struct Expected {
    std::string displayName;
    Pairs properties;
    bool correlationEnabled = true;
};

// Uses EXPECT throughout, so one failing case reports name, properties and flag together. The
// expected pairs go through propertiesOf like the input does, and the comparison ignores the
// letter case of property names: "name" goes in and "NAME" is expected, and the literal's value is
// found under both "_default" and "_DEFAULT".
void expectIdentifier(const BackendIdentifier& actual, const Expected& expected) {
    EXPECT_EQ(actual.displayName, expected.displayName);
    EXPECT_EQ(actual.properties, propertiesOf(expected.properties)) << "got " << actual.properties;
    EXPECT_EQ(actual.correlationEnabled, expected.correlationEnabled);
}

// Hands the rules to the namer in the order received, without sorting. A test that depends on
// priority has to pass the configs() of a BackendConfigList rather than its raw rules.
BackendIdentifier identify(const std::string& type, const Pairs& pairs, const BackendConfigs& configs,
                           const Logger& logger) {
    // Kept in a named local so that the properties live until the identification is done, whatever
    // the namer holds on to meanwhile.
    const IdentifyingProperties properties = propertiesOf(pairs);
    return BackendNamer(type, properties, logger, configs).identifyBackend();
}

// The match is case-sensitive and covers the whole text. "http", "Db" and "DOTNETMESSAGING" all
// fall to EXIT_OTHER although they differ from a known text only in case, and so does the empty
// text.
TEST(ExitPointTypeTest, MapsTextsExactly) {
    const std::vector<std::pair<std::string, ExitPointType>> cases = {
        {"DB", EXIT_DB},
        {"CACHE", EXIT_CACHE},
        {"HTTP", EXIT_HTTP},
        {"JMS", EXIT_JMS},
        {"WEBSPHERE_MQ", EXIT_WEBSPHERE_MQ},
        {"RABBITMQ", EXIT_RABBITMQ},
        {"DOTNETMessaging", EXIT_DOTNET_MESSAGING},
        {"WCF", EXIT_WCF},
        {"WEB_SERVICE", EXIT_WEB_SERVICE},
        {"CUSTOM", EXIT_CUSTOM},
        {"http", EXIT_OTHER},
        {"Db", EXIT_OTHER},
        {"DOTNETMESSAGING", EXIT_OTHER},
        {"", EXIT_OTHER},
        {"SOAP", EXIT_OTHER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getExitPointType(c.first), c.second) << c.first;
    }
    // Pins the number as well as the name, so a change to the numbering of the enumeration shows
    // up here even if all the texts still map correctly.
    EXPECT_EQ(EXIT_OTHER, 10);
}

// RABBITMQ and DOTNETMessaging are expected to be false although both are messaging types by name.
// The lower-case "jms" is false too, so the text has to match exactly here as well.
TEST(ExitPointTypeTest, OnlyJmsAndWebsphereMqAreMessageBased) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"JMS", true},       {"WEBSPHERE_MQ", true},     {"jms", false},
        {"RABBITMQ", false}, {"DOTNETMessaging", false}, {"HTTP", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isExitPointMessageBased(c.first), c.second) << c.first;
    }
}

// The sort has to be stable. Priorities a=0, b=-3, c=5, d=0, e=5 give c and e first in their
// arrival order, then a and d, then b. An unstable sort could swap c with e or a with d, and the
// rule that applies would then change between equal inputs.
TEST(BackendConfigListTest, SortsByPriorityHighestFirstKeepingArrivalOrderOfTies) {
    BackendConfigList list;
    EXPECT_TRUE(list.configs().empty());
    list.updateBackendConfig({rule({"HTTP", "a", 0}), rule({"HTTP", "b", -3}), rule({"HTTP", "c", 5}),
                              rule({"HTTP", "d", 0}), rule({"HTTP", "e", 5})});
    std::vector<std::string> order;
    for (const auto& config : list.configs()) {
        order.push_back(config.name());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "a", "d", "b"}));

    // A second update replaces the whole list. If it appended instead, the size would be 6 and "c"
    // would still be in front.
    list.updateBackendConfig({rule({"DB", "only", 1})});
    ASSERT_EQ(list.configs().size(), 1u);
    EXPECT_EQ(list.configs()[0].name(), "only");
}

// The list's own configs() goes straight back in as the argument, which may refer to the list's
// storage. An update that emptied its storage before reading the argument would lose both rules.
TEST(BackendConfigListTest, UpdatingWithItsOwnRulesOnlyResorts) {
    BackendConfigList list;
    list.updateBackendConfig({rule({"HTTP", "low", 1}), rule({"HTTP", "high", 2})});
    list.updateBackendConfig(list.configs());
    // ASSERT rather than EXPECT, because the two lines below index the list and would read out of
    // range if it came back shorter.
    ASSERT_EQ(list.configs().size(), 2u);
    EXPECT_EQ(list.configs()[0].name(), "high");
    EXPECT_EQ(list.configs()[1].name(), "low");
}

// Pins both the order of the default rules and the order of the naming nodes inside each. The name
// and the conditions are expected to be empty, so these rules apply to every call of their type
// and put no rule name in front of the backend's name.
TEST(BackendConfigListTest, DefaultRulesNameEachTypeByItsStandardProperties) {
    const BackendConfigs configs = defaultRules();
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"HTTP", {"HOST", "PORT"}},
        {"DB", {"HOST", "PORT", "DATABASE", "VENDOR"}},
        {"CACHE", {"SERVER POOL", "VENDOR"}},
        {"JMS", {"DESTINATION_NAME", "VENDOR"}},
    };
    // Stops the test on a wrong count, since the loop uses one index for both lists.
    ASSERT_EQ(configs.size(), expected.size());
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const auto& config = configs[i];
        EXPECT_EQ(config.backendtype(), expected[i].first);
        EXPECT_TRUE(config.isenabled());
        EXPECT_TRUE(config.iscorrelationenabled());
        EXPECT_EQ(config.priority(), 0);
        EXPECT_TRUE(config.id().empty());
        EXPECT_TRUE(config.name().empty());
        EXPECT_EQ(config.matchconditions_size(), 0);
        // Checked for each rule before its nodes are read, so that the inner loop never runs past
        // the end of the expected names.
        ASSERT_EQ(config.namingconfigs_size(), static_cast<int>(expected[i].second.size()));
        for (int n = 0; n < config.namingconfigs_size(); ++n) {
            // Generated protobuf messages have no equality operator, so the nodes are compared by
            // their serialized bytes. That covers the node's type and the whole of its content,
            // not just the property name.
            EXPECT_EQ(config.namingconfigs(n).SerializeAsString(), entity(expected[i].second[n]).SerializeAsString());
        }
    }
}

// One row of the tables below. The rules are given in arrival order and the test body sorts them,
// so a row can place a high-priority rule last on purpose.
struct NamingCase {
    const char* description;
    BackendConfigs configs;
    std::string exitPointType;
    Pairs properties;
    Expected expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NamingCase. Without it a failing row would be printed as a dump of raw bytes.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.description; }

class BackendNamerTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(BackendNamerTest, IdentifiesTheBackend) {
    const NamingCase& c = GetParam();
    test::CapturingLogger logger;
    // The expectations sit in expectIdentifier, so a failure reports the same source position for
    // every row. The trace adds the description that tells which row it was.
    SCOPED_TRACE(c.description);
    BackendConfigList list;
    // The rules have to pass through the list before identify() is called, because the sorting
    // happens here. Without this step "higher priority wins wherever it stands" would pick the
    // rule named Low.
    list.updateBackendConfig(c.configs);
    expectIdentifier(identify(c.exitPointType, c.properties, list.configs(), logger), c.expected);
}

// Ten bytes above the limit of 50 that the rows below expect for hosts and vendors.
const std::string kLongHost(60, 'h');
// "a" then thirty two-byte characters: byte 50 falls inside a character.
std::string multiByteHost() {
    // The first byte shifts all the others by one: "a" and 24 characters fill 49 bytes, and the
    // 25th takes bytes 50 and 51. A cut at 50 would leave half a character, so the expected name
    // has 49 bytes.
    std::string host = "a";
    for (int i = 0; i < 30; ++i) {
        host += "\xC3\xA9";
    }
    return host;
}
const std::string kMultiByteHost = multiByteHost();
// Twenty bytes above the limit of 100 for a URL, which is longer than the one for a host.
const std::string kLongUrl(120, 'u');
// Longer than both limits, so the JMS row would notice if either of them were applied to a
// destination name.
const std::string kLongDestination(300, 'd');

// Names here come from the defaults alone. The result keeps only properties the rule names, so
// URL, USER and SCHEMA drop out. HOST and PORT join with a colon and the other parts with " - ",
// while a part that comes first has no separator, so port 80 alone gives "80". The order of parts
// is the namer's own: the JMS rule lists DESTINATION_NAME before VENDOR, yet the vendor leads the
// name. Shortening touches the name only: a 60-byte host shows 50 bytes, but the property keeps
// all 60.
INSTANTIATE_TEST_SUITE_P(
    DefaultRules, BackendNamerTest,
    ::testing::Values(
        NamingCase{"http host and port",
                   defaultRules(),
                   "HTTP",
                   {{"HOST", "example.org"}, {"PORT", "8080"}, {"URL", "/x"}},
                   {"http://example.org:8080", {{"HOST", "example.org"}, {"PORT", "8080"}}}},
        NamingCase{"http host only",
                   defaultRules(),
                   "HTTP",
                   {{"HOST", "example.org"}},
                   {"http://example.org", {{"HOST", "example.org"}}}},
        NamingCase{"http port only", defaultRules(), "HTTP", {{"PORT", "80"}}, {"80", {{"PORT", "80"}}}},
        NamingCase{"db host only", defaultRules(), "DB", {{"HOST", "dbhost"}}, {"dbhost", {{"HOST", "dbhost"}}}},
        NamingCase{"db port only", defaultRules(), "DB", {{"PORT", "5432"}}, {"5432", {{"PORT", "5432"}}}},
        NamingCase{"db full, extra property ignored",
                   defaultRules(),
                   "DB",
                   {{"VENDOR", "Pg"}, {"DATABASE", "orders"}, {"PORT", "5432"}, {"HOST", "dbhost"}, {"USER", "u"}},
                   {"dbhost:5432 - orders - Pg",
                    {{"HOST", "dbhost"}, {"PORT", "5432"}, {"DATABASE", "orders"}, {"VENDOR", "Pg"}}}},
        NamingCase{"db identified by host and port only",
                   defaultRules(),
                   "DB",
                   {{"HOST", "dbhost"}, {"PORT", "5432"}, {"SCHEMA", "s"}},
                   {"dbhost:5432", {{"HOST", "dbhost"}, {"PORT", "5432"}}}},
        NamingCase{"cache takes the last server pool line",
                   defaultRules(),
                   "CACHE",
                   {{"SERVER POOL", "first\nsecond"}, {"VENDOR", "memcached"}},
                   {"second - memcached", {{"SERVER POOL", "first\nsecond"}, {"VENDOR", "memcached"}}}},
        NamingCase{"cache pool ending in a line feed is left out",
                   defaultRules(),
                   "CACHE",
                   {{"SERVER POOL", "pool\n"}, {"VENDOR", "redis"}},
                   {"redis", {{"SERVER POOL", "pool\n"}, {"VENDOR", "redis"}}}},
        NamingCase{"cache with host and port only is not identified",
                   defaultRules(),
                   "CACHE",
                   {{"HOST", "h"}, {"PORT", "1"}},
                   {"", {}}},
        NamingCase{"jms keeps a long destination whole",
                   defaultRules(),
                   "JMS",
                   {{"DESTINATION_NAME", kLongDestination}, {"VENDOR", "mq"}},
                   {"mq - " + kLongDestination, {{"DESTINATION_NAME", kLongDestination}, {"VENDOR", "mq"}}}},
        NamingCase{"long host is cut to 50 bytes",
                   defaultRules(),
                   "DB",
                   {{"HOST", kLongHost}},
                   {kLongHost.substr(0, 50), {{"HOST", kLongHost}}}},
        NamingCase{"long host is cut before a character that would not fit",
                   defaultRules(),
                   "DB",
                   {{"HOST", kMultiByteHost}},
                   {kMultiByteHost.substr(0, 49), {{"HOST", kMultiByteHost}}}},
        NamingCase{"web service has no default rule", defaultRules(), "WEB_SERVICE", {{"HOST", "h"}}, {"", {}}},
        NamingCase{"wcf has no default rule", defaultRules(), "WCF", {{"HOST", "h"}}, {"", {}}},
        NamingCase{"no rules at all", {}, "HTTP", {{"HOST", "h"}}, {"", {}}}));

// These types skip the rule list and are named from all their properties. The RABBITMQ row carries
// a rule with correlation off, yet expects it on and all three properties kept. "http" and "Db"
// match no known type, so "http" gives "h:81" without a scheme. A URL follows the host directly
// and a query string gets its question mark only behind another part: "h", "/path" and "a=1" give
// "h/path?a=1". An empty HOST is stored as an empty name with an empty value, so empty HOST and
// DATABASE together leave one entry.
INSTANTIATE_TEST_SUITE_P(
    AllProperties, BackendNamerTest,
    ::testing::Values(NamingCase{"rabbitmq ignores the rules",
                                 {rule({"RABBITMQ", "r", 0, true, false, {}, {entity("HOST")}})},
                                 "RABBITMQ",
                                 {{"EXCHANGE", "ex"}, {"HOST", "broker"}, {"ROUTING KEY", "rk"}},
                                 {"broker - rk - ex", {{"HOST", "broker"}, {"EXCHANGE", "ex"}, {"ROUTING KEY", "rk"}}}},
                      NamingCase{"websphere mq",
                                 defaultRules(),
                                 "WEBSPHERE_MQ",
                                 {{"DESTINATION_NAME", "q"}, {"VENDOR", "ibm"}},
                                 {"ibm - q", {{"DESTINATION_NAME", "q"}, {"VENDOR", "ibm"}}}},
                      NamingCase{"other letter case is a custom type, host gets no http prefix",
                                 defaultRules(),
                                 "http",
                                 {{"HOST", "h"}, {"PORT", "81"}},
                                 {"h:81", {{"HOST", "h"}, {"PORT", "81"}}}},
                      NamingCase{"custom port and other name",
                                 {},
                                 "CUSTOM",
                                 {{"PORT", "80"}, {"name", "svc"}},
                                 {"80 - svc", {{"PORT", "80"}, {"NAME", "svc"}}}},
                      NamingCase{"empty host becomes the empty-named property",
                                 {},
                                 "CUSTOM",
                                 {{"HOST", ""}, {"PORT", "80"}},
                                 {"80", {{"PORT", "80"}, {"", ""}}}},
                      NamingCase{"empty well-known values collapse into one",
                                 {},
                                 "CUSTOM",
                                 {{"HOST", ""}, {"DATABASE", ""}, {"Z", "z"}},
                                 {"z", {{"", ""}, {"Z", "z"}}}},
                      NamingCase{"url joins directly, query string after a question mark",
                                 {},
                                 "Db",
                                 {{"HOST", "h"}, {"URL", "/path"}, {"QUERY STRING", "a=1"}, {"SERVICE", "s"}},
                                 {"h/path?a=1 - s",
                                  {{"HOST", "h"}, {"URL", "/path"}, {"QUERY STRING", "a=1"}, {"SERVICE", "s"}}}},
                      NamingCase{"query string first gets no question mark",
                                 {},
                                 "CUSTOM",
                                 {{"QUERY STRING", "a=1"}},
                                 {"a=1", {{"QUERY STRING", "a=1"}}}},
                      NamingCase{"long url cut to 100 bytes, vendor to 50",
                                 {},
                                 "CUSTOM",
                                 {{"URL", kLongUrl}, {"VENDOR", kLongHost}},
                                 {kLongUrl.substr(0, 100) + " - " + kLongHost.substr(0, 50),
                                  {{"URL", kLongUrl}, {"VENDOR", kLongHost}}}}));

// A rule that names HTTP backends by host under its own name once the host is internal.
RuleFields internalHosts(int priority = 0) {
    return {"HTTP", "Internal", priority, true, false, {startsWith("HOST", "10.")}, {entity("HOST")}};
}

INSTANTIATE_TEST_SUITE_P(
    ControllerRules, BackendNamerTest,
    ::testing::Values(NamingCase{"matching rule puts its name in front and sets correlation",
                                 {rule(internalHosts())},
                                 "HTTP",
                                 {{"HOST", "10.0.0.1"}, {"PORT", "80"}},
                                 {"Internal - http://10.0.0.1", {{"HOST", "10.0.0.1"}}, false}},
                      NamingCase{"condition that fails leaves the backend unidentified",
                                 {rule(internalHosts())},
                                 "HTTP",
                                 {{"HOST", "192.168.0.1"}},
                                 {"", {}}},
                      NamingCase{"next rule is tried after a failed condition",
                                 {rule(internalHosts()), defaultRules()[0]},
                                 "HTTP",
                                 {{"HOST", "192.168.0.1"}, {"PORT", "80"}},
                                 {"http://192.168.0.1:80", {{"HOST", "192.168.0.1"}, {"PORT", "80"}}}},
                      NamingCase{"rule without properties is named by its name alone",
                                 {rule({"HTTP", "Named", 0, true, true, {integer(1)}, {entity("URL")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"Named", {}}},
                      NamingCase{"rule without conditions adds no name",
                                 {rule({"HTTP", "Named", 0, true, true, {}, {entity("HOST")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"http://h", {{"HOST", "h"}}}},
                      NamingCase{"rule without conditions or properties is not identified",
                                 {rule({"HTTP", "Named", 0, true, false, {}, {entity("URL")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"", {}, false}},
                      NamingCase{
                          "disabled rule is skipped",
                          {rule({"HTTP", "Off", 9, false, false, {integer(1)}, {entity("HOST")}}), defaultRules()[0]},
                          "HTTP",
                          {{"HOST", "h"}},
                          {"http://h", {{"HOST", "h"}}}},
                      NamingCase{"rule of another type is skipped",
                                 {rule({"DB", "Db", 9, true, false, {integer(1)}, {entity("HOST")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"", {}}},
                      NamingCase{"higher priority wins wherever it stands",
                                 {rule({"HTTP", "Low", 0, true, true, {integer(1)}, {entity("HOST")}}),
                                  rule({"HTTP", "High", 5, true, false, {integer(1)}, {entity("PORT")}})},
                                 "HTTP",
                                 {{"HOST", "h"}, {"PORT", "1"}},
                                 {"High - 1", {{"PORT", "1"}}, false}},
                      NamingCase{"equal priority: first to arrive wins",
                                 {rule({"HTTP", "First", 0, true, false, {integer(1)}, {entity("HOST")}}),
                                  rule({"HTTP", "Second", 0, true, true, {integer(1)}, {entity("PORT")}})},
                                 "HTTP",
                                 {{"HOST", "h"}, {"PORT", "1"}},
                                 {"First - http://h", {{"HOST", "h"}}, false}},
                      NamingCase{"negative priority sorts after zero",
                                 {rule({"HTTP", "Negative", -1, true, true, {integer(1)}, {entity("HOST")}}),
                                  rule({"HTTP", "Zero", 0, true, true, {integer(1)}, {entity("PORT")}})},
                                 "HTTP",
                                 {{"HOST", "h"}, {"PORT", "1"}},
                                 {"Zero - 1", {{"PORT", "1"}}}},
                      NamingCase{"string condition makes the rule not apply",
                                 {rule({"HTTP", "Bare", 0, true, false, {entity("HOST")}, {entity("HOST")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"", {}}},
                      NamingCase{"all conditions must hold",
                                 {rule({"HTTP", "Both", 0, true, true, {integer(1), integer(0)}, {entity("HOST")}})},
                                 "HTTP",
                                 {{"HOST", "h"}},
                                 {"", {}}},
                      NamingCase{"literal naming node lands under _DEFAULT, integer and empty nodes add nothing",
                                 {rule({"WEB_SERVICE",
                                        "Svc",
                                        0,
                                        true,
                                        true,
                                        {integer(7)},
                                        {literal("orders"), integer(3), entity("MISSING"), entity("SERVICE")}})},
                                 "WEB_SERVICE",
                                 {{"SERVICE", "billing"}},
                                 {"Svc - billing - orders", {{"SERVICE", "billing"}, {"_default", "orders"}}}},
                      NamingCase{"later value under the same name replaces the earlier",
                                 {rule({"WCF", "", 0, true, true, {}, {literal("a"), literal("b")}})},
                                 "WCF",
                                 {},
                                 {"b", {{"_DEFAULT", "b"}}}}));

// One call passes through several outcomes. "Bare" has priority 1 and is tried first, but its
// condition yields a string and it is skipped. "Named" then applies, and its three naming nodes
// give a non-string, an empty value and finally the host.
TEST(BackendNamerLogTest, WritesADebugLineForEachRuleAndExpressionOutcome) {
    test::CapturingLogger logger;
    const BackendConfigs configs = {
        rule({"HTTP", "Bare", 1, true, true, {entity("HOST")}, {}}),
        rule({"HTTP", "Named", 0, true, true, {integer(1)}, {integer(2), entity("URL"), entity("HOST")}}),
    };
    BackendConfigList list;
    list.updateBackendConfig(configs);
    identify("HTTP", {{"HOST", "h"}}, list.configs(), logger);
    EXPECT_TRUE(logger.contains("Backend matchrule did not evaluate to boolean type, skipping rule " +
                                entity("HOST").ShortDebugString()));
    // Index 1 is "Named" after sorting, since its priority 0 puts it behind "Bare".
    // ShortDebugString has to be taken from the same rule for the texts to agree.
    EXPECT_TRUE(logger.contains("Rule matching succeeded for " + list.configs()[1].ShortDebugString()));
    EXPECT_TRUE(logger.contains("Backend namer expression evaluation did not result in a string value for rule " +
                                integer(2).ShortDebugString()));
    EXPECT_TRUE(logger.contains("Backend namer expression evaluation produced an empty value " +
                                entity("URL").ShortDebugString()));
    EXPECT_TRUE(logger.contains("Backend name generated is Named - http://h"));
    // Holds every captured line to the same channel, component and level, including lines that the
    // checks above do not look for.
    for (const auto& line : logger.lines()) {
        EXPECT_EQ(line.channel, "agent");
        EXPECT_EQ(line.component, "unnamed");
        EXPECT_EQ(line.level, LogLevel::DEBUG);
    }

    // The next check compares the complete list of messages, so the lines of the first call have
    // to go.
    logger.clear();
    identify("CUSTOM", {{"HOST", ""}, {"PORT", "80"}}, {}, logger);
    // The order of the lines is checked too. The two spaces after "Property" are intended: the
    // empty HOST was stored under an empty name, and that name is printed between them.
    EXPECT_EQ(logger.messages(),
              (std::vector<std::string>{"Custom backend type, backend naming using all properties",
                                        "Property  does not have any value", "Backend name generated is 80"}));

    logger.clear();
    // CACHE is named through rules, so an empty rule list yields an empty name and no line about a
    // custom type. The final line is still written and ends right after "is ".
    identify("CACHE", {{"HOST", "h"}}, {}, logger);
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"Backend name generated is "});
}

// The same call that gives three lines at debug level is expected to leave none when the logger is
// set to INFO, including the line with the generated name.
TEST(BackendNamerLogTest, BuildsNoLineWhenDebugIsOff) {
    test::CapturingLogger logger(LogLevel::INFO);
    identify("CUSTOM", {{"HOST", ""}, {"PORT", "80"}}, {}, logger);
    EXPECT_TRUE(logger.messages().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
