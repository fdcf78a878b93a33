#pragma once

#include <unordered_map>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

namespace vln {
namespace sdk {

// A map from keys to objects it does not own, under a reader/writer lock of its own. The SDK
// context keeps its GUID stores in it: the handle objects remove their keys when they end.
template <typename Key, typename T>
class ConcurrentPointerMap {
public:
    ConcurrentPointerMap() = default;
    ConcurrentPointerMap(const ConcurrentPointerMap&) = delete;
    ConcurrentPointerMap& operator=(const ConcurrentPointerMap&) = delete;
    ~ConcurrentPointerMap() { clear(); }

    // False, with nothing changed, when the key is already present for whatever object.
    bool insertIfAbsent(const Key& key, T* value) {
        boost::unique_lock<boost::shared_mutex> lock(mutex_);
        return entries_.emplace(key, value).second;
    }

    T* find(const Key& key) const {
        boost::shared_lock<boost::shared_mutex> lock(mutex_);
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : found->second;
    }

    void erase(const Key& key) {
        boost::unique_lock<boost::shared_mutex> lock(mutex_);
        entries_.erase(key);
    }

    void clear() {
        boost::unique_lock<boost::shared_mutex> lock(mutex_);
        entries_.clear();
    }

private:
    // Guards the map: shared to find, exclusive to store or remove.
    mutable boost::shared_mutex mutex_;
    std::unordered_map<Key, T*> entries_;
};

}  // namespace sdk
}  // namespace vln
