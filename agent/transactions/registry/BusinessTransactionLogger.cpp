/*
 * Keeps a tally of refused transactions by name and type and writes it to the agent log.
 * logDroppedTransaction adds to the map and logs a key when it is new; logAllDroppedTransactions
 * prints the whole tally and leaves it in place, so the counts go on growing. Neither takes a
 * lock, so the caller must keep them apart.
 */
#include "agent/transactions/registry/BusinessTransactionLogger.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kLoggedLimitReached = "Business transaction limit reached, only dropped transactions will be logged";
const char* const kWillBeDropped = "Business transaction #%1% will be dropped. %2%";
const char* const kLoggingAll = "Logging all dropped Business transactions";
const char* const kDroppedName = "Dropped Business transaction name [%1%] load [%2%]";

}  // namespace

BusinessTransactionLogger::BusinessTransactionLogger(Logger& logger) : Loggable(logger) {}

BusinessTransactionLogger::~BusinessTransactionLogger() = default;

void BusinessTransactionLogger::logDroppedTransaction(const BtNameAndType& key) {
    if (dropped_.empty()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kLoggedLimitReached;
    }
    const auto found = dropped_.find(key);
    if (found != dropped_.end()) {
        ++found->second;
        return;
    }
    // Tested after the look-up, so a full list still counts the names it has. With 200 names, 200
    // > 200 is false and number 201 is added; later new names are left out without a line.
    if (dropped_.size() > kLimit) {
        return;
    }
    const std::size_t number = dropped_.size() + 1;
    dropped_.emplace(key, 1);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kWillBeDropped) % number % key;
}

void BusinessTransactionLogger::logAllDroppedTransactions() const {
    if (dropped_.empty()) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kLoggingAll;
    for (const auto& entry : dropped_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kDroppedName) % entry.first.name % entry.second;
    }
}

}  // namespace agent
}  // namespace vln
