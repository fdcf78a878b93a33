#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/concurrency/SpinLock.h"

namespace vln {
namespace agent {

// A map keyed by address, split into stripes that each have a lock of their own, so that
// application threads working on different entries do not wait for each other. Every
// operation locks one stripe (the whole-map operations lock them one after another, never two
// at once), calls out to nothing but the caller's predicate while it holds it, and hands
// removed values back to the caller: a value whose last reference goes is destroyed after the
// stripe is unlocked, in the caller's scope.
//
// Nearly every operation changes its stripe (a handle is put at its start and taken at its
// end), so each stripe has one spin lock rather than a reader/writer lock, and keeps the node
// of the entry it last removed for the next entry put into it: a thread that begins and ends
// one handle after another reuses the same address, so its stripe, and allocates nothing.
template <typename Key, typename Value>
class StripedMap {
public:
    StripedMap() = default;
    StripedMap(const StripedMap&) = delete;
    StripedMap& operator=(const StripedMap&) = delete;

    // Stores the value under the key and returns what the key held before (empty if nothing).
    Value put(Key key, Value value) {
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        // The entry is made empty first and the value swapped in only once it is there: should
        // the map fail to grow, the value is released after the stripe is unlocked.
        Value& slot = stripe.slotFor(key);
        std::swap(slot, value);
        return value;
    }

    // A copy of the value under the key, or an empty value.
    Value find(Key key) const {
        const Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const auto found = stripe.entries.find(key);
        return found == stripe.entries.end() ? Value() : found->second;
    }

    // Whether the key is present, without copying its value.
    bool contains(Key key) const {
        const Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        return stripe.entries.count(key) == 1;
    }

    // Removes the key and returns its value, or an empty value when it was not there.
    Value take(Key key) {
        return takeIf(key, [](const Value&) { return true; });
    }

    // Removes the key only when the predicate accepts its value (called under the stripe's lock).
    template <typename Predicate>
    Value takeIf(Key key, Predicate accept) {
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const auto found = stripe.entries.find(key);
        if (found == stripe.entries.end() || !accept(found->second)) {
            return Value();
        }
        return stripe.remove(found);
    }

    // Removes every entry whose value the predicate accepts, stripe by stripe; entries put
    // meanwhile into a stripe already passed stay.
    template <typename Predicate>
    std::vector<Value> takeAll(Predicate accept) {
        std::vector<Value> taken;
        for (Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            for (auto entry = stripe.entries.begin(); entry != stripe.entries.end();) {
                if (accept(entry->second)) {
                    taken.push_back(std::move(entry->second));
                    entry = stripe.entries.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        return taken;
    }

    // Removes every entry, stripe by stripe; entries put meanwhile into a stripe already passed
    // stay. Each stripe's entries are nodes of a list of their own, spread over the memory of
    // everything allocated since they were put: a large map is emptied a batch of stripes at a
    // time, taking one entry of each stripe in turn, the next of each asked for a turn ahead,
    // so that the waits for their memory overlap instead of following one another, and each
    // batch's nodes are freed while still in the cache.
    std::vector<Value> takeAll() {
        std::vector<Value> taken;
        takeAll(taken);
        return taken;
    }

    // takeAll into the end of the caller's vector, made large enough before any node is freed:
    // a caller that gathers several maps reserves for all of them at once, so that no vector
    // is moved while the freed nodes wait to be merged.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        taken.reserve(taken.size() + size());
        for (std::size_t first = 0; first < kStripes; first += kTakeBatch) {
            std::array<Entries, kTakeBatch> batch;
            for (std::size_t i = 0; i < kTakeBatch; ++i) {
                Stripe& stripe = stripes_[first + i];
                const std::lock_guard<SpinLock> lock(stripe.lock);
                batch[i].swap(stripe.entries);
            }
            moveValuesOut(batch, taken);
        }
    }

    // The entries of all stripes, each counted under its own lock.
    std::size_t size() const {
        std::size_t count = 0;
        for (const Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            count += stripe.entries.size();
        }
        return count;
    }

private:
    // Enough that a few dozen application threads, each reusing the addresses of its own
    // handles, rarely share a stripe for long.
    static constexpr std::size_t kStripeBits = 8;
    static constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;

    using Entries = std::unordered_map<Key, Value>;

    // Stripes emptied together by takeAll: as many lists walked side by side.
    static constexpr std::size_t kTakeBatch = 16;
    static_assert(kStripes % kTakeBatch == 0);

    template <typename Taken>
    static void moveValuesOut(std::array<Entries, kTakeBatch>& batch, std::vector<Taken>& taken) {
        std::array<typename Entries::iterator, kTakeBatch> next;
        for (std::size_t i = 0; i < kTakeBatch; ++i) {
            next[i] = batch[i].begin();
        }
        for (bool left = true; left;) {
            left = false;
            for (std::size_t i = 0; i < kTakeBatch; ++i) {
                if (next[i] == batch[i].end()) {
                    continue;
                }
                taken.push_back(std::move(next[i]->second));
                if (++next[i] != batch[i].end()) {
                    __builtin_prefetch(&*next[i]);
                }
                left = true;
            }
        }
    }

    // Cache-line aligned, so that threads locking neighbouring stripes do not share a line.
    struct alignas(64) Stripe {
        // The key's value, made empty when the key was not there. Under the lock.
        Value& slotFor(Key key) {
            const auto found = entries.find(key);
            if (found != entries.end()) {
                return found->second;
            }
            if (spare.empty()) {
                return entries.try_emplace(key).first->second;
            }
            spare.key() = key;
            return entries.insert(std::move(spare)).position->second;
        }

        // Takes the entry's value out and keeps its node for the next put. Under the lock.
        Value remove(typename Entries::iterator entry) {
            Value taken = std::exchange(entry->second, Value());
            typename Entries::node_type node = entries.extract(entry);
            if (spare.empty()) {
                spare = std::move(node);
            }
            return taken;
        }

        mutable SpinLock lock;
        Entries entries;
        // The node of an entry removed before, its value empty, kept for the next put; or none.
        typename Entries::node_type spare;
    };

    // Addresses of objects allocated one after another differ in their low bits only by
    // multiples of the allocation size: a multiplicative hash spreads them over the stripes.
    static std::size_t stripeIndex(Key key) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kStripeBits));
    }
    Stripe& stripeOf(Key key) { return stripes_[stripeIndex(key)]; }
    const Stripe& stripeOf(Key key) const { return stripes_[stripeIndex(key)]; }

    std::array<Stripe, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
