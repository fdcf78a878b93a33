/*
 * Tests the rules by which errors are renamed, dropped or ignored: ranges of HTTP return codes,
 * patterns for messages, and switches for logged errors. Small builders make a configuration for
 * one kind of rule, a new registry applies it, and the queries are checked, often together with
 * the log lines they cause. An update replaces the earlier configuration whole, and the queries
 * answer from the one installed last. Later tests cover the bounds on patterns and searches,
 * preparing and installing as separate steps, a logger that throws, and readers that query during
 * replacement.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/snapshots/ErrorRegistry.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using ErrorConfiguration = ErrorRegistry::ErrorConfiguration;
using com::orrisant::ee::dto::pb::HttpErrorReturnCode;
using com::orrisant::ee::dto::pb::StringMatch;
using test::CapturingLogger;

// The name is a text constant, not a string: gcc 12 at -O2 takes a string member of a table's
// nested aggregate for uninitialised.
struct CodeRule {
    // Must not be null, since withCodeRules() reads its first character; an empty text stands for
    // no name.
    const char* name;
    // Both bounds belong to the range: a rule from 400 to 404 covers 400 and 404 themselves.
    std::int32_t lower;
    std::int32_t upper;
    // A disabled rule still matches, but instead of renaming the error it empties the new name,
    // which means the error is dropped.
    bool disable;
};

ErrorConfiguration withCodeRules(const std::vector<CodeRule>& rules) {
    ErrorConfiguration configuration;
    for (const auto& rule : rules) {
        HttpErrorReturnCode* code = configuration.add_httperrorreturncodes();
        // Leaves the field absent for an unnamed rule instead of setting it to an empty text. The
        // renamed error then reads " : 500".
        if (*rule.name != '\0') {
            code->set_name(rule.name);
        }
        code->set_lowerbound(rule.lower);
        code->set_upperbound(rule.upper);
        code->set_disable(rule.disable);
    }
    return configuration;
}

// The match type is free text, so a test can also pass one that does not exist, such as
// SOUNDSLIKE.
StringMatch pattern(const std::string& type, const std::string& text, bool inverse = false) {
    StringMatch match;
    match.set_matchtype(type);
    match.set_matchpattern(text);
    match.set_inverse(inverse);
    return match;
}

ErrorConfiguration withIgnorePatterns(const std::vector<StringMatch>& patterns) {
    ErrorConfiguration configuration;
    for (const auto& match : patterns) {
        *configuration.add_ignoreexceptionmsgpatterns() = match;
    }
    return configuration;
}

// An empty optional leaves the field absent, so that the tests can tell a switch that was not sent
// from one sent as false.
ErrorConfiguration withLoggedErrors(std::optional<bool> capture, std::optional<bool> markTransaction) {
    ErrorConfiguration configuration;
    if (capture) {
        configuration.set_captureloggererrorandfatalmessages(*capture);
    }
    if (markTransaction) {
        configuration.set_marktransactionaserroronerrormessagelog(*markTransaction);
    }
    return configuration;
}

// Returns copies, so the result stays valid when the logger is cleared afterwards.
std::vector<std::string> linesAt(const CapturingLogger& logger, LogLevel level) {
    std::vector<std::string> messages;
    for (const auto& line : logger.lines()) {
        if (line.level == level) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

// Without a value the registry is not updated at all. That lets a table row test the state before
// the first update, which is a different case from an empty configuration.
void configure(ErrorRegistry& registry, const std::optional<ErrorConfiguration>& configuration) {
    if (configuration) {
        registry.updateConfiguration(*configuration);
    }
}

TEST(ErrorRegistryTest, ErrorBoundsSpanAllRules) {
    struct Case {
        const char* what;
        std::vector<CodeRule> rules;
        std::int32_t lower;
        std::int32_t upper;
    };
    // The bounds are the smallest lower and the largest upper bound of the rules. The ranges 450
    // to 460, 400 to 404 and 500 to 599 give 400 and 599, although codes such as 420 lie in no
    // rule. Without rules both are 0.
    const std::vector<Case> cases = {
        {"no rules", {}, 0, 0},
        {"one rule", {{"a", 400, 404, false}}, 400, 404},
        {"later rules widen both ends",
         {{"a", 450, 460, false}, {"b", 400, 404, false}, {"c", 500, 599, false}},
         400,
         599},
        {"a rule from 0", {{"a", 500, 599, false}, {"b", 0, 599, false}}, 0, 599},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        const ErrorRegistry::ErrorConfig config(withCodeRules(c.rules), logger);
        EXPECT_EQ(c.lower, config.lowerErrorBound()) << c.what;
        EXPECT_EQ(c.upper, config.upperErrorBound()) << c.what;
    }
}

TEST(ErrorRegistryTest, UpdateErrorNameByHttpReturnCodeRules) {
    // Put into newName before each call, so a call that does not apply is seen to leave the name
    // alone and not to clear it.
    const std::string unchanged = "unchanged";
    struct Case {
        const char* what;
        std::optional<ErrorConfiguration> configuration;
        std::int32_t code;
        // The expected return value. It is true when a rule took the error, also for a disabled
        // rule, whose new name is empty.
        bool applied;
        std::string newName;
    };
    // The gap from 405 to 499 provides codes that lie inside the overall bounds of 400 to 599 but
    // in no rule.
    const std::vector<CodeRule> clientAndServer = {{"Client", 400, 404, false}, {"Server", 500, 599, false}};
    // The first rule in list order that covers the code decides, even if it is disabled or a later
    // one is narrower. An overall bound of 0 turns the matching off: with a rule from 0 to 599
    // added, 404 is not renamed although the first rule covers it. Code 0 itself is not matched
    // either, not even by a rule from -5 to 5.
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, 404, false, unchanged},
        {"no rules", withCodeRules({}), 404, false, unchanged},
        {"code 0", withCodeRules({{"Any", -5, 5, false}}), 0, false, unchanged},
        {"inside a rule", withCodeRules(clientAndServer), 402, true, "Client : 402"},
        {"at a rule's lower bound", withCodeRules(clientAndServer), 400, true, "Client : 400"},
        {"at a rule's upper bound", withCodeRules(clientAndServer), 599, true, "Server : 599"},
        {"between rules, inside the bounds", withCodeRules(clientAndServer), 450, false, unchanged},
        {"below the bounds", withCodeRules(clientAndServer), 399, false, unchanged},
        {"above the bounds", withCodeRules(clientAndServer), 600, false, unchanged},
        {"negative code", withCodeRules(clientAndServer), -404, false, unchanged},
        {"a rule from 0 disables every rule", withCodeRules({{"Client", 400, 404, false}, {"All", 0, 599, false}}), 404,
         false, unchanged},
        {"rules ending at 0 apply to nothing", withCodeRules({{"Neg", -10, 0, false}}), -5, false, unchanged},
        {"earlier rule wins", withCodeRules({{"Wide", 400, 599, false}, {"Narrow", 404, 404, false}}), 404, true,
         "Wide : 404"},
        {"earlier disabled rule wins", withCodeRules({{"Wide", 400, 599, true}, {"Narrow", 404, 404, false}}), 404,
         true, ""},
        {"disabled rule only where it applies",
         withCodeRules({{"Client", 400, 404, true}, {"Server", 500, 599, false}}), 500, true, "Server : 500"},
        {"unnamed rule", withCodeRules({{"", 500, 599, false}}), 500, true, " : 500"},
    };
    for (const auto& c : cases) {
        // A configuration stays in force until it is replaced, so a shared registry would carry
        // one row's rules into a row that installs none.
        CapturingLogger logger;
        ErrorRegistry registry(logger);
        configure(registry, c.configuration);
        std::string newName = unchanged;
        EXPECT_EQ(c.applied, registry.updateErrorName(c.code, "NotFound", newName, true)) << c.what;
        EXPECT_EQ(c.newName, newName) << c.what;
    }
}

TEST(ErrorRegistryTest, IgnoredExceptionByMessagePatterns) {
    struct Case {
        const char* what;
        std::optional<ErrorConfiguration> configuration;
        std::string message;
        bool ignored;
    };
    ErrorConfiguration classNamesOnly;
    // Lists the very text that its row uses as the message, so the row would fail if the list of
    // class names were consulted.
    classNamesOnly.add_ignoreexceptions("java.io.IOException");
    // One matching pattern is enough, and an inverted pattern matches when its own test fails:
    // inverted CONTAINS "fatal" ignores "minor glitch". An ill-formed expression counts as a
    // failed test, so it ignores nothing as it stands but ignores "(" when inverted. The empty
    // message is an exception: inverted NOT_EMPTY would match it, yet it is not ignored.
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, "timeout", false},
        {"no patterns", withIgnorePatterns({}), "timeout", false},
        {"class names are not consulted", classNamesOnly, "java.io.IOException", false},
        {"contains", withIgnorePatterns({pattern("CONTAINS", "timeout")}), "read timeout on socket", true},
        {"case-sensitive", withIgnorePatterns({pattern("CONTAINS", "timeout")}), "read TIMEOUT on socket", false},
        {"second pattern", withIgnorePatterns({pattern("EQUALS", "x"), pattern("STARTSWITH", "read")}), "read failed",
         true},
        {"no pattern matches", withIgnorePatterns({pattern("EQUALS", "x"), pattern("ENDSWITH", "y")}), "read failed",
         false},
        {"regular expression search", withIgnorePatterns({pattern("REGEX", "code [0-9]+")}), "failed with code 42",
         true},
        {"empty message never ignored", withIgnorePatterns({pattern("NOT_EMPTY", "", true)}), "", false},
        {"inverted pattern", withIgnorePatterns({pattern("CONTAINS", "fatal", true)}), "minor glitch", true},
        {"unknown match type", withIgnorePatterns({pattern("SOUNDSLIKE", "timeout")}), "timeout", false},
        {"ill-formed expression", withIgnorePatterns({pattern("REGEX", "(")}), "(", false},
        {"inverted ill-formed expression", withIgnorePatterns({pattern("REGEX", "(", true)}), "(", true},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        ErrorRegistry registry(logger);
        configure(registry, c.configuration);
        EXPECT_EQ(c.ignored, registry.isIgnoredException(c.message)) << c.what;
    }
}

TEST(ErrorRegistryTest, LoggingIgnoreType) {
    struct Case {
        const char* what;
        std::optional<ErrorConfiguration> configuration;
        int type;
    };
    // Having no configuration differs from having one without the capture flag: the first records
    // logged errors, the second ignores them. Marking the transaction has an effect only while
    // capturing is on, so off with marking is still ignored.
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, ErrorRegistry::kLoggedErrorsRecorded},
        {"capture flag absent", withLoggedErrors(std::nullopt, true), ErrorRegistry::kLoggedErrorsIgnored},
        {"capture off", withLoggedErrors(false, true), ErrorRegistry::kLoggedErrorsIgnored},
        {"capture without marking", withLoggedErrors(true, std::nullopt), ErrorRegistry::kLoggedErrorsRecorded},
        {"capture and mark", withLoggedErrors(true, true), ErrorRegistry::kLoggedErrorsMarkTransaction},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        ErrorRegistry registry(logger);
        configure(registry, c.configuration);
        EXPECT_EQ(c.type, registry.getLoggingIgnoreType()) << c.what;
    }
    // Pins the numbers themselves. The type is a plain int, and the table compares constants with
    // constants, so it would not notice a renumbering.
    EXPECT_EQ(0, ErrorRegistry::kLoggedErrorsIgnored);
    EXPECT_EQ(1, ErrorRegistry::kLoggedErrorsMarkTransaction);
    EXPECT_EQ(2, ErrorRegistry::kLoggedErrorsRecorded);
}

TEST(ErrorRegistryTest, EachUpdateInstallsAndLogsTheWholeConfiguration) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    const ErrorConfiguration first = withCodeRules({{"Client", 400, 404, false}});
    const std::string expected = "Using error configuration " + first.ShortDebugString();

    registry.updateConfiguration(first);
    // The same configuration again: it is not skipped as unchanged, so its line is logged twice.
    registry.updateConfiguration(first);
    EXPECT_EQ(2u, logger.count(expected));
    for (const auto& line : logger.lines()) {
        EXPECT_EQ("agent", line.channel);
        EXPECT_EQ("unnamed", line.component);
        EXPECT_EQ(LogLevel::DEBUG, line.level);
    }

    // This one has no return code rules. If updates were merged, 404 would still become "Client :
    // 404" below; the result false shows that the first configuration is gone.
    ErrorConfiguration second = withIgnorePatterns({pattern("CONTAINS", "timeout")});
    second.set_captureloggererrorandfatalmessages(true);
    registry.updateConfiguration(second);
    std::string newName = "kept";
    EXPECT_FALSE(registry.updateErrorName(404, "NotFound", newName, true));
    EXPECT_EQ("kept", newName);
    EXPECT_TRUE(registry.isIgnoredException("timeout"));
    EXPECT_EQ(ErrorRegistry::kLoggedErrorsRecorded, registry.getLoggingIgnoreType());
}

TEST(ErrorRegistryTest, KeepsItsOwnCopyOfTheConfiguration) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    ErrorConfiguration configuration = withIgnorePatterns({pattern("EQUALS", "boom")});
    registry.updateConfiguration(configuration);
    // A registry that still read the caller's message would now look for "other" and miss "boom".
    configuration.mutable_ignoreexceptionmsgpatterns(0)->set_matchpattern("other");
    EXPECT_TRUE(registry.isIgnoredException("boom"));
}

TEST(ErrorRegistryTest, IgnoredMessageIsLoggedWithTheFirstMatchingRule) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    // Both patterns match "Disk full", so the single line expected below shows that the testing
    // stops at the first match.
    const StringMatch first = pattern("STARTSWITH", "Disk");
    const StringMatch second = pattern("CONTAINS", "full");
    registry.updateConfiguration(withIgnorePatterns({first, second}));
    // Removes the line written by the update, so that messages() holds only what the query logs.
    logger.clear();

    EXPECT_TRUE(registry.isIgnoredException("Disk full"));
    EXPECT_EQ((std::vector<std::string>{"Rule " + first.ShortDebugString() + " matches error message \"Disk full\""}),
              logger.messages());
}

// Patterns are compiled when the configuration is applied: an ill-formed one is reported then,
// once, and errors tested afterwards report nothing.
TEST(ErrorRegistryTest, IllFormedExpressionIsReportedThroughTheRegistryLoggerWhenApplied) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    // The parenthesis is never closed, so the expression cannot be compiled.
    registry.updateConfiguration(withIgnorePatterns({pattern("REGEX", "([a-z]")}));
    ASSERT_EQ(1u, linesAt(logger, LogLevel::ERROR).size());
    EXPECT_EQ("Ill-formed Regular Expression provided: \"([a-z]\"", linesAt(logger, LogLevel::ERROR)[0]);
    logger.clear();

    EXPECT_FALSE(registry.isIgnoredException("abc"));
    EXPECT_FALSE(registry.isIgnoredException("abd"));
    EXPECT_TRUE(logger.lines().empty());
}

// The library bounds each search's work and gives up past it; a pattern it gave up on would cost
// as much for every error, so it is dropped with one line, for the configuration's life: it
// ignores nothing from then on, not even messages it would match cheaply, inverted or not, and
// the other patterns are still tested.
TEST(ErrorRegistryTest, APatternWhoseSearchIsGivenUpIsDroppedWithOneLine) {
    struct Case {
        const char* what;
        StringMatch catastrophic;
        std::string text;
        // A text that the pattern, with its inversion, would match at little cost. It shows that
        // the pattern is gone as a whole and not just for the expensive text.
        std::string matchedCheaply;
    };
    // A run of 64 letters can be cut into ones and twos in a huge number of ways, and each of them
    // fails at the final c, so a backtracking search does not end in reasonable time. The second
    // row has the same trouble, with 100 letters and no b. The inverted row differs from an
    // ill-formed inverted pattern, which ignores messages: a dropped one ignores none.
    const std::vector<Case> cases = {
        {"nested alternatives", pattern("REGEX", "^(a|aa)+$"), std::string(64, 'a') + "c", "aa"},
        {"nested repeats", pattern("REGEX", "(a+)+b"), std::string(100, 'a'), "ab"},
        {"inverted", pattern("REGEX", "^(a|aa)+$", true), std::string(64, 'a') + "c", "xyz"},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        ErrorRegistry registry(logger);
        registry.updateConfiguration(withIgnorePatterns({c.catastrophic, pattern("CONTAINS", "zz")}));
        logger.clear();

        // Three queries with the same text, but a single error line is expected below: after the
        // first, the search is not tried again.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(registry.isIgnoredException(c.text)) << c.what;
        }
        EXPECT_FALSE(registry.isIgnoredException(c.matchedCheaply + "-c")) << c.what << ": dropped";
        EXPECT_FALSE(registry.isIgnoredException(c.matchedCheaply)) << c.what << ": dropped";
        EXPECT_TRUE(registry.isIgnoredException(c.text + "zz")) << c.what << ": the next pattern is still tested";
        ASSERT_EQ(1u, linesAt(logger, LogLevel::ERROR).size()) << c.what;
        // Searching backwards from position 0 can only match at the very start, so this tests a
        // prefix. The reason that follows the colon is left open.
        EXPECT_EQ(0u, linesAt(logger, LogLevel::ERROR)[0].rfind(
                          "Regular expression search given up for \"" + c.catastrophic.matchpattern() + "\": ", 0))
            << c.what;
        EXPECT_NE(std::string::npos,
                  linesAt(logger, LogLevel::ERROR)[0].find("the pattern is dropped and matches nothing from now on"))
            << c.what;
    }
}

// What one configuration makes every error test is bounded: patterns beyond the limit are not
// kept, with one warning that gives the count.
TEST(ErrorRegistryTest, PatternsBeyondTheLimitAreNotKeptAndWarnedOnceWithTheCount) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    // Equal patterns fill the limit exactly, and the one added after them is different, so the
    // answer for "dropped" tells whether the extra pattern was kept.
    std::vector<StringMatch> patterns(ErrorRegistry::kMaxIgnorePatterns, pattern("EQUALS", "kept"));
    patterns.push_back(pattern("EQUALS", "dropped"));
    registry.updateConfiguration(withIgnorePatterns(patterns));

    EXPECT_TRUE(registry.isIgnoredException("kept"));
    EXPECT_FALSE(registry.isIgnoredException("dropped"));
    // The numbers are written out, so a change of kMaxIgnorePatterns needs a change here as well.
    EXPECT_EQ(std::vector<std::string>{"Error configuration lists 1001 ignore patterns, more than the limit of 1000: "
                                       "only the first 1000 are kept"},
              linesAt(logger, LogLevel::WARN));
}

// A configuration is made ready without the agent lock and keeps only what the queries read: the
// patterns up to the limit, the return code rules and the switches for logged errors. Installing
// it hands back the one it replaces, to be let go of after the lock.
TEST(ErrorRegistryTest, APreparedConfigurationKeepsWhatTheQueriesReadAndIsUsedOnceInstalled) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    // Five more than are kept. Only the first pattern differs, so "first" being ignored later
    // shows that the cut is made at the end of the list.
    std::vector<StringMatch> patterns(ErrorRegistry::kMaxIgnorePatterns + 5, pattern("CONTAINS", "beyond"));
    patterns.front() = pattern("EQUALS", "first");
    ErrorConfiguration configuration = withIgnorePatterns(patterns);
    *configuration.add_httperrorreturncodes() = withCodeRules({{"Client", 400, 404, false}}).httperrorreturncodes(0);
    configuration.set_captureloggererrorandfatalmessages(true);
    // The queries do not read the class names or the logger names, so both lists are missing from
    // the prepared copy, as the sizes of 0 below confirm.
    configuration.add_ignoreexceptions("java.io.IOException");
    configuration.add_ignoreloggernames("noisy");

    const std::shared_ptr<const ErrorRegistry::ErrorConfig> prepared = registry.prepare(configuration);
    EXPECT_FALSE(registry.isIgnoredException("first")) << "nothing changes before the install";

    const ErrorConfiguration& kept = prepared->configuration();
    EXPECT_EQ(static_cast<int>(ErrorRegistry::kMaxIgnorePatterns), kept.ignoreexceptionmsgpatterns_size());
    EXPECT_EQ(ErrorRegistry::kMaxIgnorePatterns, prepared->ignorePatterns().size());
    EXPECT_EQ(0, kept.ignoreexceptions_size());
    EXPECT_EQ(0, kept.ignoreloggernames_size());
    EXPECT_EQ(1, kept.httperrorreturncodes_size());
    EXPECT_TRUE(kept.has_captureloggererrorandfatalmessages());
    // The switch that was not set stays absent in the copy and is not filled in as false.
    EXPECT_FALSE(kept.has_marktransactionaserroronerrormessagelog());

    // Nothing was installed before, so there is nothing to hand back. The next install returns
    // this very object, and comparing the pointers shows that it is passed on and not copied.
    EXPECT_EQ(nullptr, registry.install(prepared));
    EXPECT_TRUE(registry.isIgnoredException("first"));
    std::string newName;
    EXPECT_TRUE(registry.updateErrorName(404, "NotFound", newName, false));
    EXPECT_EQ("Client : 404", newName);
    EXPECT_EQ(ErrorRegistry::kLoggedErrorsRecorded, registry.getLoggingIgnoreType());

    // An empty configuration is installed like any other and ends the rules of the one before it.
    EXPECT_EQ(prepared, registry.install(registry.prepare(ErrorConfiguration())));
    EXPECT_FALSE(registry.isIgnoredException("first"));
}

TEST(ErrorRegistryTest, RenameLogLines) {
    struct Case {
        const char* what;
        CodeRule rule;
        bool logRename;
        // What follows the line about the matching rule, which is logged in each of these cases.
        // The flag governs the rename line only; a dropped error is logged even with the flag
        // false.
        std::vector<std::string> afterRuleLine;
    };
    const std::vector<Case> cases = {
        {"rename logged",
         {"Server", 500, 599, false},
         true,
         {"Updated error name \"Boom\" with code 503 to \"Server : 503\""}},
        {"rename not logged", {"Server", 500, 599, false}, false, {}},
        {"drop logged whatever the flag",
         {"Server", 500, 599, true},
         false,
         {"Ignoring error. Name=\"Boom\", code =503"}},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        ErrorRegistry registry(logger);
        const ErrorConfiguration configuration = withCodeRules({c.rule});
        registry.updateConfiguration(configuration);
        // Takes out the line from the update, because the whole log is compared below.
        logger.clear();

        std::string newName = "Boom";
        EXPECT_TRUE(registry.updateErrorName(503, "Boom", newName, c.logRename)) << c.what;
        std::vector<std::string> expected = {"Rule " + configuration.httperrorreturncodes(0).ShortDebugString() +
                                             " matches error code 503"};
        // The lines are compared as a list, so a missing, additional or swapped line fails the
        // test.
        expected.insert(expected.end(), c.afterRuleLine.begin(), c.afterRuleLine.end());
        EXPECT_EQ(expected, logger.messages()) << c.what;
    }
}

TEST(ErrorRegistryTest, NothingIsFormattedWhenDebugIsFilteredOut) {
    // The update and both queries log below INFO, so the log has to stay empty while the answers
    // are the same as those of a registry that logs.
    CapturingLogger logger(LogLevel::INFO);
    ErrorRegistry registry(logger);
    ErrorConfiguration configuration = withCodeRules({{"Server", 500, 599, false}});
    *configuration.add_ignoreexceptionmsgpatterns() = pattern("CONTAINS", "x");
    registry.updateConfiguration(configuration);
    std::string newName;
    EXPECT_TRUE(registry.updateErrorName(500, "e", newName, true));
    EXPECT_TRUE(registry.isIgnoredException("x"));
    EXPECT_TRUE(logger.lines().empty());
}

TEST(ErrorRegistryTest, FailingLoggerDoesNotChangeTheAnswers) {
    CapturingLogger logger;
    ErrorRegistry registry(logger);
    // Set before the update, so the registry has to get through its logging there as well as in
    // the two queries.
    logger.throwOnLog("disk gone");
    ErrorConfiguration configuration = withCodeRules({{"Server", 500, 599, false}});
    *configuration.add_ignoreexceptionmsgpatterns() = pattern("CONTAINS", "x");
    registry.updateConfiguration(configuration);

    std::string newName;
    EXPECT_TRUE(registry.updateErrorName(500, "e", newName, true));
    EXPECT_EQ("Server : 500", newName);
    EXPECT_TRUE(registry.isIgnoredException("x"));
    // Guards against an empty success: if no exception had been recorded, the answers above would
    // say nothing about a failing logger.
    EXPECT_FALSE(logger.exceptions().empty());
}

// Error-reporting threads query while the configuration thread keeps replacing the rules;
// each answer must come from one whole configuration and no reader may touch a destroyed copy.
TEST(ErrorRegistryTest, ReadersSeeWholeConfigurationsWhileTheyAreReplaced) {
    // The INFO level keeps the debug lines of 5000 updates and of the readers' queries out of the
    // captured log.
    CapturingLogger logger(LogLevel::INFO);
    ErrorRegistry registry(logger);
    // Both configurations cover 404 and differ only in the name. Whichever is in force, the query
    // has to return true with one of the two names, and any other result means a reader saw
    // something in between.
    const ErrorConfiguration client = withCodeRules({{"Client", 400, 499, false}});
    const ErrorConfiguration server = withCodeRules({{"Server", 400, 499, false}});
    // Has to be installed before the readers start, because a registry without a configuration
    // returns false and that would be counted as a wrong answer.
    registry.updateConfiguration(client);

    std::atomic<bool> stop{false};
    // Atomic because three readers may add to it at the same time; the total is read after they
    // have been joined.
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The capture by reference relies on the joins below, which end the threads before these
        // locals go out of scope.
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string newName;
                if (!registry.updateErrorName(404, "e", newName, true) ||
                    (newName != "Client : 404" && newName != "Server : 404")) {
                    ++wrongAnswers;
                }
            }
        });
    }
    // Starts with the server rules because the client rules are already installed, so each of the
    // updates is a real change.
    for (int i = 0; i < 5000; ++i) {
        registry.updateConfiguration(i % 2 == 0 ? server : client);
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(0, wrongAnswers.load());
}

}  // namespace
}  // namespace agent
}  // namespace vln
