#pragma once

#include <functional>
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
    }

    // Hands each GUID to remove, which takes it out of its store.
    void removeAll(const std::function<void(const std::string& guid)>& remove) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& guid : guids_) {
            remove(guid);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> guids_;
};

}  // namespace sdk
}  // namespace vln
