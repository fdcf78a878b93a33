#pragma once

#include <atomic>
#include <cstdint>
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
// add, so that every other handle carries only one word, which holds where they are and whether
// they were removed.
class StoredGuids {
public:
    StoredGuids() = default;
    StoredGuids(const StoredGuids&) = delete;
    StoredGuids& operator=(const StoredGuids&) = delete;
    ~StoredGuids() {
        if (Stored* const stored = storedOf(word_.load(std::memory_order_acquire))) {
            destroy(stored);
        }
    }

    // False, keeping nothing, once the GUIDs were removed (the handle ended): the caller then
    // takes the GUID out of its store again, since nothing else would.
    bool add(const std::string& guid) {
        Stored* const stored = made();
        if (stored == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> lock(stored->mutex);
        stored->guids.push_back(guid);
        if ((word_.load() & kRemoved) != 0) {
            stored->guids.pop_back();
            return false;
        }
        return true;
    }

    // Hands each GUID to remove, which takes it out of its store; later adds are refused. Most
    // handles are never stored: their end takes no lock here.
    template <typename Remove>
    void removeAll(Remove remove) {
        Stored* const stored = storedOf(word_.fetch_or(kRemoved));
        if (stored == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(stored->mutex);
        for (const auto& guid : stored->guids) {
            remove(guid);
        }
        stored->guids.clear();
    }

private:
    struct Stored {
        // Guards guids.
        std::mutex mutex;
        std::vector<std::string> guids;
    };

    // The low bit of the word; a Stored's address never has it.
    static constexpr std::uintptr_t kRemoved = 1;
    static_assert(alignof(Stored) > kRemoved, "the removal's bit is free in a Stored's address");

    static Stored* storedOf(std::uintptr_t word) { return reinterpret_cast<Stored*>(word & ~kRemoved); }
    // Out of line: the handles that were never stored, nearly all, only check for the GUIDs.
    [[gnu::noinline]] static void destroy(Stored* stored) { delete stored; }

    // The GUIDs, made by the first add that finds none; null when the removal came first.
    Stored* made() {
        std::uintptr_t word = word_.load();
        if (word != 0) {
            return storedOf(word);
        }
        auto stored = std::make_unique<Stored>();
        if (word_.compare_exchange_strong(word, reinterpret_cast<std::uintptr_t>(stored.get()))) {
            return stored.release();
        }
        // Another add made them first, or the removal came: the word says which.
        return storedOf(word);
    }

    // The address of the GUIDs once made, with kRemoved once removed. An add installs them and
    // reads the bit after its GUID is in; a removal sets the bit and reads the address in one
    // step: either the add finds the bit and refuses itself, or the removal finds the GUIDs and
    // waits on their mutex for the add, then removes its GUID.
    std::atomic<std::uintptr_t> word_{0};
};

}  // namespace sdk
}  // namespace vln
