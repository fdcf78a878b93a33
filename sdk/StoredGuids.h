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
    void add(const std::string& guid) {
        std::lock_guard<std::mutex> lock(mutex_);
        guids_.push_back(guid);
        stored_.store(true);
    }

    // Hands each GUID to remove, which takes it out of its store. Most handles are never
    // stored: their end takes no lock here.
    template <typename Remove>
    void removeAll(Remove remove) const {
        if (!stored_.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& guid : guids_) {
            remove(guid);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> guids_;
    // Set with the first GUID, under the mutex: a removal that reads it unset comes before that
    // add, as if it had taken the mutex first.
    std::atomic<bool> stored_{false};
};

}  // namespace sdk
}  // namespace vln
