#pragma once

#include <cstdint>
#include <unordered_map>

#include <boost/core/noncopyable.hpp>

#include "agent/core/Loggable.h"
#include "agent/transactions/BtNameAndType.h"

namespace vln {
namespace agent {

// Writes the transactions refused at the transaction limit to the agent log: each new one
// when it is first refused, and the whole list with its counts since the start of the agent
// state each minute that refusals were reported. At most 201 names are kept.
class BusinessTransactionLogger : private boost::noncopyable, private Loggable {
public:
    explicit BusinessTransactionLogger(Logger& logger);
    ~BusinessTransactionLogger();

    // One refused request, with the key as the application gave it.
    void logDroppedTransaction(const BtNameAndType& key);
    void logAllDroppedTransactions() const;

private:
    static constexpr std::uint64_t kLimit = 200;

    std::unordered_map<BtNameAndType, std::uint64_t, BtNameAndTypeHasher> dropped_;
};

}  // namespace agent
}  // namespace vln
