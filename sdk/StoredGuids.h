#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vln {
namespace sdk {

// The GUIDs under which the application stored one handle in a GUID store of the SDK context,
// so that the handle can take every one of them out of the store when it ends: a GUID left
// behind would name a handle that no longer exists.
//
// Most handles are never stored: the GUIDs and the mutex that guards them are made by the first
// add, so that every other handle carries only what says whether they were.
class StoredGuids {
public:
    // False, keeping nothing, once the GUIDs were removed (the handle ended): the caller then
    // takes the GUID out of its store again, since nothing else would.
    bool add(const std::string& guid) {
        std::call_once(madeOnce_, [this] {
            stored_ = std::make_unique<Stored>();
            made_.store(true);
        });
        std::lock_guard<std::mutex> lock(stored_->mutex);
        stored_->guids.push_back(guid);
        if (removed_.load()) {
            stored_->guids.pop_back();
            return false;
        }
        return true;
    }

    // Hands each GUID to remove, which takes it out of its store; later adds are refused. Most
    // handles are never stored: their end takes no lock here.
    template <typename Remove>
    void removeAll(Remove remove) {
        removed_.store(true);
        if (!made_.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(stored_->mutex);
        for (const auto& guid : stored_->guids) {
            remove(guid);
        }
        stored_->guids.clear();
    }

private:
    struct Stored {
        // Guards guids.
        std::mutex mutex;
        std::vector<std::string> guids;
    };

    // Made once, by the first add; made_ publishes it to a removal.
    std::unique_ptr<Stored> stored_;
    std::once_flag madeOnce_;
    // An add writes made_ and then reads removed_; a removal writes removed_ and then reads
    // made_. Both sequentially consistent, at least one of them sees the other's write: either
    // the add refuses itself, or the removal waits on the mutex for the add and removes its GUID.
    std::atomic<bool> made_{false};
    std::atomic<bool> removed_{false};
};

}  // namespace sdk
}  // namespace vln
