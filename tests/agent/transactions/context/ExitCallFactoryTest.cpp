/*
 * Checks that the factory makes an exit call of the asked type, with its texts, add id and log
 * lines, and makes none for an unknown type. The fixture builds a request in a test tier and
 * passes its context to the factory, whose log the tests then read. An add key is looked up first,
 * and a key that is not registered leaves the call with add id -1 and correlation off. That state
 * shows in the call's flag and in the header text it has after its start.
 */
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/backends/Backend.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/context/ExitCallFactory.h"
#include "tests/agent/transactions/context/ExitCallTier.h"

namespace vln {
namespace agent {
namespace {

using test::ExitCallTier;

class ExitCallFactoryTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, so tier_ must stay declared first:
    // the request's context and the factory's log both come from it.
    ExitCallFactoryTest() : context_(tier_.request("", tier_.registeredTransaction(7))), factory_(tier_.log()) {}

    std::unique_ptr<ExitCall> create(ExitCallType type, const std::string& addKey) {
        return factory_.createExitCall(type, *context_, "HTTP", "HTTP", "read", "svc", addKey, true);
    }

    // Starts the call against a registered backend and gives the text it would carry.
    std::string startedHeader(ExitCall& exitCall) {
        // The backend is attached before the start, because the start writes the header and the
        // text depends on what the call knows by then.
        exitCall.setBackend(tier_.backend("HTTP", "h", Backend::REGISTERED, 42));
        exitCall.start();
        return exitCall.outgoingHeader();
    }

    ExitCallTier tier_{20};
    std::shared_ptr<BusinessTransactionContext> context_;
    ExitCallFactory factory_;
};

struct CreateCase {
    const char* name;
    ExitCallType type;
    std::string addKey;
    std::string created;
    // Whether the called tier may join the transaction. It is checked twice, by the call's flag
    // and by the header, which shrinks to "notxdetect=true" when false.
    bool correlates;
};

class ExitCallFactoryCreate : public ExitCallFactoryTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ExitCallFactoryCreate, CreatesTheCallOfTheTypeWithItsAddId) {
    const auto exitCall = create(GetParam().type, GetParam().addKey);
    ASSERT_NE(nullptr, exitCall);
    EXPECT_EQ(GetParam().type, exitCall->exitCallType());
    // Holds for both kinds of case: an empty key has no id, and "task" has none because it is not
    // registered.
    EXPECT_EQ(-1, exitCall->addId());
    EXPECT_EQ(!GetParam().correlates, exitCall->isTxnDetectionDisabled());
    std::ostringstream printed;
    printed << *exitCall;
    EXPECT_TRUE(tier_.log().contains(GetParam().created + printed.str() + " with addKey=" + GetParam().addKey));
    EXPECT_EQ(!GetParam().addKey.empty(), tier_.log().contains("ADD key " + GetParam().addKey + " not yet registered"));
    const std::string header = startedHeader(*exitCall);
    EXPECT_EQ(GetParam().correlates, header != "notxdetect=true") << header;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ExitCallFactoryCreate,
    ::testing::Values(CreateCase{"Synchronous", SYNC, "", "Created exit call: ", true},
                      CreateCase{"Asynchronous", ASYNC, "", "Created async exit call: ", true},
                      CreateCase{"InProcess", ASYNC_IN_PROCESS, "", "Created async in process exit call: ", true},
                      // A task the controller has not registered has no add id the called tier could use.
                      CreateCase{"AsynchronousTaskNotRegistered", ASYNC, "task", "Created async exit call: ", false},
                      CreateCase{"SynchronousTaskNotRegistered", SYNC, "task", "Created exit call: ", false}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

TEST_F(ExitCallFactoryTest, TheCallTakesTheTextsItWasCreatedWith) {
    const auto exitCall = create(SYNC, "");
    EXPECT_EQ("HTTP", exitCall->type());
    EXPECT_EQ("HTTP", exitCall->subType());
    EXPECT_EQ("svc", exitCall->properties().displayName);
    EXPECT_TRUE(exitCall->properties().applyNamingRules);
    EXPECT_EQ(metrics::ExitCallCustomMetricCategory::READ, exitCall->category());

    const auto handOff = create(ASYNC_IN_PROCESS, "");
    // The same texts were passed as for the synchronous call, but an in-process hand-off drops the
    // type and the category.
    EXPECT_EQ("", handOff->type());
    EXPECT_EQ(metrics::ExitCallCustomMetricCategory::NONE, handOff->category());
}

TEST_F(ExitCallFactoryTest, AnInvalidTypeCreatesNothingAfterTheAddKeyWasLookedUp) {
    EXPECT_EQ(nullptr, create(static_cast<ExitCallType>(3), "task"));
    EXPECT_TRUE(tier_.log().contains("ADD key task not yet registered"));
    EXPECT_TRUE(tier_.log().contains("Invalid exit call type 3 passed"));
}

TEST_F(ExitCallFactoryTest, TheEmptyAddKeyHasNoAddIdAndNoLine) {
    EXPECT_EQ(-1, factory_.initialiseAddId("", tier_.state()));
    EXPECT_FALSE(tier_.log().contains("ADD key"));
    // The empty key before it wrote no line, so a count of one comes from this lookup alone.
    EXPECT_EQ(-1, factory_.initialiseAddId("task", tier_.state()));
    EXPECT_EQ(1U, tier_.log().count("ADD key task not yet registered"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
