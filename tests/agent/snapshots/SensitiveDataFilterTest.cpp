/*
 * Loads JSON configurations into a SensitiveDataFilterManager and checks which names, URLs and
 * messages come back redacted. Tables of cases cover the ordinary rules for data, URL and message
 * filters, while single tests cover what spans several calls, such as repeated loads, failed loads
 * and the match condition that filterUrl returns for filterHttpParam. The tests call reset first
 * and then query the same manager, since filters build up inside it. A capturing logger shared
 * with the manager shows whether a load or a search reported an error.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;

// The mask has a fixed length whatever it replaces: both 12345 and 1234 become these four
// asterisks.
const std::string kRedacted = "****";
const std::string kValue = "value";
// Compared as a prefix of the logged line, so the space at the end counts.
const std::string kInitializationFailed = "Error initializing sensitive data filtering ";

// GoogleTest builds a new fixture for each test, so filters loaded by one test or table row cannot
// affect another.
class SensitiveDataFilterTest : public ::testing::Test {
protected:
    // Keeps ERROR lines only, because a successful reset also writes a TRACE line and the tests
    // count errors exactly.
    std::vector<CapturingLogger::Line> errors() const {
        std::vector<CapturingLogger::Line> result;
        for (const CapturingLogger::Line& line : logger.lines()) {
            if (line.level == LogLevel::ERROR) {
                result.push_back(line);
            }
        }
        return result;
    }

    // Must stay declared before the manager, which is constructed with a reference to it. Members
    // are built in declaration order and destroyed in reverse, so the logger outlives its user.
    CapturingLogger logger;
    SensitiveDataFilterManager manager{logger};
};

// ---- Data filters -------------------------------------------------------------------------

struct DataCase {
    std::string config;
    std::string kind;
    std::string name;
    bool redacted;
};

// GoogleTest prints a failing parameter through this operator, which it finds by
// argument-dependent lookup. It therefore has to live in the namespace of the case type.
std::ostream& operator<<(std::ostream& os, const DataCase& c) {
    return os << c.config << " | " << c.kind << " " << c.name;
}

class DataFilterTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataFilterTest, RedactsValuesOfMatchingNames) {
    const DataCase& c = GetParam();
    ASSERT_TRUE(manager.reset(c.config));
    // The form without a value returns just the decision and the form with one applies it, so the
    // two must agree for every row.
    EXPECT_EQ(c.redacted, manager.filterData(c.kind, c.name));
    EXPECT_EQ(c.redacted ? kRedacted : kValue, manager.filterData(c.kind, c.name, kValue));
}

const char* const kPrivateEnv = R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"private"}]})";
const char* const kAuthorizationHeader =
    R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"Authorization"}]})";

// Patterns are searched for anywhere in a name, so Authorization also hits X-AUTHORIZATION-TOKEN,
// whereas the anchored ^sid$ hits SID but not sidecar. An env-vars entry with an empty pattern
// redacts nothing itself yet still displaces the built-in filters, which is why DB_PASSWORD passes
// there. The number 42 is read as the text "42" and so hits order42.
INSTANTIATE_TEST_SUITE_P(
    Table, DataFilterTest,
    ::testing::Values(
        // The built-in filters: names holding "password" or "key", in any case.
        DataCase{"", "env-vars", "DB_PASSWORD", true}, DataCase{"", "env-vars", "monkey", true},
        DataCase{"", "env-vars", "ApiKey", true}, DataCase{"", "env-vars", "PATH", false},
        DataCase{"", "http-headers", "password", false},
        // An environment-variable filter replaces the built-in ones.
        DataCase{kPrivateEnv, "env-vars", "DB_PASSWORD", false},
        DataCase{kPrivateEnv, "env-vars", "MY_PRIVATE_FILE", true},
        DataCase{R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":""}]})", "env-vars", "DB_PASSWORD", false},
        // Filters of other kinds keep them.
        DataCase{kAuthorizationHeader, "env-vars", "DB_PASSWORD", true},
        DataCase{kAuthorizationHeader, "http-headers", "authorization", true},
        DataCase{kAuthorizationHeader, "http-headers", "X-AUTHORIZATION-TOKEN", true},
        DataCase{kAuthorizationHeader, "http-headers", "Accept", false},
        DataCase{kAuthorizationHeader, "http-cookies", "Authorization", false},
        // Unknown kinds are stored but never asked for; empty patterns are skipped.
        DataCase{R"({"dataFilters":[{"appliesTo":"cookies","matchPattern":"sid"}]})", "http-cookies", "sid", false},
        DataCase{R"({"dataFilters":[{"appliesTo":"http-cookies"}]})", "http-cookies", "sid", false},
        DataCase{R"({"dataFilters":[{"appliesTo":"http-cookies","matchPattern":{"p":"sid"}}]})", "http-cookies", "sid",
                 false},
        // Members are read as text; an object stands in for an array.
        DataCase{R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":42}]})", "user-data", "order42", true},
        DataCase{R"({"dataFilters":{"a":{"appliesTo":"http-cookies","matchPattern":"^sid$"}}})", "http-cookies", "SID",
                 true},
        DataCase{R"({"dataFilters":{"a":{"appliesTo":"http-cookies","matchPattern":"^sid$"}}})", "http-cookies",
                 "sidecar", false},
        DataCase{R"({"dataFilters":"sid","other":[{"appliesTo":"http-cookies","matchPattern":"sid"}]})", "http-cookies",
                 "sid", false},
        // The first filter of the kind that matches decides; later ones are still tried.
        DataCase{R"({"dataFilters":[{"appliesTo":"http-params","matchPattern":"^a$"},
                                    {"appliesTo":"http-params","matchPattern":"^b$"}]})",
                 "http-params", "B", true}));

using NamedValueFilter = std::string (SensitiveDataFilterManager::*)(const std::string&, const std::string&) const;

// Pairs a kind, spelled as in the configuration, with the method that has to consult filters of
// that kind.
struct NamedValueForm {
    std::string kind;
    NamedValueFilter filter;
};

// The pointer type of the field selects the overload taking a name and a value. This matters for
// filterHttpParam and filterUserData, which are also called with other argument lists. A kind
// missing here would not be checked against the others.
const NamedValueForm kNamedValueForms[] = {
    {"http-cookies", &SensitiveDataFilterManager::filterHttpCookie},
    {"http-headers", &SensitiveDataFilterManager::filterHttpHeader},
    {"http-params", &SensitiveDataFilterManager::filterHttpParam},
    {"user-data", &SensitiveDataFilterManager::filterUserData},
    {"http-session-key", &SensitiveDataFilterManager::filterHttpSessionKey},
    {"env-vars", &SensitiveDataFilterManager::filterEnvVar},
};

class DataKindTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<std::string> {};

// Loads one filter for the kind under test and then asks all the forms about the same name. With
// http-cookies loaded, filterHttpCookie alone may redact "My-Secret"; the other five must return
// the value unchanged.
TEST_P(DataKindTest, EachFormAsksOnlyForItsKind) {
    const std::string& kind = GetParam();
    ASSERT_TRUE(manager.reset(R"({"dataFilters":[{"appliesTo":")" + kind + R"(","matchPattern":"secret"}]})"));
    for (const NamedValueForm& form : kNamedValueForms) {
        // The parentheses are required, since a call binds more tightly than the .* operator. The
        // name differs in case from the pattern "secret", so this also relies on matching that
        // ignores case.
        EXPECT_EQ(form.kind == kind ? kRedacted : kValue, (manager.*form.filter)("My-Secret", kValue)) << form.kind;
    }
    // The one-argument form gives a yes or no, and must be true only when the loaded filter is for
    // user-data.
    EXPECT_EQ(kind == "user-data", manager.filterUserData("SECRET"));
}

INSTANTIATE_TEST_SUITE_P(Table, DataKindTest,
                         ::testing::Values("http-cookies", "http-headers", "http-params", "user-data",
                                           "http-session-key", "env-vars"));

// ---- URL filters --------------------------------------------------------------------------

struct UrlCase {
    std::string config;
    std::string url;
    std::string expected;
    // Says whether a filter applied, not whether the text changed: segment 9 of "/a/b?x=1&y=2"
    // does not exist, so the URL stays the same but still counts as matched.
    bool matched;
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << c.config << " | " << c.url; }

class UrlFilterTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<UrlCase> {};

// The result pairs a pointer to the parameter condition of the filter that applied, null if none
// did, with the resulting URL. None of the rows may log an error, including those whose segment
// list is unusable.
TEST_P(UrlFilterTest, RebuildsMatchingUrls) {
    const UrlCase& c = GetParam();
    ASSERT_TRUE(manager.reset(c.config));
    const SensitiveDataFilterManager::FilteredUrl result = manager.filterUrl(c.url);
    EXPECT_EQ(c.expected, result.second);
    EXPECT_EQ(c.matched, result.first != nullptr);
    EXPECT_TRUE(errors().empty());
}

// Builds a configuration with one URL filter. The arguments are pasted in without JSON escaping,
// so a quote or backslash in them must already be escaped. An empty matchPattern applies to every
// URL, and an empty paramPattern leaves the query values alone.
std::string urlFilter(const std::string& segment, const std::string& matchPattern = "",
                      const std::string& paramPattern = "") {
    return R"({"urlFilters":[{"segment":")" + segment + R"(","matchPattern":")" + matchPattern +
           R"(","paramPattern":")" + paramPattern + R"("}]})";
}

// In "/users/12345/orders?zip=10115&page=2" the second segment is 12345 and the zip value is
// 10115; both are masked, while page keeps its 2.
const std::string kUsers = urlFilter("2", "^/users/", "zip");

INSTANTIATE_TEST_SUITE_P(
    Table, UrlFilterTest,
    ::testing::Values(
        UrlCase{kUsers, "/users/12345/orders?zip=10115&page=2", "/users/****/orders?zip=****&page=2", true},
        UrlCase{kUsers, "/users/12345/orders/", "/users/****/orders/", true},
        UrlCase{kUsers, "/shop/12345/orders?zip=1", "/shop/12345/orders?zip=1", false},
        UrlCase{urlFilter("2", "^/Users/"), "/users/1/2", "/users/1/2", false},
        UrlCase{"", "/users/1?zip=2", "/users/1?zip=2", false},
        // Path shapes.
        UrlCase{urlFilter("1"), "a/b/", "****/b/", true}, UrlCase{urlFilter("1"), "/a/b", "/****/b", true},
        UrlCase{urlFilter("1"), "/a/b?", "/****/b", true}, UrlCase{urlFilter("3"), "/a//b", "/a//****", true},
        UrlCase{urlFilter("9"), "//a/b//", "/a/b/", true}, UrlCase{urlFilter("9"), "/", "/", true},
        UrlCase{urlFilter("9"), "", "", true}, UrlCase{urlFilter("1"), "/", "/****/", true},
        UrlCase{urlFilter("3"), "http://host/path/x", "http://****/path/x", true},
        UrlCase{urlFilter("2"), "http://host/path", "http:/****/host/path", true},
        UrlCase{R"({"urlFilters":[{"delimiter":"-","segment":"2"}]})", "/x-y-z", "/x-****-z", true},
        UrlCase{R"({"urlFilters":[{"delimiter":"-","segment":"2"}]})", "-x-y-", "-x-****-", true},
        // Every character of a longer delimiter separates; the URL keeps its own separators.
        UrlCase{R"({"urlFilters":[{"delimiter":"/-","segment":"9"}]})", "/a-b/c", "/a-b/c", true},
        UrlCase{R"({"urlFilters":[{"delimiter":"/-","segment":"2"}]})", "/a-b/c", "/a-****/c", true},
        UrlCase{R"({"urlFilters":[{"delimiter":"/-","segment":"1"}]})", "a-b/c-", "****-b/c-", true},
        UrlCase{R"({"urlFilters":[{"delimiter":"/-","segment":"3"}]})", "-/a/-b", "-a/-****", true},
        // Segment lists: consumed in order only, read like atoi.
        UrlCase{urlFilter("3,1"), "/a/b/c/d", "/a/b/****/d", true},
        UrlCase{urlFilter("1,3"), "/a/b/c/d", "/****/b/****/d", true},
        UrlCase{urlFilter("2,2"), "/a/b/c", "/a/****/c", true}, UrlCase{urlFilter("2x"), "/a/b/c", "/a/****/c", true},
        UrlCase{urlFilter(" +2"), "/a/b/c", "/a/****/c", true},
        UrlCase{urlFilter("4294967298"), "/a/b/c", "/a/****/c", true},
        UrlCase{R"({"urlFilters":[{"segment":2}]})", "/a/b/c", "/a/****/c", true},
        UrlCase{urlFilter("0"), "/a/b", "/a/b", false}, UrlCase{urlFilter("-1"), "/a/b", "/a/b", false},
        UrlCase{urlFilter("x"), "/a/b", "/a/b", false}, UrlCase{urlFilter("1,,2"), "/a/b", "/a/b", false},
        UrlCase{urlFilter(""), "/a/b", "/a/b", false}, UrlCase{urlFilter("1,"), "/a/b", "/a/b", false},
        UrlCase{R"({"urlFilters":[{"matchPattern":""}]})", "/a/b", "/a/b", false},
        // Queries.
        UrlCase{urlFilter("9"), "/a/b?x=1&y=2", "/a/b?x=1&y=2", true},
        UrlCase{urlFilter("9"), "/a/b?x=1=z&&y?q", "/a/b?x=1=z&&y", true},
        UrlCase{urlFilter("9", "", "x"), "/a/b?y=2&x=1", "/a/b?y=2&x=****", true},
        UrlCase{urlFilter("9", "", "x"), "/a/b?X=1", "/a/b?X=1", true},
        UrlCase{urlFilter("9", "", "^x$"), "/a?flag&x=1&=3&x", "/a?flag&x=****&=3&x", true},
        UrlCase{urlFilter("9", "", "z"), "/a?a=b=c", "/a?a=b", true},
        UrlCase{urlFilter("1", "", "a"), "/?a=1", "/****/?a=****", true},
        // The first filter that matches decides.
        UrlCase{R"({"urlFilters":[{"segment":"1","matchPattern":"^/a"},{"segment":"2"}]})", "/a/b", "/****/b", true},
        UrlCase{R"({"urlFilters":[{"segment":"1","matchPattern":"^/a"},{"segment":"2"}]})", "/c/d", "/c/****", true}));

// Shows that the condition handed back belongs to the filter that matched: "/a/1" yields the one
// for zip, while "/b/1" yields the one with an empty pattern.
TEST_F(SensitiveDataFilterTest, ParameterConditionOfTheMatchingUrlFilterRedactsParameters) {
    ASSERT_TRUE(manager.reset(R"({"urlFilters":[{"segment":"1","matchPattern":"^/a","paramPattern":"^zip$"},
                                                {"segment":"1","matchPattern":"^/b"}]})"));
    const SensitiveDataFilterManager::MatchCondition* zip = manager.filterUrl("/a/1").first;
    ASSERT_NE(nullptr, zip);
    EXPECT_EQ(kRedacted, manager.filterHttpParam("zip", kValue, zip));
    // Parameter conditions of URL filters respect case, unlike the names in data filters, so ZIP
    // is kept although zip is redacted.
    EXPECT_EQ(kValue, manager.filterHttpParam("ZIP", kValue, zip));
    EXPECT_EQ(kValue, manager.filterHttpParam("zipper", kValue, zip));
    // With a null condition only the data filters are consulted, and none for http-params are
    // loaded here.
    EXPECT_EQ(kValue, manager.filterHttpParam("zip", kValue, nullptr));

    // An empty parameter pattern leaves the rebuilt query alone but matches every name.
    const SensitiveDataFilterManager::MatchCondition* any = manager.filterUrl("/b/1").first;
    ASSERT_NE(nullptr, any);
    EXPECT_EQ(kRedacted, manager.filterHttpParam("page", kValue, any));
}

// Either source is enough to redact a parameter. The data filter ^pin$ works in any case and needs
// no condition, while zip is redacted only when the condition from the matching URL is passed
// along.
TEST_F(SensitiveDataFilterTest, ParametersTheDataFiltersNameAreRedactedWithOrWithoutAUrlCondition) {
    ASSERT_TRUE(manager.reset(R"({"dataFilters":[{"appliesTo":"http-params","matchPattern":"^pin$"}],
                                  "urlFilters":[{"segment":"1","paramPattern":"^zip$"}]})"));
    const SensitiveDataFilterManager::MatchCondition* zip = manager.filterUrl("/a").first;
    ASSERT_NE(nullptr, zip);
    EXPECT_EQ(kRedacted, manager.filterHttpParam("PIN", kValue, nullptr));
    EXPECT_EQ(kRedacted, manager.filterHttpParam("pin", kValue, zip));
    EXPECT_EQ(kRedacted, manager.filterHttpParam("zip", kValue, zip));
    EXPECT_EQ(kValue, manager.filterHttpParam("q", kValue, zip));
    EXPECT_EQ(kValue, manager.filterHttpParam("zip", kValue, nullptr));
}

// A caller may hold the condition from filterUrl while the configuration is loaded again, so the
// pointer must stay valid and keep its own pattern.
TEST_F(SensitiveDataFilterTest, ParameterConditionOutlivesLaterLoads) {
    ASSERT_TRUE(manager.reset(urlFilter("1", "", "zip")));
    const SensitiveDataFilterManager::MatchCondition* zip = manager.filterUrl("/a").first;
    ASSERT_NE(nullptr, zip);
    // Loads add filters, so a hundred of them would make a container that moves its elements on
    // growth relocate the first one and leave the pointer dangling.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(manager.reset(urlFilter("1", "", "other")));
    }
    EXPECT_EQ(kRedacted, manager.filterHttpParam("zip", kValue, zip));
}

// ---- Message filters ----------------------------------------------------------------------

struct MessageCase {
    std::string config;
    std::string message;
    // The result of filterErrorMessage, which uses the filters of type throwable.
    std::string expectedError;
    // The result of filterLogMessage, which uses the filters of type logger-message.
    std::string expectedLog;
};

std::ostream& operator<<(std::ostream& os, const MessageCase& c) { return os << c.config << " | " << c.message; }

class MessageFilterTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<MessageCase> {};

// Passes one message through both methods, so a filter that leaked into the other message type
// would show up as a wrong second result.
TEST_P(MessageFilterTest, RedactsMatchingMessagesOfTheirType) {
    const MessageCase& c = GetParam();
    ASSERT_TRUE(manager.reset(c.config));
    EXPECT_EQ(c.expectedError, manager.filterErrorMessage(c.message));
    EXPECT_EQ(c.expectedLog, manager.filterLogMessage(c.message));
    EXPECT_TRUE(errors().empty());
}

// The first entry masks just the four-digit groups of messages holding "card", the second hides
// whole messages holding "Secret", and the third, having no pattern, hides every log message, even
// an empty one.
const char* const kCardFilters = R"({"messageFilters":[
    {"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"},
    {"messageType":"throwable","matchPattern":"Secret"},
    {"messageType":"logger-message"}]})";

// "Secret card 1234" fits two throwable filters, and the first decides, so only the digits go.
// Message patterns respect case, which leaves "secret 1234" alone. The "$&" in a message is plain
// text and must survive the replacement. The pattern x* matches the empty string before a, between
// a and b, and after b, giving three masks in "ab". A type that is absent or spelled "Throwable"
// selects nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageFilterTest,
    ::testing::Values(MessageCase{kCardFilters, "card 1234 5678 failed", "card **** **** failed", "****"},
                      MessageCase{kCardFilters, "Secret card 1234", "Secret card ****", "****"},
                      MessageCase{kCardFilters, "Secret 1234", "****", "****"},
                      MessageCase{kCardFilters, "secret 1234", "secret 1234", "****"},
                      MessageCase{kCardFilters, "", "", "****"},
                      MessageCase{R"({"messageFilters":[{"messageType":"throwable","redactionRegex":"\\d+"}]})",
                                  "a1b22$&", "a****b****$&", "a1b22$&"},
                      MessageCase{R"({"messageFilters":[{"messageType":"throwable","redactionRegex":"x*"}]})", "ab",
                                  "****a****b****", "ab"},
                      MessageCase{R"({"messageFilters":[{"matchPattern":"a"},{"messageType":"Throwable"}]})", "abc",
                                  "abc", "abc"},
                      MessageCase{"", "password 1234", "password 1234", "password 1234"}));

// Unlike a broken matchPattern, a broken redactionRegex does not make reset fail. The filter still
// applies, and as the part to hide cannot be found, the whole message is hidden. Messages without
// "card" pass unchanged.
TEST_F(SensitiveDataFilterTest, RedactionPatternThatCannotCompileHidesTheWholeMessage) {
    ASSERT_TRUE(manager.reset(R"({"messageFilters":[{"messageType":"throwable","matchPattern":"card",
                                                     "redactionRegex":"("}]})"));
    EXPECT_EQ(kRedacted, manager.filterErrorMessage("card 1234"));
    EXPECT_EQ("no match", manager.filterErrorMessage("no match"));
    ASSERT_EQ(1u, errors().size());
    // The error has to quote the offending pattern, so that it can be found in the configuration.
    EXPECT_NE(std::string::npos, errors()[0].message.find("\"(\""));
}

// ---- Loading ------------------------------------------------------------------------------

TEST_F(SensitiveDataFilterTest, LogsTheConfigurationItIsGiven) {
    const std::string config = R"({"dataFilters":[]})";
    ASSERT_TRUE(manager.reset(config));
    EXPECT_TRUE(logger.contains("Reset filter config: " + config));
    // Index 0 assumes that nothing is logged ahead of this line, neither while the manager is
    // built nor earlier in reset.
    EXPECT_EQ(LogLevel::TRACE, logger.lines().at(0).level);
    EXPECT_EQ(AGENT_CHANNEL, logger.lines().at(0).channel);
}

class NoFilterConfigTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<std::string> {};

// Valid JSON without a usable filter counts as a successful load: reset returns true, no error is
// logged, and the built-in environment filters keep working. Entries of the wrong type are passed
// over.
TEST_P(NoFilterConfigTest, LoadsNothingAndKeepsTheDefaults) {
    ASSERT_TRUE(manager.reset(GetParam()));
    EXPECT_EQ(kRedacted, manager.filterEnvVar("DB_PASSWORD", kValue));
    EXPECT_EQ(kValue, manager.filterEnvVar("PATH", kValue));
    EXPECT_EQ("/a/b?x=1", manager.filterUrl("/a/b?x=1").second);
    EXPECT_EQ("card 1234", manager.filterErrorMessage("card 1234"));
    EXPECT_TRUE(errors().empty());
}

// The object plus 60 arrays makes 61 levels, which is accepted. In the last row a hundred braces
// sit inside a string that also holds an escaped quote; a depth check that ended the string at
// that quote, or counted its brackets, would refuse a document only three levels deep.
INSTANTIATE_TEST_SUITE_P(Table, NoFilterConfigTest,
                         ::testing::Values("", "{}", "[1,2]", R"("text")", "5", "null", R"({"other":[{"a":1}]})",
                                           R"({"dataFilters":"x","urlFilters":7,"messageFilters":null})",
                                           R"({"dataFilters":[1,"x",[]],"urlFilters":[{}],"messageFilters":[[]]})",
                                           // Nesting within the reader's limit is fine, and brackets
                                           // inside strings are no nesting at all.
                                           "{\"other\":" + std::string(60, '[') + std::string(60, ']') + "}",
                                           R"({"s":"[[)" + std::string(100, '{') + R"(\"]","other":[[1]]})"));

struct MalformedCase {
    std::string config;
    // A fragment that must occur somewhere in the logged message, so the rest of its wording may
    // vary.
    std::string reason;
};

// Cut to 80 characters because one row holds 100000 brackets, which would swamp the test output.
std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << c.config.substr(0, 80); }

class MalformedConfigTest : public SensitiveDataFilterTest, public ::testing::WithParamInterface<MalformedCase> {};

// A bad configuration must surface as a false return and exactly one error line; an exception
// leaving reset would fail the test.
TEST_P(MalformedConfigTest, IsLoggedAndReportedWithoutThrowing) {
    const MalformedCase& c = GetParam();
    EXPECT_FALSE(manager.reset(c.config));
    const std::vector<CapturingLogger::Line> lines = errors();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(AGENT_CHANNEL, lines[0].channel);
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(0u, lines[0].message.rfind(kInitializationFailed, 0)) << lines[0].message;
    EXPECT_NE(std::string::npos, lines[0].message.find(c.reason)) << lines[0].message;
    // Whatever was loaded, the manager still answers.
    EXPECT_EQ(kValue, manager.filterEnvVar("PATH", kValue));
    EXPECT_EQ("/a", manager.filterUrl("/a").second);
}

// The rows fail at different stages: JSON syntax, the byte 0xff that is not valid UTF-8, patterns
// that do not compile in each group of filters, and nesting. The last row has 65 arrays inside an
// object, 66 levels, against the 61 accepted above.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedConfigTest,
    ::testing::Values(
        MalformedCase{"{", "expected"}, MalformedCase{"not json", "expected"}, MalformedCase{"{} x", "garbage"},
        MalformedCase{"   ", "expected"}, MalformedCase{"{\"a\":\"\xff\"}", "invalid code sequence"},
        MalformedCase{R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"("}]})", "parenthesis"},
        MalformedCase{R"({"urlFilters":[{"segment":"1","matchPattern":"[a"}]})", "["},
        MalformedCase{R"({"urlFilters":[{"segment":"1","paramPattern":"("}]})", "parenthesis"},
        MalformedCase{R"({"messageFilters":[{"messageType":"throwable","matchPattern":"("}]})", "parenthesis"},
        // Deep nesting would overflow the reader's stack; it is refused before reading.
        MalformedCase{std::string(100000, '['), "nesting"},
        MalformedCase{"{\"other\":" + std::string(65, '[') + std::string(65, ']') + "}", "nesting"}));

// A load takes effect as a whole or not at all. Valid entries stand both before and after the
// broken ones, so storing filters while reading, or stopping halfway without undoing, would change
// at least one of the answers below.
TEST_F(SensitiveDataFilterTest, FailureLeavesTheFiltersInForceAsTheyWere) {
    ASSERT_TRUE(manager.reset(R"({"urlFilters":[{"segment":"2","matchPattern":"^/c/"}]})"));
    EXPECT_FALSE(manager.reset(R"({
        "dataFilters":[{"appliesTo":"env-vars","matchPattern":"private"},
                       {"appliesTo":"http-headers","matchPattern":"^x-token$"}],
        "urlFilters":[{"segment":"1","matchPattern":"^/a/"},
                      {"segment":"x","matchPattern":"("},
                      {"segment":"2","matchPattern":"("},
                      {"segment":"2","matchPattern":""}],
        "messageFilters":[{"messageType":"throwable"}]})"));
    // More than one entry has a pattern that cannot compile, yet a failed load reports a single
    // error.
    EXPECT_EQ(1u, errors().size());
    // The built-in filters stay, although the configuration would have replaced them.
    EXPECT_EQ(kRedacted, manager.filterEnvVar("DB_PASSWORD", kValue));
    EXPECT_EQ(kRedacted, manager.filterEnvVar("API_KEY", kValue));
    EXPECT_EQ(kValue, manager.filterEnvVar("MY_PRIVATE_FILE", kValue));
    // The header filter in the rejected configuration is valid and comes before the failure, but
    // must not have been kept.
    EXPECT_EQ(kValue, manager.filterHttpHeader("X-Token", kValue));
    // The rejected configuration had a valid filter for ^/a/ and one for all URLs, either of which
    // would have masked a segment here.
    EXPECT_EQ("/a/b", manager.filterUrl("/a/b").second);
    // The filter from the earlier, successful load still masks the second segment.
    EXPECT_EQ("/c/****", manager.filterUrl("/c/d").second);
    EXPECT_EQ("boom", manager.filterErrorMessage("boom"));
}

// Here the broken entry comes first and the env-vars entry after it. The built-in filters must not
// be given up for a replacement that is never put in force.
TEST_F(SensitiveDataFilterTest, FailingDataFilterKeepsTheDefaults) {
    EXPECT_FALSE(manager.reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"("},
                                                  {"appliesTo":"env-vars","matchPattern":"private"}]})"));
    EXPECT_EQ(kRedacted, manager.filterEnvVar("DB_PASSWORD", kValue));
    EXPECT_EQ(kValue, manager.filterEnvVar("MY_PRIVATE_FILE", kValue));
}

// Despite its name, reset does not clear earlier filters: the second load adds "cookie" next to
// "Authorization", and both are applied. Neither concerns env-vars, so the built-in filters remain
// as well.
TEST_F(SensitiveDataFilterTest, LaterLoadsAddToTheFilters) {
    ASSERT_TRUE(manager.reset(kAuthorizationHeader));
    ASSERT_TRUE(manager.reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"cookie"}]})"));
    EXPECT_EQ(kRedacted, manager.filterHttpHeader("Authorization", kValue));
    EXPECT_EQ(kRedacted, manager.filterHttpHeader("Set-Cookie", kValue));
    EXPECT_EQ(kRedacted, manager.filterEnvVar("DB_PASSWORD", kValue));
}

TEST_F(SensitiveDataFilterTest, NamesAreMatchedWithoutCaseButPatternsKeepTheirMeaning) {
    // \D, \S, \W and \B keep their meaning although names are matched in any case.
    struct Case {
        const char* pattern;
        const char* redactedName;
        const char* keptName;
    };
    // Four backslashes here become two in the JSON text and one in the pattern. Ignoring case by
    // lowering the pattern would turn \D into \d and swap the results of the first row: X-12 would
    // be redacted and x-token kept. The last row redacts XA, which has no word boundary after the
    // X, and keeps "X A", which has one.
    const Case cases[] = {{"^X-\\\\D+$", "x-token", "X-12"},
                          {"^\\\\S+$", "X-Token", "x token"},
                          {"^\\\\W", "-Token", "token"},
                          {"^x\\\\B", "XA", "X A"}};
    for (const Case& c : cases) {
        // Each case needs its own manager because loads accumulate: the second pattern, ^\S+$,
        // would otherwise redact "token", which the third case expects to be kept.
        SensitiveDataFilterManager filters(logger);
        ASSERT_TRUE(filters.reset(std::string(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":")") +
                                  c.pattern + R"("}]})"));
        EXPECT_EQ(kRedacted, filters.filterHttpHeader(c.redactedName, kValue)) << c.pattern;
        EXPECT_EQ(kValue, filters.filterHttpHeader(c.keptName, kValue)) << c.pattern;
    }
}

// A search the regular-expression library gives up on cannot say that a value is safe: the
// value is redacted as if the pattern had matched.
const std::string kAbandonedPattern = "(a|aa)+c|b";
// Forty letters a can be split into pieces of one and two in 165580141 ways, and no c follows any
// of them, so a backtracking search runs into its limit. The closing b fits the other alternative,
// so a search that did finish would match too.
const std::string kNearMiss = std::string(40, 'a') + "b";

// Covers names with a value, the yes or no form and whole messages. The short inputs "sid" and
// "fine" contain neither a nor b, so their searches finish without a match and they pass
// unchanged.
TEST_F(SensitiveDataFilterTest, AbandonedSearchRedacts) {
    ASSERT_TRUE(manager.reset(R"({
        "dataFilters":[{"appliesTo":"http-cookies","matchPattern":")" +
                              kAbandonedPattern + R"("},
                       {"appliesTo":"user-data","matchPattern":")" +
                              kAbandonedPattern + R"("}],
        "messageFilters":[{"messageType":"throwable","matchPattern":")" +
                              kAbandonedPattern + R"("}]})"));
    EXPECT_EQ(kRedacted, manager.filterHttpCookie(kNearMiss, kValue));
    EXPECT_TRUE(manager.filterUserData(kNearMiss));
    EXPECT_EQ(kRedacted, manager.filterErrorMessage(kNearMiss));
    EXPECT_EQ(kValue, manager.filterHttpCookie("sid", kValue));
    EXPECT_EQ("fine", manager.filterErrorMessage("fine"));
    // Giving up on a search is reported as an error, not passed over silently.
    EXPECT_FALSE(errors().empty());
}

// The long text serves as both path segment and parameter name, so the search over the URL and the
// one over the name are each abandoned. Both count as matches: segment 1 and the value 1 are
// masked, while q=2 stays because q is searched normally.
TEST_F(SensitiveDataFilterTest, AbandonedUrlAndParameterSearchesRedact) {
    ASSERT_TRUE(manager.reset(R"({"urlFilters":[
        {"segment":"1","matchPattern":")" +
                              kAbandonedPattern + R"(","paramPattern":")" + kAbandonedPattern + R"("}]})"));
    const SensitiveDataFilterManager::FilteredUrl filtered =
        manager.filterUrl("/" + kNearMiss + "/x?" + kNearMiss + "=1&q=2");
    EXPECT_EQ("/****/x?" + kNearMiss + "=****&q=2", filtered.second);
    // An abandoned URL search must still hand back the condition, or the filterHttpParam calls
    // below would have no parameter pattern to apply.
    ASSERT_NE(nullptr, filtered.first);
    EXPECT_EQ(kRedacted, manager.filterHttpParam(kNearMiss, kValue, filtered.first));
    EXPECT_EQ(kValue, manager.filterHttpParam("q", kValue, filtered.first));
    // A c alone is not enough for the pattern, which needs at least one a before it, so this URL
    // is left as it is.
    EXPECT_EQ("/c/d", manager.filterUrl("/c/d").second);
}

}  // namespace
}  // namespace agent
}  // namespace vln
