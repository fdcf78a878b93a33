/*
 * Follows a task name from its first use by an exit call, through registration, to the add id that
 * later calls carry. The tests ask the factory for an id, play the controller's reply into the
 * diagnostic registry and ask again.
 */
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/context/ExitCallFactory.h"
#include "tests/agent/transactions/context/ExitCallTier.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Agent::Objects::THREAD_TASK;

// A task's add id comes from its registration with the controller.
class ExitCallAddIdTest : public ::testing::Test {
protected:
    ExitCallAddIdTest() : context_(tier_.request("", tier_.registeredTransaction(7))), factory_(tier_.log()) {}

    // The controller's answer for the tasks the registry sent it.
    void answer(const std::string& task, std::int64_t id) {
        DiagnosticRegistry& registry = *tier_.state().diagnosticRegistry;
        DiagnosticRegistry::AddsToRegister adds;
        // Asks the registry for what it has queued, as happens before a real reply. The collected
        // adds are not looked at; the reply below names the task by type and name.
        registry.registerDiagnostics(adds);
        DiagnosticRegistry::RegisteredGroups groups;
        auto* group = groups.Add();
        group->set_type(THREAD_TASK);
        auto* record = group->add_applicationdiagnosticdatas();
        record->set_name(task);
        record->set_id(id);
        registry.onDiagnosticsRegistered(groups);
    }

    // Declared before the context and the factory because both are initialised from it.
    test::ExitCallTier tier_{20};
    std::shared_ptr<BusinessTransactionContext> context_;
    ExitCallFactory factory_;
};

TEST_F(ExitCallAddIdTest, FirstCallQueuesTheTaskAndLaterCallsCarryItsId) {
    // Without an id yet the answer is -1, and asking is what queues the task.
    EXPECT_EQ(-1, factory_.initialiseAddId("task", tier_.state()));
    EXPECT_EQ(1U, tier_.state().diagnosticRegistry->numDiagnosticsToRegister(THREAD_TASK));

    answer("task", 12);
    const auto exitCall = factory_.createExitCall(ASYNC, *context_, "HTTP", "HTTP", "read", "svc", "task", true);
    ASSERT_NE(nullptr, exitCall);
    EXPECT_EQ(12, exitCall->addId());
    EXPECT_FALSE(exitCall->isTxnDetectionDisabled());
}

TEST_F(ExitCallAddIdTest, RefusedTaskHasNoAddId) {
    factory_.initialiseAddId("task", tier_.state());
    // An id of -1 in the reply means refusal, and it is logged once.
    answer("task", -1);
    EXPECT_EQ(-1, factory_.initialiseAddId("task", tier_.state()));
    EXPECT_EQ(1U, tier_.log().count("ADD key task failed to register"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
