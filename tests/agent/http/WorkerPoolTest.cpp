// The HTTP library's worker pool is the agent's own: one worker more than there are live clients.
#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/http/Client.h"
#include "agent/http/WorkerPool.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ThreadCount.h"

namespace vln {
namespace test {
namespace {

// One worker more than there are live clients, but clients that come and go (an SDK ended and
// started again) reuse the workers their predecessors left.
TEST(WorkerPool, GrowsOnlyWhileLiveClientsOutnumberItsWorkers) {
    CapturingLogger logger;
    CompletingDelegate delegate;
    ControllerStandIn standIn;
    auto makeClients = [&](std::size_t count) {
        std::vector<std::unique_ptr<agent::http::Client>> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(
                std::make_unique<agent::http::Client>(delegate, controllerAt(standIn), analyticsAt(standIn), logger));
        }
        return clients;
    };
    const std::size_t before = agent::http::threadpool_size();

    makeClients(1);
    EXPECT_EQ(agent::http::threadpool_size(), std::max<std::size_t>(before, 2));

    const std::size_t live = before + 2;
    makeClients(live);
    const std::size_t workers = agent::http::threadpool_size();
    EXPECT_EQ(workers, live + 1);

    const std::size_t threads = threadsOfThisProcess();
    for (int cycle = 0; cycle < 20; ++cycle) {
        makeClients(1 + cycle % live);
    }
    EXPECT_EQ(agent::http::threadpool_size(), workers);
    EXPECT_EQ(threadsOfThisProcess(), threads);

    // The clients still work with the workers they share.
    standIn.respond(kMetricDataPath, StandInResponse::ok("ok"));
    auto clients = makeClients(live);
    for (const auto& client : clients) {
        EXPECT_EQ(exchangeOnce(*client, metricDataRequest()).type, agent::http::Request::RESPONSE_RECEIVED);
    }
}

// The HTTP library schedules its tasks from inside its own shared object; they must land on
// the agent's pool, not on a pool of the library's making.
TEST(WorkerPool, TheHttpLibrarysTasksRunOnIt) {
    auto& pool = crossplat::threadpool::shared_instance();

    const bool onPool =
        pplx::create_task([&pool] { return pool.service().get_executor().running_in_this_thread(); }).get();

    EXPECT_TRUE(onPool);
}

// A pool made apart from the shared one runs its own workers, all at once, and ends them when
// it goes; the shared pool does not grow for it.
TEST(WorkerPool, AConstructedPoolRunsItsOwnWorkersAndJoinsThemWhenItGoes) {
    crossplat::threadpool::shared_instance();
    const std::size_t shared = agent::http::threadpool_size();
    const std::size_t threads = threadsOfThisProcess();
    constexpr int kWorkers = 3;
    {
        std::unique_ptr<crossplat::threadpool> pool = crossplat::threadpool::construct(kWorkers);
        EXPECT_EQ(threadsOfThisProcess(), threads + kWorkers);
        // Each handler waits until all of them run: only as many workers as that get there.
        std::mutex mutex;
        std::condition_variable allRunning;
        int running = 0;
        std::vector<std::future<bool>> handlers;
        for (int i = 0; i < kWorkers; ++i) {
            auto done = std::make_shared<std::promise<bool>>();
            handlers.push_back(done->get_future());
            boost::asio::post(pool->service(), [&, done] {
                std::unique_lock<std::mutex> lock(mutex);
                ++running;
                allRunning.notify_all();
                done->set_value(
                    allRunning.wait_for(lock, std::chrono::seconds(10), [&] { return running == kWorkers; }));
            });
        }
        for (auto& handler : handlers) {
            EXPECT_TRUE(handler.get());
        }
        EXPECT_FALSE(pool->service().get_executor().running_in_this_thread());
    }
    EXPECT_EQ(threadsOfThisProcess(), threads);
    EXPECT_EQ(agent::http::threadpool_size(), shared);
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
            std::atexit(
                [] { std::_Exit(agent::http::threadpool_size() == workers && delegate->deliveries() == 0 ? 0 : 1); });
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
