/*
 * Counts the transactions refused at the limit by key, answers each refusal with the default
 * transaction, and turns the counts of a window into one warning event. notifyOverflow fills
 * counts_ through updateCount; reportOverflow sends the counts with the window's start and end,
 * empties the map, and has the transaction logger list its own tally, which goes on beyond the
 * window. Both paths use the map and the window start without a lock, so callers must already
 * exclude each other.
 */
#include "agent/transactions/registry/BTOverflowHandler.h"

#include <map>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentState.h"
#include "agent/core/EventData.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/registry/BusinessTransactionLogger.h"

namespace vln {
namespace agent {

namespace {

// A std::string and not a character array, because getOverflowLimitBTName hands out a reference to
// it.
const std::string kOverflowLimitBTName = "Overflow Limit Reached";

const char* const kOverflowUnmonitored = "Overflow unmonitored transaction [%1%], count [%2%]";
const char* const kReporting = "Reporting dropped transactions to the controller";
const char* const kCountSeparator = ";";

}  // namespace

BTOverflowHandler::BTOverflowHandler(const AgentState& state, const std::string& overflowEntryPointType,
                                     const BusinessTransactionLogger& transactionLogger,
                                     DefaultTransactionSource defaultTransaction)
    : AppAgentOverflowHandler(state),
      overflowEntryPointType_(overflowEntryPointType),
      transactionLogger_(transactionLogger),
      defaultTransaction_(std::move(defaultTransaction)) {}

BTOverflowHandler::~BTOverflowHandler() = default;

const std::string& BTOverflowHandler::getOverflowLimitBTName() { return kOverflowLimitBTName; }

// Beyond the 50 keys counted by name in a minute, every refusal counts under one key, also a
// refusal of a key counted earlier.
std::shared_ptr<BusinessTransaction> BTOverflowHandler::notifyOverflow(const BtNameAndType& key) {
    // The size is tested before the key is added, so the first 50 keys get an entry each and the
    // shared entry comes on top as the 51st. From then on a new key and a repeat of the very first
    // one both count under the shared entry.
    if (counts_.size() >= kMaxOverflowBTs) {
        updateCount({kOverflowLimitBTName, overflowEntryPointType_});
    } else {
        updateCount(key);
    }
    return defaultTransaction_({BusinessTransaction::getDefaultTransactionName(), overflowEntryPointType_});
}

void BTOverflowHandler::updateCount(const BtNameAndType& key) {
    const std::uint64_t count = ++counts_[key];
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kOverflowUnmonitored) % key.name % count;
}

// An event refused by the event registry loses the minute's counts; the log still lists the
// refused names.
void BTOverflowHandler::reportOverflow() {
    const std::int64_t now = state().clock.wallMillis();
    // A window without refusals sends nothing and only moves its start, so the next event does not
    // stretch back over the idle time before it.
    if (counts_.empty()) {
        setWindowStart(now);
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kReporting;
    const std::string& subType = EventData::getEventSubTypeString(EventData::OVERFLOW_BT);
    auto event = state().eventRegistry->addApplicationEvent<false>(velanor::pb::Agent::WARN,
                                                                   velanor::pb::Agent::AGENT_DIAGNOSTICS, subType);
    if (event) {
        auto& message = event->message();
        message.set_timestamp(windowStart());
        message.set_endtime(toControllerTime(now));
        message.set_subtype(subType);
        EventData::Pairs details;
        for (const auto& entry : counts_) {
            details[entry.first.name] = entry.first.entryPointType + kCountSeparator + std::to_string(entry.second);
        }
        event->addDetails(details);
    }
    transactionLogger_.logAllDroppedTransactions();
    counts_.clear();
    setWindowStart(now);
}

}  // namespace agent
}  // namespace vln
