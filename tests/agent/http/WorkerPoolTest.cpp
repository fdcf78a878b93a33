// The HTTP library's worker pool is the agent's own: one worker, plus one per client.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>

#include <chrono>
#include <cstdlib>
#include <future>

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

// The SDK registers its exit handler, which stops the agents and waits for or aborts their
// exchanges, once the first client exists; the pool must still run work when it does. TLS may
// be used for the first time only afterwards, which is when the TLS library would register
// its own exit-time cleanup, and that cleanup stops the pool.
TEST(WorkerPoolDeathTest, StillRunsForExitHandlersRegisteredAfterTheFirstClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::size_t workers = 0;
            ControllerStandIn& standIn = *new ControllerStandIn;
            new agent::http::Client(*new CompletingDelegate, controllerAt(standIn), analyticsAt(standIn),
                                    *new CapturingLogger);
            workers = agent::http::threadpool_size();
            std::atexit([] {
                std::promise<void> ran;
                boost::asio::post(crossplat::threadpool::shared_instance().service(), [&ran] { ran.set_value(); });
                const bool running = ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                std::_Exit(running && agent::http::threadpool_size() == workers ? 0 : 1);
            });
            boost::asio::ssl::context firstTlsUse(boost::asio::ssl::context::tls_client);
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// An exchange still waiting for its answer when the process exits stays unfinished: stopping
// the pool neither runs what is queued for it nor starts a new pool to run it on.
TEST(WorkerPoolDeathTest, StopsAtExitWithoutFinishingWhatIsStillQueued) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::size_t workers = 0;
            static CompletingDelegate* delegate = nullptr;
            // Registered before the client, so it runs after the pool has been stopped.
            std::atexit([] { std::_Exit(agent::http::threadpool_size() == workers && delegate->deliveries() == 0 ? 0 : 1); });
            ControllerStandIn& standIn = *new ControllerStandIn;
            standIn.respond(kMetricDataPath, StandInResponse::ok("late").after(std::chrono::seconds(60)));
            delegate = new CompletingDelegate;
            auto& client =
                *new agent::http::Client(*delegate, controllerAt(standIn), analyticsAt(standIn), *new CapturingLogger);
            workers = agent::http::threadpool_size();
            client.sendRequest(metricDataRequest()).release();
            standIn.waitForRequests(1);
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace vln
