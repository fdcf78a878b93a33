/*
 * Registers the limits and switches of transaction monitoring as node properties and gives typed
 * access to them. The constructor registers each property once under its name, and the getters ask
 * the registered property for its value at every call, so no copy of a value is held here.
 * Switches are numbers too, read as true for anything but zero.
 */
#include "agent/transactions/BusinessTransactionRegistryProperties.h"

#include "agent/core/NodePropertiesManager.h"

namespace vln {
namespace agent {

BusinessTransactionRegistryProperties::BusinessTransactionRegistryProperties(NodePropertiesManager& manager)
    : maxBusinessTransactions_(manager.registerNodeProperty("max-business-transactions", 50)),
      maxExitCallsPerSnapshot_(manager.registerNodeProperty("max-exit-calls-per-snapshot", 2000)),
      maxJdbcCallsPerSnapshot_(manager.registerNodeProperty("max-jdbc-calls-per-snapshot", 500)),
      maxCallElementsPerSnapshot_(manager.registerNodeProperty("max-call-elements-per-snapshot", 5000)),
      captureRawSql_(manager.registerNodeProperty("capture-raw-sql", 0)),
      devModeSuspendCpm_(manager.registerNodeProperty("dev-mode-suspend-cpm", 500)),
      supportThreadAddIdChain_(manager.registerNodeProperty("support-thread-addId-chain", 1)) {}

std::uint64_t BusinessTransactionRegistryProperties::getBusinessTransactionsLimit() const {
    return maxBusinessTransactions_.value();
}

std::uint64_t BusinessTransactionRegistryProperties::maxExitCallsPerSnapshot() const {
    return maxExitCallsPerSnapshot_.value();
}

// Reads the JDBC property, which is registered apart from the one for exit calls in general: 500
// here against 2000 there.
std::uint64_t BusinessTransactionRegistryProperties::maxDbExitCallsPerSnapshot() const {
    return maxJdbcCallsPerSnapshot_.value();
}

std::uint64_t BusinessTransactionRegistryProperties::maxCallElementsPerSnapshot() const {
    return maxCallElementsPerSnapshot_.value();
}

// Registered with 0, which reads as false; 1 or another non-zero value turns it on.
bool BusinessTransactionRegistryProperties::captureRawSQL() const { return captureRawSql_.value() != 0; }

std::uint64_t BusinessTransactionRegistryProperties::devModeSuspendCPM() const { return devModeSuspendCpm_.value(); }

// Registered with 1, so this reads true unless the property is set to 0.
bool BusinessTransactionRegistryProperties::supportThreadAddIdChain() const {
    return supportThreadAddIdChain_.value() != 0;
}

}  // namespace agent
}  // namespace vln
