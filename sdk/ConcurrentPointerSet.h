#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/thread/shared_mutex.hpp>

namespace vln {
namespace sdk {

// The set of live handle objects of one kind. The application holds only the raw address;
// the set owns each object by shared reference and hands out short-lived shared references
// so that an object ended on another thread stays alive until the current call is done.
template <typename T>
class IConcurrentPointerSet {
public:
    using Factory = std::function<T*()>;
    using Step = std::function<void()>;

    virtual ~IConcurrentPointerSet() = default;

    // Runs the factory under the exclusive lock and stores what it returns; null stores nothing.
    virtual T* add(const Factory& factory) = 0;
    // A shared reference to the object at this address, or empty when the set does not hold it.
    virtual std::shared_ptr<T> lock(const T* pointer) const = 0;
    virtual void remove(const T* pointer) = 0;
    // Runs the step and then removes the address, both under one exclusive lock.
    virtual void remove(const Step& step, const T* pointer) = 0;
    // Lets the caller choose, under the exclusive lock, which address to remove.
    virtual void remove(const Factory& chooser) = 0;
    virtual void clear() = 0;
};

template <typename T>
class ConcurrentPointerSet : public IConcurrentPointerSet<T> {
public:
    using typename IConcurrentPointerSet<T>::Factory;
    using typename IConcurrentPointerSet<T>::Step;

    ConcurrentPointerSet() = default;
    ConcurrentPointerSet(const ConcurrentPointerSet&) = delete;
    ConcurrentPointerSet& operator=(const ConcurrentPointerSet&) = delete;

    // Objects whose last reference is held here die while the lock is held.
    ~ConcurrentPointerSet() override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        objects_.clear();
    }

    T* add(const Factory& factory) override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        T* created = factory();
        if (created == nullptr) {
            return nullptr;
        }
        // shared_ptr deletes the object itself should its control block fail to allocate.
        std::shared_ptr<T> owner(created);
        objects_.emplace(created, std::move(owner));
        return created;
    }

    std::shared_ptr<T> lock(const T* pointer) const override {
        boost::shared_lock<boost::shared_mutex> shared(mutex_);
        auto found = objects_.find(pointer);
        if (found == objects_.end()) {
            return {};
        }
        return found->second;
    }

    void remove(const T* pointer) override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        objects_.erase(pointer);
    }

    void remove(const Step& step, const T* pointer) override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        step();
        objects_.erase(pointer);
    }

    void remove(const Factory& chooser) override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        const T* chosen = chooser();
        if (chosen != nullptr) {
            objects_.erase(chosen);
        }
    }

    void clear() override {
        std::unique_lock<boost::shared_mutex> exclusive(mutex_);
        objects_.clear();
    }

private:
    mutable boost::shared_mutex mutex_;
    std::unordered_map<const T*, std::shared_ptr<T>> objects_;
};

}  // namespace sdk
}  // namespace vln
