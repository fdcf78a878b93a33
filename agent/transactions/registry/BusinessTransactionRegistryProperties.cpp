/*
 * Supplies the transaction registry with limits and switches that the controller can change at run
 * time. The constructor registers each property with the manager under its controller name, with a
 * default and a permitted range, and keeps a reference to the resulting property. The getters read
 * through those references, so no value is cached here and two reads within one request may
 * differ.
 */
#include "agent/transactions/registry/BusinessTransactionRegistryProperties.h"

#include "agent/core/NodePropertiesManager.h"

namespace vln {
namespace agent {

namespace {

// Each limit's default and the values the controller may set; every transaction holds
// memory, and every snapshot its calls and elements.
constexpr std::uint64_t kDefaultMaxBusinessTransactions = 50;
// Zero is within the range: with a limit of 0 the registry keeps none of the transactions the
// controller lists as known.
constexpr NodePropertyRange kMaxBusinessTransactionsRange{0, 5000};
constexpr std::uint64_t kDefaultMaxExitCallsPerSnapshot = 2000;
constexpr NodePropertyRange kMaxExitCallsPerSnapshotRange{0, 100000};
constexpr std::uint64_t kDefaultMaxJdbcCallsPerSnapshot = 500;
constexpr NodePropertyRange kMaxJdbcCallsPerSnapshotRange{0, 100000};
constexpr std::uint64_t kDefaultMaxCallElementsPerSnapshot = 5000;
constexpr NodePropertyRange kMaxCallElementsPerSnapshotRange{0, 100000};
// Measured in calls per minute and compared with "greater than": at the default, 500 calls leave
// development mode on and 501 suspend it.
constexpr std::uint64_t kDefaultDevModeSuspendCpm = 500;
constexpr NodePropertyRange kDevModeSuspendCpmRange{0, 1000000000};

}  // namespace

// The members are references, so they must be bound in this initialiser list and cannot be pointed
// at another property later. The two switches differ in their defaults: raw SQL capture starts off
// (0), the thread id chain starts on (1).
BusinessTransactionRegistryProperties::BusinessTransactionRegistryProperties(NodePropertiesManager& manager)
    : maxBusinessTransactions_(manager.registerNodeProperty(
          "max-business-transactions", kDefaultMaxBusinessTransactions, kMaxBusinessTransactionsRange)),
      maxExitCallsPerSnapshot_(manager.registerNodeProperty(
          "max-exit-calls-per-snapshot", kDefaultMaxExitCallsPerSnapshot, kMaxExitCallsPerSnapshotRange)),
      maxJdbcCallsPerSnapshot_(manager.registerNodeProperty(
          "max-jdbc-calls-per-snapshot", kDefaultMaxJdbcCallsPerSnapshot, kMaxJdbcCallsPerSnapshotRange)),
      maxCallElementsPerSnapshot_(manager.registerNodeProperty(
          "max-call-elements-per-snapshot", kDefaultMaxCallElementsPerSnapshot, kMaxCallElementsPerSnapshotRange)),
      captureRawSql_(manager.registerNodeProperty("capture-raw-sql", 0, kSwitchRange)),
      devModeSuspendCpm_(
          manager.registerNodeProperty("dev-mode-suspend-cpm", kDefaultDevModeSuspendCpm, kDevModeSuspendCpmRange)),
      supportThreadAddIdChain_(manager.registerNodeProperty("support-thread-addId-chain", 1, kSwitchRange)) {}

std::uint64_t BusinessTransactionRegistryProperties::getBusinessTransactionsLimit() const {
    return maxBusinessTransactions_.value();
}

std::uint64_t BusinessTransactionRegistryProperties::maxExitCallsPerSnapshot() const {
    return maxExitCallsPerSnapshot_.value();
}

// The getter speaks of database calls in general, while the controller's property name says JDBC;
// both mean this one limit.
std::uint64_t BusinessTransactionRegistryProperties::maxDbExitCallsPerSnapshot() const {
    return maxJdbcCallsPerSnapshot_.value();
}

std::uint64_t BusinessTransactionRegistryProperties::maxCallElementsPerSnapshot() const {
    return maxCallElementsPerSnapshot_.value();
}

// Switches are stored as numbers like the limits, so any value but 0 reads as on.
bool BusinessTransactionRegistryProperties::captureRawSQL() const { return captureRawSql_.value() != 0; }

std::uint64_t BusinessTransactionRegistryProperties::devModeSuspendCPM() const { return devModeSuspendCpm_.value(); }

bool BusinessTransactionRegistryProperties::supportThreadAddIdChain() const {
    return supportThreadAddIdChain_.value() != 0;
}

}  // namespace agent
}  // namespace vln
