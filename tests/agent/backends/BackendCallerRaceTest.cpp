#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

// A backend the controller removed goes with the last exit call that held it, and a deleted
// transaction with its last request, each on an application thread of its own: the two must
// not reach each other half gone, whichever starts first.
TEST(BackendCallerRaceTest, ABackendAndATransactionThatCallsItEndOnTwoThreadsAtOnce) {
    const auto state = std::make_shared<test::TestAppAgentState>(LogLevel::WARN);
    IdentifyingProperties properties;
    properties.addProperty("HOST", "db");
    auto header = std::make_unique<CorrelationHeader>("", test::TestAppAgentState::kTierId, state->capturedLog());
    const auto request = std::make_shared<BusinessTransactionContext>(std::move(header), state, "Unknown");
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        auto record = std::make_unique<Backend::Record>();
        record->mutable_resolutioninfo()->set_exitpointtype("HTTP");
        record->mutable_resolutioninfo()->set_exitpointsubtype("HTTP");
        // Not in the registry's table: the test holds its only reference.
        auto backend = std::make_shared<Backend>(100000 + round, *state->backendRegistry, std::move(record), false);
        auto transaction =
            std::make_shared<BusinessTransaction>(*state, test::registeredRecord("checkout", "WEB", 17), false);
        transaction->addBackendCall(*backend, metrics::ExitCallCustomMetricCategory::NONE, *request, -1);

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        auto dropWhenGo = [&ready, &go](auto& last) {
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            last.reset();
        };
        std::thread backendThread([&] { dropWhenGo(backend); });
        std::thread transactionThread([&] { dropWhenGo(transaction); });
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        go = true;
        backendThread.join();
        transactionThread.join();
    }
    EXPECT_EQ(0u, state->capturedLog().count("ERROR"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
