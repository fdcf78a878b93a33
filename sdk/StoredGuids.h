#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vln {
namespace sdk {

// The GUIDs under which the application stored one handle in a GUID store of the SDK context,
// so that the handle can take every one of them out of the store when it ends: a GUID left
// behind would name a handle that no longer exists.
class StoredGuids {
public:
    // False, keeping nothing, once the GUIDs were removed (the handle ended): the caller then
    // takes the GUID out of its store again, since nothing else would.
    bool add(const std::string& guid) {
        std::lock_guard<std::mutex> lock(mutex_);
        guids_.push_back(guid);
        stored_.store(true);
        if (removed_.load()) {
            guids_.pop_back();
            return false;
        }
        return true;
    }

    // Hands each GUID to remove, which takes it out of its store; later adds are refused. Most
    // handles are never stored: their end takes no lock here.
    template <typename Remove>
    void removeAll(Remove remove) {
        removed_.store(true);
        if (!stored_.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& guid : guids_) {
            remove(guid);
        }
        guids_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> guids_;
    // An add writes stored_ and then reads removed_; a removal writes removed_ and then reads
    // stored_. Both sequentially consistent, at least one of them sees the other's write: either
    // the add refuses itself, or the removal waits on the mutex for the add and removes its GUID.
    std::atomic<bool> stored_{false};
    std::atomic<bool> removed_{false};
};

}  // namespace sdk
}  // namespace vln
