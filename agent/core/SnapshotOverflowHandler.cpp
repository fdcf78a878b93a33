#include "agent/core/SnapshotOverflowHandler.h"

#include <ostream>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentEventData.pb.h"

#include "agent/core/AgentState.h"
#include "agent/core/EventData.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kMaxOriginatingConcurrent = "max-originating-concurrent-snapshots";
const char* const kMaxOriginatingPerMinute = "max-snapshots-per-minute";
const char* const kMaxContinuingConcurrent = "max-continuing-concurrent-snapshots";
const char* const kMaxContinuingPerMinute = "max-continuing-snapshots-per-minute";
const char* const kMaxErrorPerMinute = "max-error-snapshots-per-minute";

constexpr std::uint64_t kDefaultMaxOriginatingConcurrent = 10;
constexpr NodePropertyRange kMaxOriginatingConcurrentRange{0, 1000};
constexpr std::uint64_t kDefaultMaxOriginatingPerMinute = 20;
constexpr NodePropertyRange kMaxOriginatingPerMinuteRange{0, 10000};
constexpr std::uint64_t kDefaultMaxContinuingConcurrent = 200;
constexpr NodePropertyRange kMaxContinuingConcurrentRange{0, 10000};
constexpr std::uint64_t kDefaultMaxContinuingPerMinute = 100;
constexpr NodePropertyRange kMaxContinuingPerMinuteRange{0, 10000};
constexpr std::uint64_t kDefaultMaxErrorPerMinute = 5;
constexpr NodePropertyRange kMaxErrorPerMinuteRange{0, 10000};

const char* const kOriginatingOverflow = "Originating snapshot overflow %1% (max %2%) concurrent %3% (max %4%)";
const char* const kContinuingOverflow = "Continuing snapshot overflow %1% (max %2%) concurrent %3% (max %4%)";
const char* const kErrorOverflow = "Error snapshot overflow %1% (max %2%)";

const char* const kTrackers =
    "total concurrent snapshots=%1%, originating concurrent snapshots=%2%, orignating snapshots this minute=%3%, "
    "continuing snapshots this minute=%4%, continuing concurrent snapshots=%5%, error snapshots this minute=%6%";
const char* const kLimitReached =
    "Global callgraph limit reached %1% times in last %2% minutes. Limit trackers for current minute: %3%";
constexpr int kReportedMinutes = 1;

}  // namespace

SnapshotOverflowHandler::SnapshotOverflowHandler(const AgentState& state, QueueSizeLimitReached queueSizeLimitReached)
    : AppAgentOverflowHandler(state),
      queueSizeLimitReached_(std::move(queueSizeLimitReached)),
      refusedSnapshotLines_(state.clock),
      transactionQuotaLines_(state.clock),
      maxOriginatingConcurrent_(state.nodePropertiesManager->registerNodeProperty(
          kMaxOriginatingConcurrent, kDefaultMaxOriginatingConcurrent, kMaxOriginatingConcurrentRange)),
      maxOriginatingPerMinute_(state.nodePropertiesManager->registerNodeProperty(
          kMaxOriginatingPerMinute, kDefaultMaxOriginatingPerMinute, kMaxOriginatingPerMinuteRange)),
      maxContinuingConcurrent_(state.nodePropertiesManager->registerNodeProperty(
          kMaxContinuingConcurrent, kDefaultMaxContinuingConcurrent, kMaxContinuingConcurrentRange)),
      maxContinuingPerMinute_(state.nodePropertiesManager->registerNodeProperty(
          kMaxContinuingPerMinute, kDefaultMaxContinuingPerMinute, kMaxContinuingPerMinuteRange)),
      maxErrorPerMinute_(state.nodePropertiesManager->registerNodeProperty(
          kMaxErrorPerMinute, kDefaultMaxErrorPerMinute, kMaxErrorPerMinuteRange)) {}

bool SnapshotOverflowHandler::canStartSnapshot(BTSnapshotType type) const {
    bool allowed = false;
    switch (type) {
        case BT_SNAPSHOT_ORIGINATING:
            allowed = !queueSizeLimitReached_() && isWithinLimitForOriginatingSnapshot();
            break;
        case BT_SNAPSHOT_CONTINUING:
            allowed = !queueSizeLimitReached_() && isWithinLimitForContinuingSnapshot();
            break;
        case BT_SNAPSHOT_ERROR:
            allowed = isWithinLimitForErrorSnapshot();
            break;
        case BT_SNAPSHOT_NONE:
            break;
    }
    if (!allowed) {
        refusalsThisMinute_.increment();
    }
    return allowed;
}

void SnapshotOverflowHandler::startedSnapshot(BTSnapshotType type) {
    switch (type) {
        case BT_SNAPSHOT_ORIGINATING:
            originatingConcurrent_.increment();
            originatingThisMinute_.increment();
            break;
        case BT_SNAPSHOT_CONTINUING:
            continuingConcurrent_.increment();
            continuingThisMinute_.increment();
            break;
        case BT_SNAPSHOT_ERROR:
            errorThisMinute_.increment();
            break;
        case BT_SNAPSHOT_NONE:
            break;
    }
}

void SnapshotOverflowHandler::stoppedSnapshot(BTSnapshotType type) {
    switch (type) {
        case BT_SNAPSHOT_ORIGINATING:
            originatingConcurrent_.decrementUnlessZero();
            break;
        case BT_SNAPSHOT_CONTINUING:
            continuingConcurrent_.decrementUnlessZero();
            break;
        case BT_SNAPSHOT_ERROR:
        case BT_SNAPSHOT_NONE:
            break;
    }
}

bool SnapshotOverflowHandler::isWithinLimitForOriginatingSnapshot() const {
    return isWithinLimits(kOriginatingOverflow, originatingThisMinute_, maxOriginatingPerMinute_,
                          originatingConcurrent_, maxOriginatingConcurrent_);
}

bool SnapshotOverflowHandler::isWithinLimitForContinuingSnapshot() const {
    return isWithinLimits(kContinuingOverflow, continuingThisMinute_, maxContinuingPerMinute_, continuingConcurrent_,
                          maxContinuingConcurrent_);
}

bool SnapshotOverflowHandler::isWithinLimits(const char* overflowText, const RelaxedCounter<std::uint64_t>& thisMinute,
                                             const NodeProperty& perMinuteLimit,
                                             const RelaxedCounter<std::uint64_t>& concurrent,
                                             const NodeProperty& concurrentLimit) const {
    const std::uint64_t started = thisMinute.load();
    const std::uint64_t running = concurrent.load();
    const std::uint64_t maxStarted = perMinuteLimit.value();
    const std::uint64_t maxRunning = concurrentLimit.value();
    if (started < maxStarted && running < maxRunning) {
        return true;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(overflowText) % started % maxStarted % running % maxRunning;
    return false;
}

bool SnapshotOverflowHandler::isWithinLimitForErrorSnapshot() const {
    const std::uint64_t thisMinute = errorThisMinute_.load();
    const std::uint64_t limit = maxErrorPerMinute_.value();
    if (thisMinute < limit) {
        return true;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kErrorOverflow) % thisMinute % limit;
    return false;
}

void SnapshotOverflowHandler::resetPerMinCounters() {
    refusalsThisMinute_.reset();
    originatingThisMinute_.reset();
    continuingThisMinute_.reset();
    errorThisMinute_.reset();
}

void SnapshotOverflowHandler::reportOverflow() {
    const std::int64_t now = state().clock.wallMillis();
    const std::uint64_t refusals = refusalsThisMinute_.load();
    if (refusals != 0) {
        const std::string text = (boost::format(kLimitReached) % refusals % kReportedMinutes % *this).str();
        auto event = state().eventRegistry->addApplicationEvent<false>(
            velanor::pb::Agent::INFO, velanor::pb::Agent::VELANOR_INTERNAL_DIAGNOSTICS, text);
        if (event) {
            auto& message = event->message();
            message.set_subtype(EventData::getEventSubTypeString(EventData::SNAPSHOT_COUNTER));
            message.set_timestamp(windowStart());
            message.set_endtime(toControllerTime(now));
        }
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << text;
    }
    resetPerMinCounters();
    setWindowStart(now);
}

std::ostream& operator<<(std::ostream& os, const SnapshotOverflowHandler& handler) {
    const std::uint64_t originatingConcurrent = handler.originatingConcurrent_.load();
    const std::uint64_t continuingConcurrent = handler.continuingConcurrent_.load();
    return os << boost::format(kTrackers) % (originatingConcurrent + continuingConcurrent) % originatingConcurrent %
                     handler.originatingThisMinute_.load() % handler.continuingThisMinute_.load() %
                     continuingConcurrent % handler.errorThisMinute_.load();
}

}  // namespace agent
}  // namespace vln
