#pragma once

#include <cstdint>

namespace vln {
namespace agent {

class NodeProperty;
class NodePropertiesManager;

// The node properties of the transaction registry and of the requests it starts. Each read
// takes the current value, so a controller update applies at once.
class BusinessTransactionRegistryProperties {
public:
    // Registers the seven properties with their defaults; the manager must outlive this.
    explicit BusinessTransactionRegistryProperties(NodePropertiesManager& manager);
    BusinessTransactionRegistryProperties(const BusinessTransactionRegistryProperties&) = delete;
    BusinessTransactionRegistryProperties& operator=(const BusinessTransactionRegistryProperties&) = delete;

    // How many transactions the agent identifies; later new ones run as the default one.
    std::uint64_t getBusinessTransactionsLimit() const;
    std::uint64_t maxExitCallsPerSnapshot() const;
    std::uint64_t maxDbExitCallsPerSnapshot() const;
    std::uint64_t maxCallElementsPerSnapshot() const;
    bool captureRawSQL() const;
    std::uint64_t devModeSuspendCPM() const;
    bool supportThreadAddIdChain() const;

private:
    const NodeProperty& maxBusinessTransactions_;
    const NodeProperty& maxExitCallsPerSnapshot_;
    const NodeProperty& maxJdbcCallsPerSnapshot_;
    const NodeProperty& maxCallElementsPerSnapshot_;
    const NodeProperty& captureRawSql_;
    const NodeProperty& devModeSuspendCpm_;
    const NodeProperty& supportThreadAddIdChain_;
};

}  // namespace agent
}  // namespace vln
