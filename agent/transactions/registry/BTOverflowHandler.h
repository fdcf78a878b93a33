#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/core/OverflowHandler.h"
#include "agent/transactions/BtNameAndType.h"

namespace vln {
namespace agent {

class BusinessTransaction;
class BusinessTransactionLogger;

// Counts the transactions refused at the transaction limit and hands the requests the default
// transaction instead; once a minute it turns the counts into one agent event. No lock: the
// refusals and the report run under the exclusive agent lock.
class BTOverflowHandler : public AppAgentOverflowHandler {
public:
    // The transaction registered or discovered under the key, created when there is none.
    using DefaultTransactionSource = std::function<std::shared_ptr<BusinessTransaction>(const BtNameAndType& key)>;

    static constexpr std::size_t kMaxOverflowBTs = 50;

    // Both the logger and the source must outlive the handler; the default transaction has the
    // overflow entry point type of the agent.
    BTOverflowHandler(const AgentState& state, const std::string& overflowEntryPointType,
                      const BusinessTransactionLogger& transactionLogger, DefaultTransactionSource defaultTransaction);
    ~BTOverflowHandler() override;

    static const std::string& getOverflowLimitBTName();

    // Counts the refusal of the key; the request runs under the returned default transaction.
    std::shared_ptr<BusinessTransaction> notifyOverflow(const BtNameAndType& key);
    void updateCount(const BtNameAndType& key);
    void reportOverflow() override;

private:
    const std::string overflowEntryPointType_;
    const BusinessTransactionLogger& transactionLogger_;
    const DefaultTransactionSource defaultTransaction_;
    std::unordered_map<BtNameAndType, std::uint64_t, BtNameAndTypeHasher> counts_;
};

}  // namespace agent
}  // namespace vln
