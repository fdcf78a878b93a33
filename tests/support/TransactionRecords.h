#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/transactions/BusinessTransaction.h"

namespace vln {
namespace test {

// The controller's record of a transaction that has no id yet.
inline std::unique_ptr<agent::BusinessTransaction::DTO> transactionRecord(const std::string& name,
                                                                          const std::string& entryPointType) {
    auto record = std::make_unique<agent::BusinessTransaction::DTO>();
    record->set_internalname(name);
    record->set_entrypointtype(entryPointType);
    return record;
}

// The record as the controller's registration answer gives it, with its id.
inline std::unique_ptr<agent::BusinessTransaction::DTO> registeredRecord(const std::string& name,
                                                                         const std::string& entryPointType,
                                                                         std::int64_t id) {
    auto record = transactionRecord(name, entryPointType);
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    return record;
}

}  // namespace test
}  // namespace vln
