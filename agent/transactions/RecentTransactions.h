#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/transactions/BtNameAndType.h"

namespace vln {
namespace agent {

class BusinessTransaction;

// What a thread's requests found last in a transaction registry's tables, by key: a thread runs
// the requests of a few transactions over and over, and a hit spares hashing the key and
// searching the registered and the discovered table (about 300 instructions a request).
//
// An entry keeps the address of the table's own reference, which stays where it is as long as
// the tables do not change. So each entry notes the registry's number and its count of table
// changes as they were when it was kept, and the registry uses a hit only under its lock and
// only while both are unchanged: any insertion or removal, in either table, passes every entry
// by. Direct-mapped by a cheap mix of the key's lengths and last bytes; a key that lands on
// another's slot takes it over.
//
// One per thread (ofThisThread); touched only by its thread, so it has no lock.
class RecentTransactions {
public:
    // The table's reference, and whether it is the registered table's.
    struct Found {
        const std::shared_ptr<BusinessTransaction>* held = nullptr;
        bool registered = false;
    };

    RecentTransactions() = default;
    RecentTransactions(const RecentTransactions&) = delete;
    RecentTransactions& operator=(const RecentTransactions&) = delete;
    // A look-up by a destructor of the thread's end that runs after this one finds nothing and
    // keeps nothing.
    ~RecentTransactions() { closed_ = true; }

    static RecentTransactions& ofThisThread();

    // The entry kept for the key by the registry of that number at that count of changes; null
    // when there is none.
    const Found* find(std::uint64_t registry, std::uint64_t changes, const BtNameAndType& key) const;
    void keep(std::uint64_t registry, std::uint64_t changes, const BtNameAndType& key, Found found);

private:
    static constexpr std::size_t kEntries = 16;

    struct Entry {
        // 0: empty; registries are numbered from 1.
        std::uint64_t registry = 0;
        std::uint64_t changes = 0;
        BtNameAndType key;
        Found found;
    };

    static std::size_t slotOf(const BtNameAndType& key);

    std::array<Entry, kEntries> entries_;
    bool closed_ = false;
};

}  // namespace agent
}  // namespace vln
