/*
 * Checks how a request and a list of naming rules become either an exclusion or a business
 * transaction name, which log lines that leaves, and how the rule list is sorted and swapped.
 * Small builders put together protobuf rules, and a fake host answers category and key lookups
 * from an in-memory request. Most tests pass both to a generator and compare the returned pair of
 * exclusion flag and name; others drive the condition, segment and namer classes directly. The
 * closing tests store lists in a shared holder and read them back as snapshots, also from several
 * threads at once.
 */
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Config.pb.h"
#include "agent/core/NamingRules.h"
#include "agent/transactions/BusinessTransactionNameGenerator.h"
#include "agent/transactions/BusinessTransactionNamer.h"
#include "agent/transactions/MatchCondition.h"
#include "agent/transactions/Segments.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

namespace cfg = velanor::pb::Config;
using test::CapturingLogger;
using velanor::pb::Common::StringMatchCondition;
using Props = std::unordered_map<std::string, std::string>;

// Default entry point type of the rule builders, the discovery configurations and the cases. A
// test that gives "POJO" on one side only therefore gets a mismatch on purpose.
const std::string kWeb = "WEB";

// ---- The host's request, as the request-data function shows it ----

struct IncomingRequest {
    Props request;  // PATH, METHOD, PORT, HOSTNAME, GRAPHQL_OPERATION_NAME
    Props parameters;
    // Kept in the case the test writes, and lookup() compares keys exactly. The case folding of
    // header names that the criteria tests expect must thus come from the matcher, not from this
    // fake host.
    Props headers;
    Props cookies;
    // Reached through one category spelling only, and used here for naming but not as a match
    // criterion.
    Props sessionAttributes;
};

// A null key returns the whole map, which lets a matcher walk all pairs. Any other key returns one
// pair or none, so a key stored with an empty value still gives one pair and stays distinct from a
// missing key.
Props lookup(const Props& all, const char* key) {
    if (key == nullptr) {
        return all;
    }
    const auto it = all.find(key);
    return it == all.end() ? Props{} : Props{{it->first, it->second}};
}

// Counts the calls so tests can see that nothing is asked twice without reason.
RequestDataFunction requestFunction(const IncomingRequest& request, std::shared_ptr<std::size_t> calls = nullptr) {
    // The request is captured by value because callers pass temporaries such as get("/a") that are
    // gone before the function is called. The counter is a shared pointer, so copies of the
    // function add to the same count.
    return [request, calls](const char* category, const char* key) {
        if (calls) ++*calls;
        // The copy makes the comparisons below go by text instead of by pointer. It also means
        // that the category must not be null, while the key may be.
        const std::string c = category;
        if (c == "REQUEST") return lookup(request.request, key);
        // Singular and plural spellings read the same map. Whether one pair or all of them come
        // back depends on the key alone.
        if (c == "PARAMETERS" || c == "PARAMETER") return lookup(request.parameters, key);
        if (c == "HEADERS" || c == "HEADER") return lookup(request.headers, key);
        if (c == "COOKIES" || c == "COOKIE") return lookup(request.cookies, key);
        if (c == "SESSION_ATTRIBUTE") return lookup(request.sessionAttributes, key);
        // An unknown category looks like a request without such data, so a misspelled category
        // shows up as a missing value and not as an error.
        return Props{};
    };
}

// Fills in path and method only. Host name, port and GraphQL operation stay absent until a test
// adds them, which is what the "missing" cases use.
IncomingRequest get(const std::string& path) {
    return IncomingRequest{{{"PATH", path}, {"METHOD", "GET"}}, {}, {}, {}, {}};
}

// Takes the request by value and returns the changed copy, so a base request can serve many cases
// and calls can be nested to add several entries. An entry with the same name is overwritten.
IncomingRequest with(IncomingRequest request, Props IncomingRequest::*member, const std::string& name,
                     const std::string& value) {
    (request.*member)[name] = value;
    return request;
}

// ---- Rules built with the controller's messages ----

StringMatchCondition cond(StringMatchCondition::Type type, const std::string& pattern) {
    StringMatchCondition result;
    result.set_type(type);
    // One pattern is added and negation is left unset; a test that wants a negated condition sets
    // it on the result.
    result.add_matchstrings(pattern);
    return result;
}

const auto SW = StringMatchCondition::STARTS_WITH;
const auto EQ = StringMatchCondition::EQUALS;

// Optional parts are pointers so that leaving them out leaves the protobuf field unset, which
// differs from setting a default. Without a value only the name is tested; with a value but no
// comparison type, the tests expect the value to be compared. The pointers are read during the
// call only.
cfg::NameValueMatch nameValue(const StringMatchCondition& name, const StringMatchCondition* value = nullptr,
                              const cfg::NameValueMatch::ComparisonType* comparison = nullptr) {
    cfg::NameValueMatch result;
    *result.mutable_name() = name;
    if (value) *result.mutable_value() = *value;
    if (comparison) result.set_comparisontype(*comparison);
    return result;
}

// The type has to agree with the filled submessage: a condition that still holds an HTTP match but
// has another type is expected never to match.
cfg::MatchCondition http(const cfg::HttpMatch& match) {
    cfg::MatchCondition result;
    result.set_type(cfg::MatchCondition::HTTP);
    *result.mutable_httpmatch() = match;
    return result;
}

cfg::HttpMatch uriMatch(StringMatchCondition::Type type, const std::string& pattern) {
    cfg::HttpMatch match;
    *match.mutable_uri() = cond(type, pattern);
    return match;
}

// The setter is a pointer to a generated protobuf method, so one builder serves parameter, header,
// cookie and session attribute. The mutable calls create the nested messages on the way down.
cfg::Action splitOn(void (cfg::HttpSplitOnReqData::*setter)(const std::string&), const std::string& name) {
    cfg::Action action;
    action.set_type(cfg::Action::HTTP_SPLIT);
    (action.mutable_httpsplit()->mutable_httpsplitonreqdata()->*setter)(name);
    return action;
}

cfg::Action splitOnParameter(const std::string& name) {
    return splitOn(&cfg::HttpSplitOnReqData::set_parametername, name);
}

// The priority is only stored. rules() keeps the order it is given and the generator tries rules
// in that order, so priority has an effect only in tests that pass the list through NamingRules.
cfg::Rule namingRule(const std::string& name, cfg::TxCustomRule::Type type, std::vector<cfg::MatchCondition> conditions,
                     std::vector<cfg::Action> actions = {}, int priority = 0, const std::string& entryPoint = kWeb) {
    cfg::Rule rule;
    rule.set_type(cfg::Rule::TX_MATCH_RULE);
    rule.mutable_summary()->set_name(name);
    rule.set_priority(priority);
    rule.mutable_txmatchrule()->set_type(cfg::TxMatchRule::CUSTOM);
    cfg::TxCustomRule* custom = rule.mutable_txmatchrule()->mutable_txcustomrule();
    custom->set_type(type);
    custom->set_txentrypointtype(entryPoint);
    for (const auto& c : conditions) *custom->add_matchconditions() = c;
    for (const auto& a : actions) *custom->add_actions() = a;
    return rule;
}

cfg::Rule include(const std::string& name, std::vector<cfg::MatchCondition> conditions,
                  std::vector<cfg::Action> actions = {}) {
    return namingRule(name, cfg::TxCustomRule::INCLUDE, std::move(conditions), std::move(actions));
}

// Takes no actions, since a request that matches an exclusion gets no name to which a suffix could
// be added.
cfg::Rule exclude(const std::string& name, std::vector<cfg::MatchCondition> conditions) {
    return namingRule(name, cfg::TxCustomRule::EXCLUDE, std::move(conditions));
}

// FIRST and LAST go by the count, SELECTED by the list of positions. Callers pass a count of 0
// with SELECTED, and the positions still take effect.
velanor::pb::Instrumentation::Segments segments(velanor::pb::Instrumentation::Segments::Type type, int count,
                                                std::vector<int> selected = {}) {
    velanor::pb::Instrumentation::Segments result;
    result.set_type(type);
    result.set_numsegments(count);
    for (int s : selected) result.add_selectedsegments(s);
    return result;
}

const auto FIRST = velanor::pb::Instrumentation::Segments::FIRST;
const auto LAST = velanor::pb::Instrumentation::Segments::LAST;
const auto SELECTED = velanor::pb::Instrumentation::Segments::SELECTED;

// The configuration carries its own entry point type and enabled flag, so one automatic rule can
// hold some configurations that apply to a request and others that are skipped.
cfg::AutoDiscoveryConfig autoConfig(const cfg::HttpAutoDiscovery& discovery, bool enabled = true,
                                    const std::string& entryPoint = kWeb) {
    cfg::AutoDiscoveryConfig config;
    config.set_txentrypointtype(entryPoint);
    config.set_discoveryenabled(enabled);
    *config.mutable_httpautodiscovery() = discovery;
    return config;
}

cfg::HttpAutoDiscovery fullUri() {
    cfg::HttpAutoDiscovery discovery;
    discovery.set_usefulluri(true);
    return discovery;
}

cfg::HttpAutoDiscovery partUri(const velanor::pb::Instrumentation::Segments& parts) {
    cfg::HttpAutoDiscovery discovery;
    *discovery.mutable_parturisegments() = parts;
    return discovery;
}

// Adds a naming parameter to whatever the discovery already has. Starting from partUri() gives a
// name made of both, while starting from an empty discovery gives a name made of the parameter
// alone.
cfg::HttpAutoDiscovery namedBy(cfg::HttpAutoDiscovery discovery, const std::string& parameter) {
    discovery.mutable_namingconfiguration()->set_parametername(parameter);
    return discovery;
}

// Configurations keep the order of the vector, which is the order in which they are tried. The
// rule has no summary name because automatic names come from the request.
cfg::Rule autoRule(std::vector<cfg::AutoDiscoveryConfig> configs) {
    cfg::Rule rule;
    rule.set_type(cfg::Rule::TX_MATCH_RULE);
    rule.mutable_txmatchrule()->set_type(cfg::TxMatchRule::AUTOMATIC_DISCOVERY);
    for (const auto& c : configs)
        *rule.mutable_txmatchrule()->mutable_txautodiscoveryrule()->add_autodiscoveryconfigs() = c;
    return rule;
}

// Built from an include that would match any path starting with "/", after which only the rule
// type is changed. If such a request ends up excluded, the type is the reason.
cfg::Rule backendRule() {
    cfg::Rule rule = include("Backend", {http(uriMatch(SW, "/"))});
    rule.set_type(cfg::Rule::BACKEND);
    return rule;
}

// Copies the rules in the given order without sorting them, so tests of list order see exactly
// what they wrote.
cfg::RuleArr rules(std::vector<cfg::Rule> list) {
    cfg::RuleArr result;
    for (const auto& r : list) *result.add_rules() = r;
    return result;
}

// Mirrors the pair that getName() returns: the exclusion flag first, the name second.
struct Named {
    bool excluded;
    std::string name;
};
// An excluded request is compared in both halves, so a generator that excluded a request but still
// returned a name would fail the case.
const Named kExcluded{true, ""};
Named named(const std::string& name) { return Named{false, name}; }

// Cases are written as brace lists, so the member order is part of every table below. A new member
// belongs after the existing ones and needs a default.
struct NamingCase {
    std::string what;
    cfg::RuleArr rules;
    IncomingRequest request;
    Named expected;
    // Last and with a default, so only the cases about another entry point type have to name it.
    std::string entryPoint = kWeb;
};

// Lets a failed expectation print the description of the case in place of its rules and request.
std::ostream& operator<<(std::ostream& os, const NamingCase& c) { return os << c.what; }

// Uses non-fatal expectations, so one failing case does not hide those after it. Logger and
// generator are new for each case, and nothing can carry over from one to the next.
void expectNames(const std::vector<NamingCase>& cases) {
    for (const auto& c : cases) {
        CapturingLogger logger;
        const BusinessTransactionNameGenerator generator(logger, requestFunction(c.request));
        const auto result = generator.getName(&c.rules, c.entryPoint);
        EXPECT_EQ(result.first, c.expected.excluded) << c;
        EXPECT_EQ(result.second, c.expected.name) << c;
    }
}

// ---- Rule selection, exclusion and the names of custom rules ----

TEST(TransactionNamingTest, CustomRulesDecideInListOrder) {
    // Both conditions test a prefix, so "/orders/list" and "/orders/1" meet the first, while
    // "/cart" and "/cart/1" meet neither and fall through to later rules or to exclusion.
    const auto orders = http(uriMatch(SW, "/orders"));
    const auto admin = http(uriMatch(SW, "/admin"));

    // The lists are not sorted here, so position alone decides. With NoOrders before Orders,
    // "/orders/list" is excluded. With NoAdmin in front, its "/admin" prefix does not match,
    // evaluation goes on and Orders names the request. When nothing decides, the request is
    // excluded.
    expectNames({
        {"no rule decides", rules({include("Orders", {orders})}), get("/cart"), kExcluded},
        {"only backend rules", rules({backendRule()}), get("/orders"), kExcluded},
        {"include names by the rule", rules({include("Orders", {orders})}), get("/orders/list"), named("Orders")},
        {"exclusion wins over a later include", rules({exclude("NoOrders", {orders}), include("Orders", {orders})}),
         get("/orders/list"), kExcluded},
        {"exclusion that does not match lets the include decide",
         rules({exclude("NoAdmin", {admin}), include("Orders", {orders})}), get("/orders/list"), named("Orders")},
        {"first matching include wins", rules({include("First", {orders}), include("Second", {orders})}),
         get("/orders"), named("First")},
        {"any matching condition is enough", rules({include("Either", {admin, orders})}), get("/orders"),
         named("Either")},
        {"another entry point type never applies", rules({include("Orders", {orders})}), get("/orders"), kExcluded,
         "POJO"},
        {"custom rule for the other entry point type",
         rules({namingRule("Pojo", cfg::TxCustomRule::INCLUDE, {orders}, {}, 0, "POJO")}), get("/orders"),
         named("Pojo"), "POJO"},
        {"condition with no criterion never matches", rules({include("Empty", {http(cfg::HttpMatch())})}),
         get("/orders"), kExcluded},
        {"non-HTTP condition never matches", rules({include("Probe", {[] {
                                                                // Starts from a condition that holds for the
                                                                // requested path and changes only its type, so the
                                                                // type must be what keeps it from matching.
                                                                cfg::MatchCondition c = http(uriMatch(SW, "/"));
                                                                c.set_type(cfg::MatchCondition::INSTRUMENTATION_PROBE);
                                                                return c;
                                                            }()})}),
         get("/orders"), kExcluded},
        {"custom rule before the auto rule listed after it",
         rules({include("Orders", {orders}), autoRule({autoConfig(fullUri())})}), get("/orders/1"), named("Orders")},
        {"auto rule names what custom rules leave",
         rules({include("Orders", {orders}), autoRule({autoConfig(fullUri())})}), get("/cart/1"), named("/cart/1")},
    });
}

// The suffix is a dot followed by the value found: rule "Orders" and parameter id with value 42
// give "Orders.42". A value that is not found does not undo the match; the request keeps the plain
// rule name.
TEST(TransactionNamingTest, SplitActionAddsANameSuffix) {
    const auto orders = http(uriMatch(SW, "/orders"));
    const IncomingRequest list = get("/orders/list");
    auto byMethod = splitOnParameter("");
    byMethod.mutable_httpsplit()->mutable_httpsplitonreqdata()->set_usehttpmethod(true);
    auto byGraphQL = splitOnParameter("");
    byGraphQL.mutable_httpsplit()->mutable_httpsplitonreqdata()->set_usegraphqloperationname(true);
    auto bySegments = splitOnParameter("");
    *bySegments.mutable_httpsplit()->mutable_httpsplitonreqdata()->mutable_segments() = segments(FIRST, 1);
    // Keeps the complete split on id, and its case sends id as well, so only the changed action
    // type can explain why no suffix appears.
    auto notHttp = splitOnParameter("id");
    notHttp.set_type(cfg::Action::POJO_SPLIT);
    auto graphQLRequest = list;
    graphQLRequest.request["GRAPHQL_OPERATION_NAME"] = "getOrders";

    // Two results are easy to misread. With splits on id and page, and both parameters sent, the
    // name stays "Orders.42", as later actions are ignored. The first segment of "/orders/list" is
    // "/orders" with its slash, so that split gives "Orders./orders".
    expectNames({
        {"parameter", rules({include("Orders", {orders}, {splitOnParameter("id")})}),
         with(list, &IncomingRequest::parameters, "id", "42"), named("Orders.42")},
        {"missing parameter leaves the rule name", rules({include("Orders", {orders}, {splitOnParameter("id")})}), list,
         named("Orders")},
        {"empty parameter is found but adds nothing", rules({include("Orders", {orders}, {splitOnParameter("id")})}),
         with(list, &IncomingRequest::parameters, "id", ""), named("Orders")},
        {"no actions", rules({include("Orders", {orders})}), with(list, &IncomingRequest::parameters, "id", "42"),
         named("Orders")},
        {"only the first action counts",
         rules({include("Orders", {orders}, {splitOnParameter("id"), splitOnParameter("page")})}),
         with(with(list, &IncomingRequest::parameters, "id", "42"), &IncomingRequest::parameters, "page", "2"),
         named("Orders.42")},
        {"header",
         rules({include("Orders", {orders}, {splitOn(&cfg::HttpSplitOnReqData::set_headername, "X-Tenant")})}),
         with(list, &IncomingRequest::headers, "X-Tenant", "acme"), named("Orders.acme")},
        {"cookie", rules({include("Orders", {orders}, {splitOn(&cfg::HttpSplitOnReqData::set_cookiename, "region")})}),
         with(list, &IncomingRequest::cookies, "region", "eu"), named("Orders.eu")},
        {"session attribute",
         rules({include("Orders", {orders}, {splitOn(&cfg::HttpSplitOnReqData::set_sessionattributename, "role")})}),
         with(list, &IncomingRequest::sessionAttributes, "role", "admin"), named("Orders.admin")},
        {"method", rules({include("Orders", {orders}, {byMethod})}), list, named("Orders.GET")},
        {"GraphQL operation", rules({include("Orders", {orders}, {byGraphQL})}), graphQLRequest,
         named("Orders.getOrders")},
        {"path segments", rules({include("Orders", {orders}, {bySegments})}), list, named("Orders./orders")},
        {"other action kinds add nothing", rules({include("Orders", {orders}, {notHttp})}),
         with(list, &IncomingRequest::parameters, "id", "42"), named("Orders")},
    });
}

// ---- Each kind of HTTP match criterion ----

struct ConditionCase {
    std::string what;
    cfg::HttpMatch match;
    IncomingRequest request;
    bool expected;
};

// All criteria set in one HTTP match must hold together, and a match with none set is false, not
// true. MatchCondition is called directly, so a failure points at matching and not at rule
// selection.
TEST(TransactionNamingTest, HttpMatchCriteria) {
    // The enumeration value is matched through its name, so cfg::GET is compared with the text
    // "GET" from the request; "post" does not satisfy cfg::POST.
    auto method = [](cfg::HttpMethod m) {
        cfg::HttpMatch match;
        match.set_httpmethod(m);
        return match;
    };
    // Receives the generated accessor of the criterion to fill, so host name and port share one
    // builder. Calling that accessor is also what marks the criterion as set.
    auto single = [](StringMatchCondition* (cfg::HttpMatch::*field)(), const StringMatchCondition& c) {
        cfg::HttpMatch match;
        *(match.*field)() = c;
        return match;
    };
    // The same idea for repeated fields: adds one name and value entry to parameters, headers or
    // cookies, whichever accessor is passed.
    auto pairs = [](google::protobuf::RepeatedPtrField<cfg::NameValueMatch>* (cfg::HttpMatch::*field)(),
                    const cfg::NameValueMatch& nv) {
        cfg::HttpMatch match;
        *(match.*field)()->Add() = nv;
        return match;
    };
    // Named constants because nameValue() takes the comparison type by address, and an enumerator
    // has none.
    const auto existence = cfg::NameValueMatch::CHECK_EXISTENCE;
    const auto checkValue = cfg::NameValueMatch::CHECK_VALUE;
    const auto beta = cond(EQ, "beta");
    // Holds for any path other than "/x". Together with a request that has no path it shows that a
    // negated test on missing data is false, although "not equal" might suggest true.
    const auto negatedUri = [] {
        cfg::HttpMatch match = uriMatch(EQ, "/x");
        match.mutable_uri()->set_isnot(true);
        return match;
    }();
    auto uriAndMethod = uriMatch(SW, "/orders");
    uriAndMethod.set_httpmethod(cfg::POST);

    const IncomingRequest orders = get("/orders");
    auto post = orders;
    post.request["METHOD"] = "POST";
    auto lowerPost = orders;
    lowerPost.request["METHOD"] = "post";
    // Two ways of having no usable path: here the key is absent, and in the next request it is
    // present with an empty value. Both are expected to fail the match.
    auto noPath = orders;
    noPath.request.erase("PATH");
    auto emptyPath = orders;
    emptyPath.request["PATH"] = "";
    auto hostAndPort = orders;
    // Only this request carries a host name and a port. The port is text and EQUALS compares all
    // of it, so "80" does not match "8080".
    hostAndPort.request["HOSTNAME"] = "shop.example";
    hostAndPort.request["PORT"] = "8080";

    // The same-pair case sends v=alpha and w=beta and asks for name v with value beta. One pair
    // has the right name and the other the right value, but neither has both, so the result is
    // false. Headers differ from parameters and cookies: "X-Tenant" with "BETA" satisfies
    // "x-tenant" with "beta".
    const std::vector<ConditionCase> cases = {
        {"uri matches", uriMatch(SW, "/orders"), orders, true},
        {"uri differs", uriMatch(SW, "/cart"), orders, false},
        {"missing path never matches, even a negated condition", negatedUri, noPath, false},
        {"empty path never matches, even a negated condition", negatedUri, emptyPath, false},
        {"negated uri matches another path", negatedUri, orders, true},
        {"method by enumeration name", method(cfg::GET), orders, true},
        {"method differs", method(cfg::POST), orders, false},
        {"method compared case-sensitively", method(cfg::POST), lowerPost, false},
        {"uri and method both hold", uriAndMethod, post, true},
        {"uri holds but method fails", uriAndMethod, orders, false},
        {"host name", single(&cfg::HttpMatch::mutable_hostname, cond(EQ, "shop.example")), hostAndPort, true},
        {"host name missing", single(&cfg::HttpMatch::mutable_hostname, cond(EQ, "shop.example")), orders, false},
        {"port", single(&cfg::HttpMatch::mutable_port, cond(EQ, "8080")), hostAndPort, true},
        {"port differs", single(&cfg::HttpMatch::mutable_port, cond(EQ, "80")), hostAndPort, false},
        {"parameter by name", pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "id"))),
         with(orders, &IncomingRequest::parameters, "id", "1"), true},
        {"parameter names are case-sensitive", pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "Id"))),
         with(orders, &IncomingRequest::parameters, "id", "1"), false},
        {"parameter value tested without comparison type",
         pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "v"), &beta)),
         with(orders, &IncomingRequest::parameters, "v", "alpha"), false},
        {"parameter value tested with CHECK_VALUE",
         pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "v"), &beta, &checkValue)),
         with(orders, &IncomingRequest::parameters, "v", "beta"), true},
        {"CHECK_EXISTENCE ignores the value",
         pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "v"), &beta, &existence)),
         with(orders, &IncomingRequest::parameters, "v", "alpha"), true},
        {"name and value must hold on the same pair",
         pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "v"), &beta)),
         with(with(orders, &IncomingRequest::parameters, "v", "alpha"), &IncomingRequest::parameters, "w", "beta"),
         false},
        {"no parameters at all", pairs(&cfg::HttpMatch::mutable_parameters, nameValue(cond(EQ, "id"))), orders, false},
        {"header names fold case", pairs(&cfg::HttpMatch::mutable_headers, nameValue(cond(EQ, "x-tenant"))),
         with(orders, &IncomingRequest::headers, "X-Tenant", "acme"), true},
        {"header values fold case too", pairs(&cfg::HttpMatch::mutable_headers, nameValue(cond(EQ, "x-tenant"), &beta)),
         with(orders, &IncomingRequest::headers, "X-Tenant", "BETA"), true},
        {"cookie", pairs(&cfg::HttpMatch::mutable_cookies, nameValue(cond(EQ, "session"))),
         with(orders, &IncomingRequest::cookies, "session", "s1"), true},
        {"cookie names are case-sensitive", pairs(&cfg::HttpMatch::mutable_cookies, nameValue(cond(EQ, "Session"))),
         with(orders, &IncomingRequest::cookies, "session", "s1"), false},
        {"no criterion", cfg::HttpMatch(), orders, false},
    };

    for (const auto& c : cases) {
        CapturingLogger logger;
        // The function and the condition are named locals, so they outlive the MatchCondition made
        // from them below, however it holds on to them.
        const RequestDataFunction function = requestFunction(c.request);
        const cfg::MatchCondition condition = http(c.match);
        EXPECT_EQ(naming::MatchCondition(logger, condition, function).matches(), c.expected) << c.what;
    }
}

// Entries of one list are combined with "and": a and b together match, a alone does not. The
// conditions of a custom rule work the other way round, where one match is enough.
TEST(TransactionNamingTest, EveryEntryOfANameValueListMustBeSatisfied) {
    CapturingLogger logger;
    cfg::HttpMatch match;
    *match.add_parameters() = nameValue(cond(EQ, "a"));
    *match.add_parameters() = nameValue(cond(EQ, "b"));
    const cfg::MatchCondition condition = http(match);

    const RequestDataFunction both = requestFunction(
        with(with(get("/"), &IncomingRequest::parameters, "a", "1"), &IncomingRequest::parameters, "b", "2"));
    const RequestDataFunction onlyA = requestFunction(with(get("/"), &IncomingRequest::parameters, "a", "1"));
    EXPECT_TRUE(naming::MatchCondition(logger, condition, both).matches());
    EXPECT_FALSE(naming::MatchCondition(logger, condition, onlyA).matches());
}

// ---- URI segments ----

TEST(TransactionNamingTest, UriSegments) {
    struct Case {
        velanor::pb::Instrumentation::Segments rule;
        std::string path;
        std::string expected;
    };
    // Empty parts are dropped, so "/a//b/" has the two segments a and b. A count of 0 gives "/",
    // and a count that is negative or larger than the path gives the whole path. SELECTED counts
    // from 1 and joins without slashes in the listed order, repeats included: 3, 1, 3 on "/a/b/c"
    // gives "cac". Positions 0, 4 and -1 do not exist there and add nothing.
    const std::vector<Case> cases = {
        {segments(FIRST, 2), "/a/b/c", "/a/b"},
        {segments(LAST, 1), "/a/b/c", "/c"},
        {segments(FIRST, 0), "/a/b/c", "/"},
        {segments(FIRST, 5), "/a/b/c", "/a/b/c"},
        {segments(LAST, -1), "/a/b/c", "/a/b/c"},
        {segments(FIRST, 2), "/a//b/", "/a/b"},
        {segments(FIRST, 2), "", "/"},
        {segments(SELECTED, 0, {1, 3}), "/a/b/c", "ac"},
        {segments(SELECTED, 0, {0, 4, -1}), "/a/b/c", ""},
        {segments(SELECTED, 0, {3, 1, 3}), "/a/b/c", "cac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(naming::Segments(c.rule).getName(c.path), c.expected) << c.rule.ShortDebugString() << " " << c.path;
    }
}

TEST(TransactionNamingTest, SplitRuleNamesOneProperty) {
    cfg::HttpSplitOnReqData split;
    // Shared by both getRequiredKeys() calls. It has to be empty after the first one, or the size
    // check after the second would count leftovers.
    std::vector<naming::BusinessTransactionNamer::RequiredKey> keys;
    EXPECT_TRUE(naming::BusinessTransactionNamer(split).getRequiredKeys(keys));
    EXPECT_TRUE(keys.empty());

    // With several criteria set, the name is built from the one whose data was asked for.
    split.set_parametername("id");
    split.set_usehttpmethod(true);
    const naming::BusinessTransactionNamer namer(split);
    // The return value differs from the earlier call: true came with no key to fetch, false comes
    // with one key the caller has to look up before it can build the name.
    EXPECT_FALSE(namer.getRequiredKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (naming::BusinessTransactionNamer::RequiredKey{"REQUEST", "METHOD"}));
    // Both values are offered, yet only METHOD counts, as it was the requested key. The result is
    // "PUT" and not "7".
    EXPECT_EQ(namer.buildName(kWeb, {{"METHOD", "PUT"}, {"id", "7"}}), "PUT");

    *split.mutable_segments() = segments(LAST, 2);
    // A new namer is built after the segments are set, so the check does not depend on how the
    // earlier one holds its configuration. The last two segments of "/a/b/c" are "/b/c".
    EXPECT_EQ(naming::BusinessTransactionNamer(split).buildNameFromSegments("/a/b/c"), "/b/c");
}

// ---- Automatic discovery ----

TEST(TransactionNamingTest, AutomaticDiscoveryNames) {
    const IncomingRequest abc = get("/a/b/c");
    const IncomingRequest cart = with(get("/shop/cart"), &IncomingRequest::parameters, "action", "add");
    auto noPath = abc;
    noPath.request.erase("PATH");
    // The two segment settings are chosen to give different names for "/a/b/c": the path part
    // alone would give "/a", the naming configuration gives "/c". Expecting "/c" shows that the
    // second replaces the first and is not appended to it.
    auto namedBySegments = partUri(segments(FIRST, 1));
    *namedBySegments.mutable_namingconfiguration()->mutable_segments() = segments(LAST, 1);

    // A found parameter joins the segments with a dot: "/shop/cart" with action=add gives
    // "/shop.add". A configuration that produces no name hands over to the next one, then to the
    // next rule, and only when all have failed is the request excluded. An automatic rule that
    // applies but names nothing is therefore not final, unlike a custom rule that matches.
    expectNames({
        {"full URI", rules({autoRule({autoConfig(fullUri())})}), abc, named("/a/b/c")},
        {"first two segments", rules({autoRule({autoConfig(partUri(segments(FIRST, 2)))})}), abc, named("/a/b")},
        {"last segment", rules({autoRule({autoConfig(partUri(segments(LAST, 1)))})}), abc, named("/c")},
        {"no segment", rules({autoRule({autoConfig(partUri(segments(FIRST, 0)))})}), abc, named("/")},
        {"segments and a parameter", rules({autoRule({autoConfig(namedBy(partUri(segments(FIRST, 1)), "action"))})}),
         cart, named("/shop.add")},
        {"parameter alone", rules({autoRule({autoConfig(namedBy(cfg::HttpAutoDiscovery(), "action"))})}), cart,
         named("add")},
        {"missing parameter keeps the segments name",
         rules({autoRule({autoConfig(namedBy(partUri(segments(FIRST, 1)), "page"))})}), cart, named("/shop")},
        {"empty parameter counts as missing",
         rules({autoRule({autoConfig(namedBy(cfg::HttpAutoDiscovery(), "action"))})}),
         with(get("/shop"), &IncomingRequest::parameters, "action", ""), kExcluded},
        {"naming configuration's own segments replace the path segments",
         rules({autoRule({autoConfig(namedBySegments)})}), abc, named("/c")},
        {"disabled configuration is skipped",
         rules({autoRule({autoConfig(fullUri(), false), autoConfig(partUri(segments(FIRST, 1)))})}), abc, named("/a")},
        {"other entry point type is skipped",
         rules({autoRule({autoConfig(fullUri(), true, "POJO"), autoConfig(partUri(segments(LAST, 1)))})}), abc,
         named("/c")},
        {"no path skips the configuration", rules({autoRule({autoConfig(fullUri())})}), noPath, kExcluded},
        {"no path: the next configuration tries",
         rules({autoRule({autoConfig(fullUri()), autoConfig(namedBy(cfg::HttpAutoDiscovery(), "action"))})}),
         with(noPath, &IncomingRequest::parameters, "action", "add"), named("add")},
        {"empty name: the next configuration tries",
         rules({autoRule({autoConfig(cfg::HttpAutoDiscovery()), autoConfig(fullUri())})}), abc, named("/a/b/c")},
        {"empty name: the next rule tries",
         rules({autoRule({autoConfig(cfg::HttpAutoDiscovery())}), autoRule({autoConfig(partUri(segments(FIRST, 1)))})}),
         abc, named("/a")},
    });
}

// ---- Log lines ----

TEST(TransactionNamingTest, WithoutRulesTheRequestIsExcluded) {
    CapturingLogger logger;
    const BusinessTransactionNameGenerator generator(logger, requestFunction(get("/a")));
    // A null list is a regular input: a NamingRules holder returns null until rules have been set,
    // and callers pass that pointer on.
    const auto result = generator.getName(nullptr, kWeb);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "");
    // Compares the complete log, so the exclusion has to be reported exactly once and with nothing
    // beside it.
    EXPECT_EQ(logger.messages(),
              std::vector<std::string>{"Excluding business transaction since naming config was not found"});
}

TEST(TransactionNamingTest, HostWithoutRequestDataFunctionNamesNothing) {
    CapturingLogger logger;
    const BusinessTransactionNameGenerator generator(logger, RequestDataFunction());
    // Both rules would name an ordinary request that has a path, the first by its "/" prefix and
    // the second by its first segment. Without a way to read request data, neither may apply or
    // fail harder than by excluding.
    const cfg::RuleArr list = rules({include("Orders", {http(uriMatch(SW, "/"))}, {splitOnParameter("id")}),
                                     autoRule({autoConfig(namedBy(partUri(segments(FIRST, 1)), "id"))})});
    const auto result = generator.getName(&list, kWeb);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "");
}

// The exact comparisons fix the order of the lines as well as their text. Another message on these
// paths, or a changed order, means updating the expected lists.
TEST(TransactionNamingTest, CustomRuleLogLines) {
    const cfg::MatchCondition orders = http(uriMatch(SW, "/orders"));
    const cfg::Rule excluding = exclude("NoOrders", {orders});
    const cfg::Rule including = include("Orders", {orders}, {splitOnParameter("id")});
    {
        CapturingLogger logger;
        const cfg::RuleArr list = rules({excluding});
        BusinessTransactionNameGenerator(logger, requestFunction(get("/orders"))).getName(&list, kWeb);
        // Expected texts are built with ShortDebugString() from the same messages, so they do not
        // depend on how protobuf formats them. The exclusion line prints the inner txmatchrule,
        // not the whole rule with its summary.
        EXPECT_EQ(logger.messages(), (std::vector<std::string>{
                                         "Match condition {" + orders.ShortDebugString() + "} successfully matched",
                                         "Excluding business transaction according to the rule " +
                                             excluding.txmatchrule().ShortDebugString(),
                                     }));
    }
    {
        CapturingLogger logger;
        const cfg::RuleArr list = rules({including});
        BusinessTransactionNameGenerator(
            logger, requestFunction(with(get("/orders"), &IncomingRequest::parameters, "id", "42")))
            .getName(&list, kWeb);
        // The action first reports the key it needs and then that a value was found, with the
        // value masked. No further line reports the finished name, as the automatic rules do.
        EXPECT_EQ(logger.messages(), (std::vector<std::string>{
                                         "Match condition {" + orders.ShortDebugString() + "} successfully matched",
                                         "requiring key PARAMETER/id for naming",
                                         "value associated with key is \"****\"",
                                     }));
    }
    {
        CapturingLogger logger;
        const cfg::RuleArr list = rules({including});
        BusinessTransactionNameGenerator(logger, requestFunction(get("/orders"))).getName(&list, kWeb);
        // Here the parameter is absent: one key is required and none is found. Only the presence
        // of this line is checked, so other lines around it may change.
        EXPECT_TRUE(logger.contains("unsatisfiable action requiring 1 keys, only 0 keys found"));
    }
}

TEST(TransactionNamingTest, AutomaticDiscoveryLogLines) {
    const cfg::HttpAutoDiscovery empty;
    const cfg::HttpAutoDiscovery full = fullUri();
    // The first configuration can produce no name and the second always can for a request with a
    // path, so a single call runs through both outcomes.
    const cfg::Rule rule = autoRule({autoConfig(empty), autoConfig(full)});
    const cfg::RuleArr list = rules({rule});
    {
        CapturingLogger logger;
        BusinessTransactionNameGenerator(logger, requestFunction(get("/a"))).getName(&list, kWeb);
        // The empty discovery needs no request property, so no property line stands between the
        // first two entries. The path is read only for the second configuration and is logged in
        // clear text.
        EXPECT_EQ(logger.messages(),
                  (std::vector<std::string>{
                      "using auto rule " + rule.txmatchrule().ShortDebugString() + " to generate name",
                      "rule " + empty.ShortDebugString() + " matched, but resulted in empty name, skipping this rule",
                      "property REQUEST/PATH has value /a",
                      "naming succeeded with rule " + full.ShortDebugString() + ", resulting in BT name /a",
                  }));
        // Fatal on purpose: the checks below index into the lines and must not run when there are
        // fewer.
        ASSERT_EQ(logger.lines().size(), 4u);
        EXPECT_EQ(logger.lines()[1].level, LogLevel::INFO);
        EXPECT_EQ(logger.lines()[1].channel, "agent");
        EXPECT_EQ(logger.lines()[1].component, "unnamed");
    }
    {
        CapturingLogger logger;
        IncomingRequest noPath = get("/a");
        noPath.request.erase("PATH");
        const cfg::RuleArr fullOnly = rules({autoRule({autoConfig(full)})});
        BusinessTransactionNameGenerator(logger, requestFunction(noPath)).getName(&fullOnly, kWeb);
        // A missing path leaves two lines, one for the property that was not found and one saying
        // that the rule is skipped for that reason.
        EXPECT_TRUE(logger.contains("property REQUEST/PATH required by naming rule was not found"));
        EXPECT_TRUE(logger.contains("This naming rule will be skipped since path property was not found"));
    }
}

// Values of the request's parameters, headers, cookies and session may carry credentials: the
// naming lines name them but do not show them, except in the name a rule made of them.
TEST(TransactionNamingTest, LogLinesShowNoParameterHeaderOrCookieValue) {
    // Serves both generator calls below, so the loop at the end examines the lines of the custom
    // rule and of the automatic rule together.
    CapturingLogger logger;
    cfg::HttpAutoDiscovery byTenant = fullUri();
    byTenant.mutable_namingconfiguration()->set_headername("x-tenant");
    // The custom rule covers "/orders" and reads the parameter; the automatic rule takes the
    // remaining paths and reads the header. Each path thus brings one kind of value close to the
    // log.
    const cfg::RuleArr list = rules({include("Orders", {http(uriMatch(SW, "/orders"))}, {splitOnParameter("token")}),
                                     autoRule({autoConfig(byTenant)})});
    IncomingRequest request = with(with(get("/orders"), &IncomingRequest::parameters, "token", "s3cret"),
                                   &IncomingRequest::headers, "x-tenant", "t0ken");
    BusinessTransactionNameGenerator(logger, requestFunction(request)).getName(&list, kWeb);
    // With this path the custom rule no longer matches, so the second call reaches the automatic
    // rule and its header value.
    request.request["PATH"] = "/cart";
    BusinessTransactionNameGenerator(logger, requestFunction(request)).getName(&list, kWeb);
    EXPECT_TRUE(logger.contains("value associated with key is \"****\""));
    // The path is not masked while the header value is, so masking depends on the kind of property
    // and not on the line that prints it.
    EXPECT_TRUE(logger.contains("property REQUEST/PATH has value /cart"));
    EXPECT_TRUE(logger.contains("property HEADER/x-tenant has value ****"));
    // Only the name a rule made of a value, as the controller will see it, carries the value.
    for (const std::string& message : logger.messages()) {
        if (message.find("s3cret") != std::string::npos || message.find("t0ken") != std::string::npos) {
            // Searching backwards from position 0 can only succeed at the very start, so a result
            // of 0 means that the message begins with this text. Found elsewhere or not at all, it
            // gives npos.
            EXPECT_EQ(message.rfind("naming succeeded with rule ", 0), 0u) << message;
        }
    }
}

// Every kind of request value a rule can match on or name by, through both a custom rule's
// split action and an automatic rule's naming configuration: at TRACE the secret shows up only
// in the name made of it.
TEST(TransactionNamingTest, NoTraceLineShowsASecretOfAnyKindOfRequestValue) {
    using Setter = void (cfg::HttpSplitOnReqData::*)(const std::string&);
    const std::string secret = "s3cret-v4lue";
    // One row for each kind of value: where the request stores it, how a split names it, and how a
    // match tests it. The loop runs the same scenario for each row, so supporting a new kind means
    // adding a row.
    const struct {
        const char* kind;
        Props IncomingRequest::*member;
        Setter split;
        // Null where the HTTP match is given no criterion for the kind. The loop then leaves the
        // condition with its path test only.
        google::protobuf::RepeatedPtrField<cfg::NameValueMatch>* (cfg::HttpMatch::*matches)();
    } kinds[] = {
        {"parameter", &IncomingRequest::parameters, &cfg::HttpSplitOnReqData::set_parametername,
         &cfg::HttpMatch::mutable_parameters},
        {"header", &IncomingRequest::headers, &cfg::HttpSplitOnReqData::set_headername,
         &cfg::HttpMatch::mutable_headers},
        {"cookie", &IncomingRequest::cookies, &cfg::HttpSplitOnReqData::set_cookiename,
         &cfg::HttpMatch::mutable_cookies},
        {"session attribute", &IncomingRequest::sessionAttributes, &cfg::HttpSplitOnReqData::set_sessionattributename,
         nullptr},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        cfg::HttpMatch match = uriMatch(SW, "/orders");
        if (kind.matches != nullptr) {
            // A prefix of the value is enough to make the matcher read and compare it. The full
            // value stays out of the condition, so a log line that prints the condition cannot
            // trip the check below by itself.
            const StringMatchCondition anyValue = cond(SW, "s3");
            *(match.*kind.matches)()->Add() = nameValue(cond(EQ, "key"), &anyValue);
        }
        // Uses the same setter as the custom split, because the naming configuration and the split
        // action share one message type.
        cfg::HttpAutoDiscovery byValue = fullUri();
        (byValue.mutable_namingconfiguration()->*kind.split)("key");
        const cfg::RuleArr list =
            rules({include("Orders", {http(match)}, {splitOn(kind.split, "key")}), autoRule({autoConfig(byValue)})});
        const IncomingRequest request = with(get("/orders"), kind.member, "key", secret);

        CapturingLogger logger;
        BusinessTransactionNameGenerator(logger, requestFunction(request)).getName(&list, kWeb);
        // Same values, but a path outside "/orders", so the custom rule fails for every kind and
        // the automatic rule has to handle the value.
        IncomingRequest uncovered = request;
        uncovered.request["PATH"] = "/cart";
        BusinessTransactionNameGenerator(logger, requestFunction(uncovered)).getName(&list, kWeb);

        EXPECT_TRUE(logger.contains("value associated with key is \"****\""));
        // Starts at the slash because the category in front of it differs from one kind to the
        // next.
        EXPECT_TRUE(logger.contains("/key has value ****"));
        for (const std::string& message : logger.messages()) {
            if (message.find(secret) != std::string::npos) {
                EXPECT_EQ(message.rfind("naming succeeded with rule ", 0), 0u) << message;
            }
        }
    }
}

TEST(TransactionNamingTest, NothingIsLoggedBelowTheLoggersLevel) {
    CapturingLogger logger(LogLevel::DEBUG);
    // The path "/a" starts with "/", so the custom rule decides. The lines held back are those
    // about its condition and about the id parameter, which the request does not have.
    const cfg::RuleArr list = rules(
        {include("Orders", {http(uriMatch(SW, "/"))}, {splitOnParameter("id")}), autoRule({autoConfig(fullUri())})});
    BusinessTransactionNameGenerator(logger, requestFunction(get("/a"))).getName(&list, kWeb);
    EXPECT_TRUE(logger.messages().empty());
}

// ---- The agent state's rule snapshot ----

TEST(TransactionNamingTest, RulesAreSortedCustomExcludeFirstThenByPriority) {
    // Every rule is built as a custom one, and an automatic rule differs only in the outer type.
    // Its include or exclude type therefore stays in the message, and the sort order checked below
    // takes it into account.
    auto rule = [](const std::string& name, bool custom, cfg::TxCustomRule::Type type, int priority) {
        cfg::Rule r = namingRule(name, type, {}, {}, priority);
        if (!custom) r.mutable_txmatchrule()->set_type(cfg::TxMatchRule::AUTOMATIC_DISCOVERY);
        return r;
    };
    const auto IN = cfg::TxCustomRule::INCLUDE;
    const auto EX = cfg::TxCustomRule::EXCLUDE;
    // Written in mixed order so that sorting has to move rules. The two includes with priority 5
    // are there to show what happens on a tie.
    auto list = std::make_unique<cfg::RuleArr>(rules({
        rule("auto-low", false, IN, 1),
        rule("include-low", true, IN, 1),
        rule("auto-high", false, IN, 9),
        rule("include-high-1", true, IN, 5),
        rule("exclude-low", true, EX, 0),
        rule("include-high-2", true, IN, 5),
        rule("exclude-high", true, EX, 3),
        // Automatic-discovery rules too put an exclusion first, whatever its priority.
        rule("auto-exclude-low", false, EX, 0),
    }));

    NamingRules holder;
    // Before the first list arrives the holder returns null, which getName() accepts and answers
    // with an exclusion.
    EXPECT_EQ(holder.getNamingRules(), nullptr);
    // The holder takes ownership of the list, and the local pointer is null from here on.
    holder.setNamingRules(std::move(list));

    std::vector<std::string> order;
    for (const auto& r : holder.getNamingRules()->rules()) order.push_back(r.summary().name());
    // Custom rules come before automatic ones, within each group exclusions come before includes,
    // and then the higher priority goes first. So exclude-low with priority 0 stands before
    // include-high-1 with 5. Equal priorities keep the order of the list, which places
    // include-high-1 before include-high-2.
    EXPECT_EQ(order, (std::vector<std::string>{"exclude-high", "exclude-low", "include-high-1", "include-high-2",
                                               "include-low", "auto-exclude-low", "auto-high", "auto-low"}));
}

TEST(TransactionNamingTest, SortedRulesGiveExclusionPriorityOverEarlierIncludes) {
    const auto orders = http(uriMatch(SW, "/orders"));
    NamingRules holder;
    // Listed in the reverse of the order needed. Unsorted, the automatic rule would come first and
    // name "/orders" by its path; sorted, the exclusion comes first and the automatic rule last.
    holder.setNamingRules(std::make_unique<cfg::RuleArr>(
        rules({autoRule({autoConfig(fullUri())}), include("Orders", {orders}), exclude("NoOrders", {orders})})));
    CapturingLogger logger;
    // Held in a variable because getName() receives only the raw pointer from get(); the snapshot
    // must live through both calls.
    const auto snapshot = holder.getNamingRules();
    EXPECT_TRUE(
        BusinessTransactionNameGenerator(logger, requestFunction(get("/orders"))).getName(snapshot.get(), kWeb).first);
    EXPECT_EQ(
        BusinessTransactionNameGenerator(logger, requestFunction(get("/cart"))).getName(snapshot.get(), kWeb).second,
        "/cart");
}

TEST(TransactionNamingTest, ReaderKeepsItsSnapshotWhileRulesAreReplaced) {
    NamingRules holder;
    holder.setNamingRules(std::make_unique<cfg::RuleArr>(rules({include("Old", {http(uriMatch(SW, "/"))})})));
    // Taken before the replacement and kept, so the first list must stay readable after the holder
    // has moved on to another one.
    const auto old = holder.getNamingRules();

    holder.setNamingRules(std::make_unique<cfg::RuleArr>(rules({include("New", {http(uriMatch(SW, "/"))})})));
    // The old snapshot still shows its own rule, which proves that replacing the rules installs a
    // new list and does not edit the one a reader holds.
    EXPECT_EQ(old->rules(0).summary().name(), "Old");
    EXPECT_EQ(holder.getNamingRules()->rules(0).summary().name(), "New");

    // Setting null clears the rules and brings the holder back to its initial state.
    holder.setNamingRules(nullptr);
    EXPECT_EQ(holder.getNamingRules(), nullptr);
}

TEST(TransactionNamingTest, ConcurrentReadersAlwaysSeeAWholeList) {
    NamingRules holder;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> torn{0};
    std::vector<std::thread> readers;
    // The readers start while the holder is still empty, so null snapshots are part of the run
    // along with the replacements.
    for (int i = 0; i < 3; ++i) {
        // Captures the holder and both atomics by reference. That holds only because all threads
        // are joined before these locals go out of scope.
        readers.emplace_back([&] {
            // Each thread has its own logger and generator, so the threads share just the holder
            // and the atomics, and the test says something about the holder alone. The ERROR level
            // keeps the loop from collecting lines.
            CapturingLogger logger(LogLevel::ERROR);
            const BusinessTransactionNameGenerator generator(logger, requestFunction(get("/x")));
            while (!stop.load()) {
                // Loaded again on each pass and kept until getName() returns, so the list cannot
                // disappear while its raw pointer is in use.
                const auto snapshot = holder.getNamingRules();
                const auto result = generator.getName(snapshot.get(), kWeb);
                // Each published list has one rule that matches "/x" under a name of two
                // characters. An exclusion or a name of another length would thus mean that the
                // reader saw an incomplete list. A null snapshot is not counted.
                if (snapshot && (result.first || result.second.size() != 2)) ++torn;
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        // The remainder keeps the name at two characters, as the readers expect: pass 137
        // publishes "R7".
        const std::string name = "R" + std::to_string(i % 10);
        holder.setNamingRules(std::make_unique<cfg::RuleArr>(rules({include(name, {http(uriMatch(SW, "/"))})})));
    }
    // Set only after the last replacement, so the readers stay active during the whole series. The
    // joins that follow also make the final count complete before it is read.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u);
}

// The fake host counts its calls, so the total shows how often one naming run asks for request
// data. A repeated query for the same value, or one for data that no rule needs, would raise it
// above the two expected.
TEST(TransactionNamingTest, EveryLookupAsksTheHostAfresh) {
    auto calls = std::make_shared<std::size_t>(0);
    CapturingLogger logger;
    const auto orders = http(uriMatch(SW, "/orders"));
    const cfg::RuleArr list = rules({include("Orders", {orders}, {splitOnParameter("id")})});
    BusinessTransactionNameGenerator(
        logger, requestFunction(with(get("/orders"), &IncomingRequest::parameters, "id", "1"), calls))
        .getName(&list, kWeb);
    // The path for the condition, the parameter for the action.
    EXPECT_EQ(*calls, 2u);
}

}  // namespace
}  // namespace agent
}  // namespace vln
