#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/concurrency/StripedAddressMap.h"

namespace vln {
namespace agent {

// The set of live handle objects of one kind. The application holds only the raw address; the set
// owns each object by shared reference and hands out short-lived shared references so that an
// object ended on another thread stays alive until the current call is done. The objects are kept
// in a striped map by their own address, so threads that begin and end their own transactions do
// not queue behind each other; an object leaves the set whole, and dies where its last reference
// goes, never under the set's lock. A set whose handles are another address than the object's own
// (the object stands for what the handle names) is keyed by that address instead; one whose
// handles come from many kept blocks of each thread is given more stripes (StripedAddressMap.h).
template <typename T, typename Key = const T*, std::size_t kStripeBits = 8>
class ConcurrentPointerSet final {
public:
    using Factory = std::function<T*()>;

    ConcurrentPointerSet() = default;
    ConcurrentPointerSet(const ConcurrentPointerSet&) = delete;
    ConcurrentPointerSet& operator=(const ConcurrentPointerSet&) = delete;

    ~ConcurrentPointerSet() { objects_.takeAll(); }

    // Stores the object the factory returns (run before any lock is taken); null stores nothing.
    T* add(const Factory& factory) {
        T* created = factory();
        if (created == nullptr) {
            return nullptr;
        }
        // shared_ptr deletes the object itself should its control block fail to allocate.
        return add(std::shared_ptr<T>(created));
    }

    // Stores an object that is whole; no thread can find it before. What the address held before,
    // or the object should the map have failed to grow, is released after the stripe is unlocked.
    T* add(std::shared_ptr<T> object) {
        T* const address = object.get();
        objects_.put(address, std::move(object));
        return address;
    }

    // Stores an object that is whole under the address that names it; no thread can find it before.
    void add(Key key, std::shared_ptr<T> object) { objects_.put(key, std::move(object)); }

    // A shared reference to the object at this address, or empty when the set does not hold it.
    std::shared_ptr<T> lock(Key pointer) const { return objects_.find(pointer); }

    // Whether the set holds the address, without a reference to the object.
    bool contains(Key pointer) const { return objects_.contains(pointer); }

    // A shared reference to the object at this address, or empty when the set does not hold it; the
    // object leaves the set when leaves(object), asked under the stripe's lock, says so, and the
    // reference returned is then the set's own. One look-up for a find followed by a take; leaves
    // must call nothing that takes a lock.
    template <typename Leaves>
    std::shared_ptr<T> lockOrTake(Key pointer, Leaves&& leaves) {
        return objects_.findOrTake(pointer, [&leaves](const std::shared_ptr<T>& object) { return leaves(*object); });
    }

    void remove(Key pointer) { take(pointer); }

    // Removes the address and returns the set's reference, or empty when the set did not hold it:
    // of several threads taking one address, exactly one receives the object.
    std::shared_ptr<T> take(Key pointer) { return objects_.take(pointer); }

    void clear() { objects_.takeAll(); }

    // Removes every object and returns the set's references to them: stripe by stripe, never two
    // locks at once; objects put meanwhile into a stripe already passed stay.
    std::vector<std::shared_ptr<T>> takeAll() { return objects_.takeAll(); }

    // takeAll into the end of the caller's vector, as references of the caller's type.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        objects_.takeAll(taken);
    }

    // The objects of all stripes, each counted under its own lock.
    std::size_t size() const { return objects_.size(); }

private:
    StripedAddressMap<Key, std::shared_ptr<T>, kStripeBits> objects_;
};

}  // namespace agent
}  // namespace vln
