/*
 * A small per-thread table that is looked up by slot and then checked in full, so a slot collision
 * costs a miss and never a wrong answer.
 */
#include "agent/transactions/RecentTransactions.h"

#include <cstring>

namespace vln {
namespace agent {

RecentTransactions& RecentTransactions::ofThisThread() {
    thread_local RecentTransactions recent;
    return recent;
}

namespace {

// Inline, unlike the key's own comparison: a hit compares both texts.
bool sameText(const std::string& left, const std::string& right) {
    return left.size() == right.size() && std::memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace

// Names of one application often share their start (a path, a class) and differ near the end.
std::size_t RecentTransactions::slotOf(const BtNameAndType& key) {
    const std::string& name = key.name;
    std::uint64_t tail = 0;
    if (name.size() >= sizeof(tail)) {
        // Copied bytewise because the last eight characters may start at an unaligned address.
        // Shorter names contribute only their last character.
        std::memcpy(&tail, name.data() + name.size() - sizeof(tail), sizeof(tail));
    } else if (!name.empty()) {
        tail = static_cast<unsigned char>(name.back());
    }
    const std::uint64_t mixed = (tail ^ (name.size() << 8) ^ key.entryPointType.size()) * 0x9e3779b97f4a7c15ULL;
    // The shift leaves the top four bits, 0 to 15, so with 16 entries the remainder changes
    // nothing; it keeps the index in range if kEntries shrinks.
    return static_cast<std::size_t>(mixed >> 60) % kEntries;
}

const RecentTransactions::Found* RecentTransactions::find(std::uint64_t registry, std::uint64_t changes,
                                                          const BtNameAndType& key) const {
    const Entry& entry = entries_[slotOf(key)];
    // The two number comparisons come before the texts, so a stale entry is rejected cheaply.
    if (closed_ || entry.registry != registry || entry.changes != changes || !sameText(entry.key.name, key.name) ||
        !sameText(entry.key.entryPointType, key.entryPointType)) {
        return nullptr;
    }
    // Points into the table: a later keep for the same slot overwrites what it shows.
    return &entry.found;
}

void RecentTransactions::keep(std::uint64_t registry, std::uint64_t changes, const BtNameAndType& key, Found found) {
    if (closed_) {
        return;
    }
    Entry& entry = entries_[slotOf(key)];
    entry.registry = registry;
    entry.changes = changes;
    entry.key = key;
    entry.found = found;
}

}  // namespace agent
}  // namespace vln
