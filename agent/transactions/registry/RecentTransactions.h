#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "agent/concurrency/ThreadMemo.h"
#include "agent/transactions/BtNameAndType.h"

namespace vln {
namespace agent {

class BusinessTransaction;

// What a thread's requests found last in a transaction registry's tables, by key: a thread runs
// the requests of a few transactions over and over, and a hit spares hashing the key and
// searching the registered and the discovered table (about 300 instructions a request).
//
// An entry keeps the address of the table's own reference, which stays where it is as long as
// the tables do not change. So it is kept with the registry's number as its owner and the
// registry's count of table changes, and the registry uses a hit only under its lock: any
// insertion or removal, in either table, passes every entry by. A key that lands on another's
// slot takes it over.
struct RecentTransaction {
    // The bits that pick the key's slot: names of one application often share their start (a
    // path, a class) and differ near the end.
    static std::uint64_t pickOf(const BtNameAndType& key) {
        const std::string& name = key.name;
        std::uint64_t tail = 0;
        if (name.size() >= sizeof(tail)) {
            std::memcpy(&tail, name.data() + name.size() - sizeof(tail), sizeof(tail));
        } else if (!name.empty()) {
            tail = static_cast<unsigned char>(name.back());
        }
        return tail ^ (name.size() << 8) ^ key.entryPointType.size();
    }

    // Whether the entry is the one of the key. Inline, unlike the key's own comparison: a hit
    // compares both texts.
    bool isOf(const BtNameAndType& other) const {
        return sameText(key.name, other.name) && sameText(key.entryPointType, other.entryPointType);
    }

    BtNameAndType key;
    // The table's reference, and whether it is the registered table's.
    const std::shared_ptr<BusinessTransaction>* held = nullptr;
    bool registered = false;

private:
    // Inline, word by word: for the short texts of keys a call to memcmp costs more than the
    // comparison itself.
    static bool sameText(const std::string& left, const std::string& right) {
        const std::size_t size = left.size();
        if (size != right.size()) {
            return false;
        }
        const char* const a = left.data();
        const char* const b = right.data();
        if (size < sizeof(std::uint64_t)) {
            for (std::size_t i = 0; i < size; ++i) {
                if (a[i] != b[i]) {
                    return false;
                }
            }
            return true;
        }
        const std::size_t lastWord = size - sizeof(std::uint64_t);
        for (std::size_t i = 0; i < lastWord; i += sizeof(std::uint64_t)) {
            if (wordAt(a, i) != wordAt(b, i)) {
                return false;
            }
        }
        // The last word overlaps the one before when the size is not a multiple of a word.
        return wordAt(a, lastWord) == wordAt(b, lastWord);
    }
    static std::uint64_t wordAt(const char* text, std::size_t offset) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + offset, sizeof(word));
        return word;
    }
};

using RecentTransactions = ThreadMemo<RecentTransaction, 16>;

}  // namespace agent
}  // namespace vln
