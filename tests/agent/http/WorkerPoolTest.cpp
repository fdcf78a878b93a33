// The HTTP library's worker pool is the agent's own: one worker, plus one per client.
#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>

#include "agent/http/Client.h"
#include "agent/http/WorkerPool.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {
namespace {

TEST(WorkerPool, EachClientAddsOneWorker) {
    CapturingLogger logger;
    CompletingDelegate delegate;
    ControllerStandIn standIn;
    const std::size_t before = agent::http::threadpool_size();

    agent::http::Client first(delegate, controllerAt(standIn), analyticsAt(standIn), logger);
    const std::size_t afterFirst = agent::http::threadpool_size();
    agent::http::Client second(delegate, controllerAt(standIn), analyticsAt(standIn), logger);

    // The pool starts with one worker when the first client creates it.
    EXPECT_EQ(afterFirst, before == 0 ? 2u : before + 1);
    EXPECT_EQ(agent::http::threadpool_size(), afterFirst + 1);
}

// The HTTP library schedules its tasks from inside its own shared object; they must land on
// the agent's pool, not on a pool of the library's making.
TEST(WorkerPool, TheHttpLibrarysTasksRunOnIt) {
    auto& pool = crossplat::threadpool::shared_instance();

    const bool onPool =
        pplx::create_task([&pool] { return pool.service().get_executor().running_in_this_thread(); }).get();

    EXPECT_TRUE(onPool);
}

}  // namespace
}  // namespace test
}  // namespace vln
