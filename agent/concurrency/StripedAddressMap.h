#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/concurrency/AddressTable.h"
#include "agent/concurrency/SpinLock.h"

namespace vln {
namespace agent {

// A map keyed by address (a handle, an exit call), split into stripes that each have a lock of
// their own, so that application threads working on different entries do not wait for each other.
// Every operation locks one stripe (the whole-map operations lock them one after another, never two
// at once), calls out to nothing but the caller's predicate while it holds it, and hands removed
// values back to the caller: a value whose last reference goes is destroyed after the stripe is
// unlocked, in the caller's scope.
//
// Nearly every operation changes its stripe (a handle is put at its start and taken at its end), so
// each stripe has one spin lock rather than a reader/writer lock, and keeps its entries in an
// open-addressed table (AddressTable.h), which finds, inserts and removes with fewer instructions
// than a map of nodes, and allocates nothing once it has grown. A null address is never stored.
//
// Two threads whose keys fall on one stripe pass its cache line between their cores at each of
// their operations there, waiting or not. Keys are hashed, so a map whose threads keep k live or
// reused keys each, t threads at once, has about k * t of its stripes in use, and a thread's
// operation lands on a stripe another thread uses about k * t / stripes of the time: a map of
// keys that come from many blocks of each thread is given more stripes (kStripeBits), which each
// keep their first entry inline, so that a stripe in use is one cache line and allocates nothing.
template <typename Key, typename Value, std::size_t kStripeBits = 8>
class StripedAddressMap {
public:
    static constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;
    static_assert(kStripeBits >= 1 && kStripeBits <= 16, "a stripe per key bit, within reason");

    StripedAddressMap() = default;
    StripedAddressMap(const StripedAddressMap&) = delete;
    StripedAddressMap& operator=(const StripedAddressMap&) = delete;

    // Stores the value under the key and returns what the key held before (empty if nothing); a
    // null key stores nothing and gets its value back. Should the stripe's table fail to grow, the
    // value is released after the stripe is unlocked.
    Value put(Key key, Value value) {
        if (key == nullptr) {
            return value;
        }
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        stripe.table.put(key, value);
        return value;
    }

    // A copy of the value under the key, or an empty value.
    Value find(Key key) const {
        const Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const Value* found = stripe.table.find(key);
        return found == nullptr ? Value() : *found;
    }

    // Whether the key is present, without copying its value.
    bool contains(Key key) const {
        const Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        return stripe.table.find(key) != nullptr;
    }

    // Removes the key and returns its value, or an empty value when it was not there: of several
    // threads taking one key, exactly one receives the value.
    Value take(Key key) {
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        return stripe.table.take(key);
    }

    // Removes the key only when the predicate accepts its value (called under the stripe's lock).
    template <typename Predicate>
    Value takeIf(Key key, Predicate accept) {
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const Value* found = stripe.table.find(key);
        return found != nullptr && accept(*found) ? stripe.table.take(key) : Value();
    }

    // A copy of the value under the key, or an empty value; the key leaves the map when
    // leaves(value), asked under the stripe's lock, says so, and the value returned is then the
    // map's own. One look-up for a find followed by a take; leaves must call nothing that takes a
    // lock.
    template <typename Leaves>
    Value findOrTake(Key key, Leaves leaves) {
        Stripe& stripe = stripeOf(key);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const Value* found = stripe.table.find(key);
        if (found == nullptr) {
            return Value();
        }
        return leaves(*found) ? stripe.table.take(key) : *found;
    }

    // Removes every entry whose value the predicate accepts, stripe by stripe; entries put
    // meanwhile into a stripe already passed stay.
    template <typename Predicate>
    std::vector<Value> takeAll(Predicate accept) {
        std::vector<Value> taken;
        for (Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            stripe.table.takeAll(taken, accept);
        }
        return taken;
    }

    // Removes every entry, stripe by stripe; entries put meanwhile into a stripe already passed
    // stay.
    std::vector<Value> takeAll() {
        std::vector<Value> taken;
        takeAll(taken);
        return taken;
    }

    // takeAll into the end of the caller's vector, made large enough first: a caller that gathers
    // several maps reserves for all of them at once, so that no vector is moved while they go.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        taken.reserve(taken.size() + size());
        for (Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            stripe.table.takeAll(taken);
        }
    }

    // The entries of all stripes, each counted under its own lock.
    std::size_t size() const {
        std::size_t count = 0;
        for (const Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            count += stripe.table.size();
        }
        return count;
    }

    // The stripe of a key, below kStripes: the top bits of its hash (AddressTable.h).
    static std::size_t stripeIndex(Key key) { return static_cast<std::size_t>(addressHash(key) >> (64 - kStripeBits)); }

private:
    // Cache-line aligned and no larger than a line with an inline entry of two words' value, so
    // that threads locking neighbouring stripes do not share a line.
    struct alignas(64) Stripe {
        // Guards table; a leaf.
        mutable SpinLock lock;
        AddressTable<Key, Value> table;
    };
    Stripe& stripeOf(Key key) { return stripes_[stripeIndex(key)]; }
    const Stripe& stripeOf(Key key) const { return stripes_[stripeIndex(key)]; }

    std::array<Stripe, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
