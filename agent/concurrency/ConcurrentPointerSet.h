#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/concurrency/ConcurrentPointerSetTable.h"
#include "agent/concurrency/SpinLock.h"

namespace vln {
namespace agent {

// The set of live handle objects of one kind. The application holds only the raw address;
// the set owns each object by shared reference and hands out short-lived shared references
// so that an object ended on another thread stays alive until the current call is done.
// Handles of different objects rarely share a lock, so threads that begin and end their own
// transactions do not queue behind each other; an object leaves the set whole, and dies where
// its last reference goes, never under the set's lock.
//
// Each stripe keeps its entries in an open-addressed table by address (ConcurrentPointerSetTable.h):
// every exit call and transaction puts its handle at its start, looks it up on each call and takes
// it at its end, and a table finds, inserts and removes with fewer instructions than a map of
// nodes, and allocates nothing once it has grown.
template <typename T>
class ConcurrentPointerSet final {
public:
    using Factory = std::function<T*()>;

    ConcurrentPointerSet() = default;
    ConcurrentPointerSet(const ConcurrentPointerSet&) = delete;
    ConcurrentPointerSet& operator=(const ConcurrentPointerSet&) = delete;

    ~ConcurrentPointerSet() { takeAll(); }

    // Stores the object the factory returns (run before any lock is taken); null stores nothing.
    T* add(const Factory& factory) {
        T* created = factory();
        if (created == nullptr) {
            return nullptr;
        }
        // shared_ptr deletes the object itself should its control block fail to allocate.
        return add(std::shared_ptr<T>(created));
    }

    // Stores an object that is whole; no thread can find it before.
    T* add(std::shared_ptr<T> object) {
        T* const address = object.get();
        if (address == nullptr) {
            return nullptr;
        }
        Stripe& stripe = stripeOf(address);
        {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            stripe.table.put(object);
        }
        // What the address held before, or the object should the table have failed to grow, is
        // released here, after the stripe is unlocked.
        return address;
    }

    // A shared reference to the object at this address, or empty when the set does not hold it.
    std::shared_ptr<T> lock(const T* pointer) const {
        const Stripe& stripe = stripeOf(pointer);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const std::shared_ptr<T>* found = stripe.table.find(pointer);
        return found == nullptr ? std::shared_ptr<T>() : *found;
    }

    // Whether the set holds the address, without a reference to the object.
    bool contains(const T* pointer) const {
        const Stripe& stripe = stripeOf(pointer);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        return stripe.table.find(pointer) != nullptr;
    }

    // A shared reference to the object at this address, or empty when the set does not hold it;
    // the object leaves the set when leaves(object), asked under the stripe's lock, says so, and
    // the reference returned is then the set's own. One look-up for a find followed by a take;
    // leaves must call nothing that takes a lock.
    template <typename Leaves>
    std::shared_ptr<T> lockOrTake(const T* pointer, Leaves&& leaves) {
        Stripe& stripe = stripeOf(pointer);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        const std::shared_ptr<T>* found = stripe.table.find(pointer);
        if (found == nullptr) {
            return std::shared_ptr<T>();
        }
        return leaves(**found) ? stripe.table.take(pointer) : *found;
    }

    void remove(const T* pointer) { take(pointer); }

    // Removes the address and returns the set's reference, or empty when the set did not hold
    // it: of several threads taking one address, exactly one receives the object.
    std::shared_ptr<T> take(const T* pointer) {
        Stripe& stripe = stripeOf(pointer);
        const std::lock_guard<SpinLock> lock(stripe.lock);
        return stripe.table.take(pointer);
    }

    void clear() { takeAll(); }

    // Removes every object and returns the set's references to them: stripe by stripe, never two
    // locks at once; objects put meanwhile into a stripe already passed stay.
    std::vector<std::shared_ptr<T>> takeAll() {
        std::vector<std::shared_ptr<T>> taken;
        takeAll(taken);
        return taken;
    }

    // takeAll into the end of the caller's vector, as references of the caller's type.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        for (Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            stripe.table.takeAll(taken);
        }
    }

    // The objects of all stripes, each counted under its own lock.
    std::size_t size() const {
        std::size_t count = 0;
        for (const Stripe& stripe : stripes_) {
            const std::lock_guard<SpinLock> lock(stripe.lock);
            count += stripe.table.size();
        }
        return count;
    }

private:
    // Enough that a few dozen application threads, each reusing the addresses of its own
    // handles, rarely share a stripe for long.
    static constexpr std::size_t kStripeBits = 8;
    static constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;

    // Cache-line aligned, so that threads locking neighbouring stripes do not share a line.
    struct alignas(64) Stripe {
        mutable SpinLock lock;
        AddressTable<T> table;
    };

    // Addresses of objects allocated one after another differ in their low bits only by
    // multiples of the allocation size: a multiplicative hash spreads them over the stripes.
    static std::size_t stripeIndex(const T* pointer) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kStripeBits));
    }
    Stripe& stripeOf(const T* pointer) { return stripes_[stripeIndex(pointer)]; }
    const Stripe& stripeOf(const T* pointer) const { return stripes_[stripeIndex(pointer)]; }

    std::array<Stripe, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
