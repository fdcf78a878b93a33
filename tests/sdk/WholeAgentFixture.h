#pragma once

// The whole agent on manual time against the controller stand-in, with a logger that tells when
// every controller exchange begun has ended, so that a test can pass minutes of the agent's life
// step by step as with a controller that answers at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentSnapshotData.pb.h"
#include "agent/core/Logger.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace test {

// How long a wait for the agent's or the reporters' progress may take before the test gives
// up: only a hang reaches it, so it is generous for a loaded, sanitized machine.
inline constexpr std::chrono::seconds kProgressBound{60};

// A header of a calling tier of this application that names the transaction by its id, so that
// the transaction takes the id, and its metrics register and its snapshots queue, without a
// registration exchange.
inline constexpr char kCallerHeader[] = "appId=11*btid=7*guid=g1";

// Keeps the agent's lines but the traces of single calls and reports, which reporting threads
// would flood (traces are kept for the controller exchanges only), and counts the exchanges
// begun and ended so that a test can wait until none is left in flight.
class ExchangeLogger : public WaitingLogger {
public:
    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override {
        if (level == agent::LogLevel::TRACE && channel != agent::HTTP_CHANNEL && channel != agent::PROTOBUF_CHANNEL) {
            return false;
        }
        return WaitingLogger::shouldLog(channel, component, level);
    }

    void log(const std::string& channel, const std::string& component, agent::LogLevel level,
             const std::string& message) const override {
        WaitingLogger::log(channel, component, level, message);
        const bool begun = message.find(kBegun) != std::string::npos;
        // An aborted exchange whose state has gone meanwhile logs the cancellation and then the
        // invalid state, one after the other on its thread: it ends once.
        static thread_local bool cancelledLast = false;
        const bool afterCancel = std::exchange(cancelledLast, message.find(kCancelled) != std::string::npos);
        const bool ended = std::any_of(std::begin(kEnded), std::end(kEnded),
                                       [&](const char* text) { return message.find(text) != std::string::npos; }) &&
                           !(afterCancel && message.find(kInvalidState) != std::string::npos);
        if (!begun && !ended) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        begun_ += begun ? 1 : 0;
        ended_ += ended ? 1 : 0;
        changed_.notify_all();
    }

    // True once every exchange begun has had its outcome logged by its completion. The rest of
    // that completion still holds the agent lock, so the next timed action runs after it.
    bool settled() const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kProgressBound, [this] { return ended_ >= begun_; });
    }

private:
    // The transport's trace of a request it sends.
    static constexpr const char* kBegun = " controller request\n";
    // The first line of each outcome: accepted, accepted without a body to read (analytics and
    // file uploads), refused or failed, soft failure, an answer for a state that a
    // re-registration has replaced meanwhile, or an exchange the agent aborted because it was
    // still pending when its next turn came.
    static constexpr const char* kCancelled = "request cancelled";
    static constexpr const char* kInvalidState = "Attempting to access invalid agent state";
    static constexpr const char* kEnded[] = {
        " response:\n{", " response. Http status=", " request error. Http status=", " request failed {", kInvalidState,
        kCancelled};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t begun_ = 0;
    mutable std::size_t ended_ = 0;
};

// One letter per kind of request: configuration poll, metric registration, metric data,
// events; '?' for anything else.
inline char kindOf(const RecordedRequest& request) {
    const std::string path = request.path();
    if (path == kConfigPath || path == kFirstConfigPath) {
        return 'C';
    }
    if (path == kMetricRegistrationPath) {
        return 'R';
    }
    if (path == kMetricDataPath) {
        return 'M';
    }
    if (path == kObjectsRegistrationPath) {
        return 'O';
    }
    if (path == kSnapshotDataPath) {
        return 'S';
    }
    return path == kEventDataPath ? 'E' : '?';
}

class WholeAgentTest : public ManualAgentTest {
protected:
    std::unique_ptr<WaitingLogger> makeAgentLogger() override {
        auto logger = std::make_unique<ExchangeLogger>();
        exchanges_ = logger.get();
        return logger;
    }

    void start() {
        ASSERT_NO_FATAL_FAILURE(startEnabledAgent());
        ASSERT_TRUE(exchanges_->settled());
    }

    // Moves the clock to this long after the agent was switched on, ten seconds at a time, and
    // waits after each step for the exchanges it began: every timed action then sees the
    // outcome of those before it, as with a controller that answers at once. False when an
    // exchange did not end.
    bool passTo(std::chrono::milliseconds sinceEnabled) {
        constexpr std::chrono::milliseconds kStep = std::chrono::seconds(10);
        for (;;) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(time_.clock().steadyNow() - enabledAt_);
            if (elapsed >= sinceEnabled) {
                return true;
            }
            advanceTo(std::min(sinceEnabled, (elapsed / kStep + 1) * kStep));
            if (!exchanges_->settled()) {
                return false;
            }
        }
    }

    std::vector<RecordedRequest> requestsFrom(std::size_t first) const {
        std::vector<RecordedRequest> all = standIn_.requests();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
        return all;
    }

    // The kinds of the requests that reached the stand-in, from the index on, in order.
    std::string kindsFrom(std::size_t first) const {
        std::string kinds;
        for (const auto& request : requestsFrom(first)) {
            kinds += kindOf(request);
        }
        return kinds;
    }

    // The body of the last snapshot upload the stand-in received, none when there was none.
    std::optional<velanor::pb::Agent::SnapshotDataRequest> lastSnapshotUpload() const {
        std::optional<velanor::pb::Agent::SnapshotDataRequest> last;
        for (const RecordedRequest& request : standIn_.requests()) {
            velanor::pb::Agent::SnapshotDataRequest body;
            if (request.path() == kSnapshotDataPath && request.parseBody(body)) {
                last = std::move(body);
            }
        }
        return last;
    }

    void addCustomMetric() {
        vln_custom_metric_add(nullptr, kMetricPath.c_str(), VLN_TIME_ROLLUP_TYPE_AVERAGE,
                              VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE, VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    }

    ExchangeLogger* exchanges_ = nullptr;
};

}  // namespace test
}  // namespace vln
