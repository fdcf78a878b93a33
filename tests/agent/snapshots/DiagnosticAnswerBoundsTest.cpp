// The controller's answers to diagnostic registrations are outside input: names the agent never
// sent make entries only up to what the agent could hold of their type itself.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::TRACKED_OBJECT;

// 500 registered and 500 blacklisted entries of one type.
constexpr std::int64_t kMostHeld = 1000;

DiagnosticRegistry::RegisteredGroups answerNaming(DiagnosticType type, const std::string& prefix, std::int64_t count) {
    DiagnosticRegistry::RegisteredGroups groups;
    auto* group = groups.Add();
    group->set_type(type);
    for (std::int64_t i = 0; i < count; ++i) {
        auto* record = group->add_applicationdiagnosticdatas();
        record->set_name(prefix + std::to_string(i));
        record->set_id(100 + i);
    }
    return groups;
}

TEST(DiagnosticAnswerBoundsTest, UnknownNamesOfAnAnswerMakeEntriesOnlyUpToWhatTheTypeCanHold) {
    for (const DiagnosticType type : {TRACKED_OBJECT, ERROR}) {
        test::TestAppAgentState state(LogLevel::INFO);
        DiagnosticRegistry& registry = *state.diagnosticRegistry;
        // One diagnostic the agent holds itself, answered after the flood.
        registry.getOrCreateDiagnostic("held", "held", type);

        registry.onDiagnosticsRegistered(answerNaming(type, "name-", kMostHeld + 200));
        EXPECT_NE(registry.getDiagnosticData("name-" + std::to_string(kMostHeld - 2), type), nullptr);
        EXPECT_EQ(registry.getDiagnosticData("name-" + std::to_string(kMostHeld - 1), type), nullptr);
        EXPECT_EQ(state.capturedLog().count("Ignoring the controller's record of name-"), 201u);

        DiagnosticRegistry::RegisteredGroups held;
        auto* group = held.Add();
        group->set_type(type);
        auto* record = group->add_applicationdiagnosticdatas();
        record->set_name("held");
        record->set_id(7);
        registry.onDiagnosticsRegistered(held);
        EXPECT_EQ(registry.getDiagnosticData("held", type)->registeredId(), 7) << "a held diagnostic is still settled";
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
