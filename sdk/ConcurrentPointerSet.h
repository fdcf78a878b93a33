#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent/concurrency/StripedMap.h"

namespace vln {
namespace sdk {

// The set of live handle objects of one kind. The application holds only the raw address;
// the set owns each object by shared reference and hands out short-lived shared references
// so that an object ended on another thread stays alive until the current call is done.
// Handles of different objects rarely share a lock, so threads that begin and end their own
// transactions do not queue behind each other; an object leaves the set whole, and dies where
// its last reference goes, never under the set's lock.
template <typename T>
class IConcurrentPointerSet {
public:
    using Factory = std::function<T*()>;

    virtual ~IConcurrentPointerSet() = default;

    // Stores the object the factory returns (run before any lock is taken); null stores nothing.
    virtual T* add(const Factory& factory) = 0;
    // Stores an object that is whole; no thread can find it before.
    virtual T* add(std::shared_ptr<T> object) = 0;
    // A shared reference to the object at this address, or empty when the set does not hold it.
    virtual std::shared_ptr<T> lock(const T* pointer) const = 0;
    // Whether the set holds the address, without a reference to the object.
    virtual bool contains(const T* pointer) const = 0;
    virtual void remove(const T* pointer) = 0;
    // Removes the address and returns the set's reference, or empty when the set did not hold
    // it: of several threads taking one address, exactly one receives the object.
    virtual std::shared_ptr<T> take(const T* pointer) = 0;
    virtual void clear() = 0;
    // Removes every object and returns the set's references to them.
    virtual std::vector<std::shared_ptr<T>> takeAll() = 0;
};

template <typename T>
class ConcurrentPointerSet : public IConcurrentPointerSet<T> {
public:
    using typename IConcurrentPointerSet<T>::Factory;

    ConcurrentPointerSet() = default;
    ConcurrentPointerSet(const ConcurrentPointerSet&) = delete;
    ConcurrentPointerSet& operator=(const ConcurrentPointerSet&) = delete;

    ~ConcurrentPointerSet() override { objects_.takeAll(); }

    T* add(const Factory& factory) override {
        T* created = factory();
        if (created == nullptr) {
            return nullptr;
        }
        // shared_ptr deletes the object itself should its control block fail to allocate.
        return add(std::shared_ptr<T>(created));
    }

    T* add(std::shared_ptr<T> object) override {
        T* const address = object.get();
        if (address != nullptr) {
            objects_.put(address, std::move(object));
        }
        return address;
    }

    std::shared_ptr<T> lock(const T* pointer) const override { return objects_.find(pointer); }

    bool contains(const T* pointer) const override { return objects_.contains(pointer); }

    void remove(const T* pointer) override { objects_.take(pointer); }

    std::shared_ptr<T> take(const T* pointer) override { return objects_.take(pointer); }

    void clear() override { objects_.takeAll(); }

    std::vector<std::shared_ptr<T>> takeAll() override { return objects_.takeAll(); }

private:
    agent::StripedMap<const T*, std::shared_ptr<T>> objects_;
};

}  // namespace sdk
}  // namespace vln
