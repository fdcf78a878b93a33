#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "agent/concurrency/PerThread.h"

namespace vln {
namespace agent {

namespace thread_memo_detail {

// Whether the memo is the stand-in for the memos of threads that ended, which keeps nothing. A
// memo of trivially destructible entries is never destroyed, so needs none: it is
// constant-initialised and read without the guard of a thread-local initialised at run time.
template <bool kTriviallyDestructible>
class StandIn {
protected:
    static constexpr bool keepsNothing() { return false; }
};

template <>
class StandIn<false> {
protected:
    StandIn() = default;
    explicit StandIn(AfterThreadEnd) : keepsNothing_(true) {}
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn() = default;
    bool keepsNothing() const { return keepsNothing_; }

private:
    const bool keepsNothing_ = false;
};

}  // namespace thread_memo_detail

// What a thread found last in structures that other objects own (a registry's table, a store's
// map, the header written for a hop), so that its next look-up of the same thing is served without
// a hash, a search or a lock: a thread runs the same few requests, exit calls and backends over and
// over.
//
// An entry is only as good as the structure it was found in. Each slot notes the entry's owner, a
// number no other live owner has (0 is none), and the owner's count of changes when the entry was
// kept, and gives the entry back only while both are unchanged: an owner passes every thread's
// entries by with one increment of its count, and an owner gone, or another at its address, never
// sees the entries of one before it. The caller's test then says whether the entry is the one it
// looks for. Direct-mapped: the caller's bits (an address, a mix of a text's bytes) pick the slot,
// spread by a multiplicative hash, and an entry kept there replaces the one before.
//
// One per thread for each entry type (ofThisThread), so each user has an entry type of its own;
// touched only by its thread, so nothing is locked.
template <typename Entry, std::size_t kSlots = 1>
class ThreadMemo : thread_memo_detail::StandIn<std::is_trivially_destructible_v<Entry>> {
    using Base = thread_memo_detail::StandIn<std::is_trivially_destructible_v<Entry>>;

public:
    static_assert(kSlots != 0 && (kSlots & (kSlots - 1)) == 0, "the slot is picked by the top bits of a hash");

    ThreadMemo() = default;
    // The stand-in for the memos of threads that ended: it finds nothing, as it holds nothing, and
    // keeps nothing.
    explicit ThreadMemo(AfterThreadEnd after) : Base(after) {}
    ThreadMemo(const ThreadMemo&) = delete;
    ThreadMemo& operator=(const ThreadMemo&) = delete;

    // The calling thread's memo of this entry type. A call made after the thread's end destroyed
    // the memo (from a pthread key's destructor) gets the stand-in, which keeps nothing.
    static ThreadMemo& ofThisThread() noexcept {
        if constexpr (std::is_trivially_destructible_v<Entry>) {
            // Never destroyed, so valid whenever read.
            thread_local ThreadMemo memo;
            return memo;
        } else {
            return PerThread<ThreadMemo>::ofThisThreadOrStandIn();
        }
    }

    // The entry kept in the slot the bits pick, by that owner at that count of changes, when the
    // test accepts it (it is called only on such an entry); null otherwise.
    template <typename Accepts>
    const Entry* find(std::uint64_t pick, std::uint64_t owner, std::uint64_t changes, Accepts accepts) const {
        const Slot& slot = slots_[slotOf(pick)];
        if (slot.owner != owner || slot.changes != changes || !accepts(slot.entry)) {
            return nullptr;
        }
        return &slot.entry;
    }

    // Keeps the entry in the slot the bits pick, for that owner at that count of changes.
    void keep(std::uint64_t pick, std::uint64_t owner, std::uint64_t changes, Entry entry) {
        if (this->keepsNothing()) {
            return;
        }
        Slot& slot = slots_[slotOf(pick)];
        slot.owner = owner;
        slot.changes = changes;
        slot.entry = std::move(entry);
    }

    // A memo of one slot needs no bits to pick it.
    template <typename Accepts>
    const Entry* find(std::uint64_t owner, std::uint64_t changes, Accepts accepts) const {
        static_assert(kSlots == 1, "the bits pick one of the slots");
        return find(0, owner, changes, accepts);
    }
    void keep(std::uint64_t owner, std::uint64_t changes, Entry entry) {
        static_assert(kSlots == 1, "the bits pick one of the slots");
        keep(0, owner, changes, std::move(entry));
    }

private:
    struct Slot {
        std::uint64_t owner = 0;
        std::uint64_t changes = 0;
        Entry entry{};
    };

    static std::size_t slotOf(std::uint64_t pick) {
        if constexpr (kSlots == 1) {
            return 0;
        } else {
            constexpr int kSlotBits = __builtin_ctzll(kSlots);
            return static_cast<std::size_t>((pick * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
        }
    }

    std::array<Slot, kSlots> slots_{};
};

}  // namespace agent
}  // namespace vln
