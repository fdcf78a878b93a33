/*
 * Checks how the EUM manager decides whether a request takes part, and how the cookie builder
 * turns a transaction context into a list of named fields. Requests are stood in for by a lookup
 * function giving path and method; rules travel to the manager inside a configuration message. The
 * cookie tests add a started context on the same agent state, so the account name, the GUID
 * counter and the log they look at are shared through that state. A context needs its business
 * transaction, its start and its EUM flag set before fields can be built from it.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sstream>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/EumCookieBuilder.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::EUMConfiguration;
using com::orrisant::ee::dto::pb::ServletMatchRule;
using Fields = EumCookieBuilder::Fields;
using test::TestAppAgentState;

// A null argument leaves that condition out of the message altogether, which is how the table
// below gets rules with just a method or just a path. The path condition is a regular expression,
// the method a plain string.
ServletMatchRule rule(const char* method, const char* uriPattern) {
    ServletMatchRule result;
    if (method != nullptr) {
        result.set_httpmethod(method);
    }
    if (uriPattern != nullptr) {
        result.mutable_uri()->set_matchtype("REGEX");
        result.mutable_uri()->set_matchpattern(uriPattern);
    }
    return result;
}

// The host's view of a request with that path and method.
RequestDataFunction request(const std::string& path, const std::string& method) {
    // Path and method are captured by copy, so the function stays valid after the caller's
    // temporary strings are gone. Another category, another key or a null key yields an empty map.
    return [path, method](const char* category, const char* key) {
        std::unordered_map<std::string, std::string> values;
        if (std::string(category) == "REQUEST" && key != nullptr) {
            if (std::string(key) == "PATH") {
                values.emplace("PATH", path);
            } else if (std::string(key) == "METHOD") {
                values.emplace("METHOD", method);
            }
        }
        return values;
    };
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own state: EUM
// configuration and GUID counter do not carry over from test to test.
class EumManagerTest : public ::testing::Test {
protected:
    EumManager& manager() { return *state->eumManager; }

    std::shared_ptr<TestAppAgentState> state = std::make_shared<TestAppAgentState>();
};

// The return value tells whether enabled changed, not whether the configuration was taken over.
// The three updates go from off to on (true), stay on with a new rule (false), and go from on to
// off (true).
TEST_F(EumManagerTest, UpdateReportsOnlyASwitchOfEnabled) {
    EUMConfiguration configuration;
    configuration.set_enabled(true);
    configuration.set_globalaccountname("acme_1");
    EXPECT_TRUE(manager().updateConfig(configuration));
    EXPECT_TRUE(manager().isEnabled());
    EXPECT_EQ("acme_1", manager().globalAccountName());

    *configuration.add_btexcluderules() = rule("GET", "^/health");
    EXPECT_FALSE(manager().updateConfig(configuration));
    // The update just before returned false, yet its new exclude rule already applies here.
    EXPECT_FALSE(manager().matchRules(request("/health", "GET")));

    configuration.set_enabled(false);
    EXPECT_TRUE(manager().updateConfig(configuration));
    // The exclude rule does not cover /cart, so the refusal comes from the manager being disabled.
    EXPECT_FALSE(manager().enabledForTransaction(request("/cart", "GET")));
}

TEST_F(EumManagerTest, ClientRequestGuidsCountOnAfterTheStatePrefix) {
    const std::string first = manager().nextClientRequestGuid();
    const std::string second = manager().nextClientRequestGuid();
    // 37 characters are the 36 of the state's prefix and one digit of the counter, which starts at
    // 1 for a new state.
    ASSERT_EQ(37u, first.size());
    EXPECT_EQ(first.substr(0, 36), second.substr(0, 36));
    EXPECT_EQ('1', first.back());
    EXPECT_EQ('2', second.back());
    // Another registration has a prefix of its own.
    const TestAppAgentState other;
    EXPECT_NE(first.substr(0, 36), other.eumManager->nextClientRequestGuid().substr(0, 36));
}

// A request takes part when no complete exclude rule matches it and, if there are include rules,
// at least one of them does. Exclusion wins over inclusion: /order/0 matches both lists in the
// last case and is refused.
TEST_F(EumManagerTest, RulesMatchByPathAndExactMethod) {
    struct Case {
        std::vector<ServletMatchRule> exclude;
        std::vector<ServletMatchRule> include;
        std::string path;
        std::string method;
        bool applies;
    };
    // The pair of /health cases with GET and get shows that the method is compared with its case,
    // so the lower-case request slips past the exclude rule.
    const std::vector<Case> cases = {
        {{}, {}, "/cart", "GET", true},
        {{rule("GET", "^/health")}, {}, "/health", "GET", false},
        {{rule("GET", "^/health")}, {}, "/health", "get", true},
        {{rule("GET", "^/health")}, {}, "/cart", "GET", true},
        // A rule needs both a method and a path condition; the request needs both values.
        {{rule(nullptr, ".*")}, {}, "/health", "GET", true},
        {{rule("GET", nullptr)}, {}, "/health", "GET", true},
        {{rule("GET", ".*")}, {}, "", "GET", true},
        {{rule("GET", ".*")}, {}, "/health", "", true},
        // Include rules name the requests that take part.
        {{}, {rule("POST", "^/order")}, "/order/1", "POST", true},
        {{}, {rule("GET", "^/x"), rule("POST", "^/order")}, "/order/1", "POST", true},
        {{}, {rule("POST", "^/order")}, "/cart", "GET", false},
        {{rule("POST", "^/order/0")}, {rule("POST", "^/order")}, "/order/0", "POST", false},
    };
    for (const Case& c : cases) {
        EUMConfiguration configuration;
        configuration.set_enabled(true);
        for (const ServletMatchRule& excluded : c.exclude) {
            *configuration.add_btexcluderules() = excluded;
        }
        for (const ServletMatchRule& included : c.include) {
            *configuration.add_btincluderules() = included;
        }
        // One manager serves the whole table, so an update has to replace the rules of the case
        // before it. Otherwise the GET rule for ^/health would still refuse the later /health
        // requests that are expected to take part.
        manager().updateConfig(configuration);
        EXPECT_EQ(c.applies, manager().enabledForTransaction(request(c.path, c.method)))
            << configuration.ShortDebugString() << " " << c.method << " " << c.path;
    }
}

// ---- Cookie fields ------------------------------------------------------------------------

class EumCookieBuilderTest : public EumManagerTest {
protected:
    // Gives a context ready for the cookie builder. A btId above 0 makes a registered transaction
    // with that id; 0 makes one from a record without a registered id, for which the builder
    // yields no fields.
    std::shared_ptr<BusinessTransactionContext> started(std::int64_t btId = 7, const std::string& header = "") {
        auto context = test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(
            std::make_unique<CorrelationHeader>(header, TestAppAgentState::kTierId, state->logger), state, "Unknown"));
        auto transaction =
            btId > 0
                ? std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", btId), false)
                : std::make_shared<BusinessTransaction>(*state, test::transactionRecord("Checkout", "WEB"), true);
        context->setBt(transaction, {});
        context->start();
        context->setEumEnabled(true);
        return context;
    }

    // Building also has an effect on the context: the GUID put into the fields is stored there as
    // its EUM request GUID. Calling this twice on one context therefore gives two different GUIDs.
    Fields build(BusinessTransactionContext& context, bool shortNames) {
        Fields fields;
        EumCookieBuilder(*state).build(context, shortNames, fields);
        return fields;
    }

    // Keeps the order of the fields, so comparing the result checks order and presence together.
    static std::vector<std::string> names(const Fields& fields) {
        std::vector<std::string> result;
        for (const auto& field : fields) {
            result.push_back(field.first);
        }
        return result;
    }

    // Enabled is set along with the name because the message replaces the manager's configuration
    // as a whole.
    void setAccountName(const std::string& name) {
        EUMConfiguration configuration;
        configuration.set_enabled(true);
        configuration.set_globalaccountname(name);
        manager().updateConfig(configuration);
    }
};

// Sets up each condition that adds an optional field: a snapshot, an error on the entry point and
// an account name. The long and the short names must come in the same order.
TEST_F(EumCookieBuilderTest, EveryFieldInItsOrderWithLongOrShortNames) {
    setAccountName("acme_1");
    const auto context = started();
    context->setNeedSnapshot();
    context->reportError("", "Error", "", "boom", "", "", StackTraceData(), 0, true, true);

    const Fields longFields = build(*context, false);
    EXPECT_EQ((std::vector<std::string>{"btId", "clientRequestGUID", "btERT", "serverSnapshotType",
                                        "hasEntryPointErrors", "globalAccountName"}),
              names(longFields));
    EXPECT_EQ("7", longFields[0].second);
    // No response time has been reported for the transaction yet, so its average is 0.
    EXPECT_EQ("0", longFields[2].second);
    EXPECT_EQ("f", longFields[3].second);
    EXPECT_EQ("e", longFields[4].second);
    EXPECT_EQ("acme_1", longFields[5].second);
    EXPECT_EQ(longFields[1].second, context->eumRequestGuid());

    const Fields shortFields = build(*context, true);
    EXPECT_EQ((std::vector<std::string>{"i", "g", "e", "s", "h", "n"}), names(shortFields));
    // Each build draws the next client request GUID of the state.
    EXPECT_EQ(longFields[1].second.substr(0, 36) + "2", shortFields[1].second);
    // The context follows the latest build: its GUID now ends in 2, no longer in the 1 of the
    // first build.
    EXPECT_EQ(shortFields[1].second, context->eumRequestGuid());
}

// Fields without anything to tell are left out instead of being sent empty: there is no snapshot,
// no error and no account name here.
TEST_F(EumCookieBuilderTest, PlainRequestHasThreeFields) {
    const auto context = started();
    EXPECT_EQ((std::vector<std::string>{"btId", "clientRequestGUID", "btERT"}), names(build(*context, false)));
}

// The context itself reports no error, so the h field can come only from the exit call it was
// given.
TEST_F(EumCookieBuilderTest, ErrorOfAnExitCallCounts) {
    const auto context = started();
    auto exitCall = std::make_unique<ExitCall>(ASYNC_IN_PROCESS, *context, -1);
    exitCall->reportError("", "Error", "", "down", StackTraceData(), 0, false);
    // The error is reported first because the move hands the exit call to the context and leaves
    // the local pointer null.
    context->addExitCall(std::move(exitCall));
    EXPECT_EQ((std::vector<std::string>{"i", "g", "e", "h"}), names(build(*context, true)));
}

// The request's EUM and analytics data are made by the first addition: threads adding at once
// must all land in the one made, and a request without additions reads as empty.
TEST_F(EumCookieBuilderTest, ThreadsAddingRequestDataAtOnceLoseNone) {
    const auto context = started();
    EXPECT_TRUE(context->eumRequestGuid().empty());
    EXPECT_TRUE(context->analyticsUserData().empty());
    EXPECT_TRUE(context->analyticsHttpData().url.data().empty());

    constexpr int kThreads = 4;
    constexpr int kNamesPerThread = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by copy since the loop goes on changing it; the context
        // may be captured by reference because the threads are joined before it goes out of scope.
        threads.emplace_back([&context, t] {
            for (int i = 0; i < kNamesPerThread; ++i) {
                // Thread number and index make the names distinct, t0-0 to t3-19, so a total below
                // 4 * 20 = 80 means an addition was lost.
                context->addAnalyticsUserData("t" + std::to_string(t) + "-" + std::to_string(i), std::int32_t(i));
            }
            // Two of the threads also add other kinds of data, so the kinds compete for the first
            // addition too.
            if (t == 0) {
                context->setEumRequestGuid("client-1");
            } else if (t == 1) {
                AnalyticsCollectorInterface::HttpData data;
                data.url = utf8::string("/cart");
                context->addAnalyticsHttpData(data);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(context->analyticsUserData().size(), static_cast<std::size_t>(kThreads * kNamesPerThread));
    EXPECT_EQ(context->eumRequestGuid(), "client-1");
    EXPECT_EQ(context->analyticsHttpData().url.data(), "/cart");
}

TEST_F(EumCookieBuilderTest, NoFieldsWithoutEumOrTransactionId) {
    const auto withoutId = started(0);
    EXPECT_TRUE(build(*withoutId, false).empty());
    const auto notEnabled = started();
    notEnabled->setEumEnabled(false);
    EXPECT_TRUE(build(*notEnabled, false).empty());
    // The log names the context by its address, so the expected text is made by streaming the same
    // pointer.
    EXPECT_TRUE(state->capturedLog().contains("EUM disabled for " + [&] {
        std::ostringstream text;
        text << static_cast<const void*>(notEnabled.get());
        return text.str();
    }()));
    // When no fields are built, the context is left without a GUID as well.
    EXPECT_TRUE(withoutId->eumRequestGuid().empty());
}

// The average is first rounded to a whole number, halves upwards, and then written with six
// significant digits. So 999999.4 becomes 999999, while 999999.5 becomes 1000000 and is written as
// 1e+06.
TEST(EumAverageResponseTimeTest, RoundsAndKeepsSixSignificantDigits) {
    struct Case {
        double average;
        std::string text;
    };
    for (const Case& c : {Case{0, "0"}, Case{2.5, "3"}, Case{2.4999, "2"}, Case{123.0, "123"}, Case{999999.4, "999999"},
                          Case{999999.5, "1e+06"}, Case{1000000, "1e+06"}, Case{1234567.4, "1.23457e+06"}}) {
        EXPECT_EQ(c.text, eumAverageResponseTime(c.average)) << c.average;
    }
}

TEST_F(EumCookieBuilderTest, AverageIsTheTransactionsCurrentMinute) {
    const auto context = started();
    // Three requests of 1234567 ms and two of 1234568 ms average 1234567.4 ms.
    for (const std::int64_t millis : {1234567, 1234567, 1234567, 1234568, 1234568}) {
        // Samples go to the transaction, not to the context; the builder reads the running average
        // without the minute having been closed.
        context->businessTransaction()->reportAverageAggregatorMetrics(millis);
    }
    // Index 2 is btERT. 1234567.4 rounds to 1234567, which has seven digits and so is written as
    // 1.23457e+06.
    EXPECT_EQ("1.23457e+06", build(*context, false).at(2).second);
}

}  // namespace
}  // namespace agent
}  // namespace vln
