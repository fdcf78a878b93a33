#include "agent/concurrency/ReaderSlot.h"

#include <atomic>
#include <cstdint>

#include "agent/concurrency/AsymmetricFence.h"

namespace vln {
namespace agent {

namespace {

static_assert(kReaderSlots <= 32, "the leases are the bits of one word");

// Bit i set: slot i is leased.
std::atomic<std::uint32_t> leasedSlots{0};

std::size_t leaseSlot() noexcept {
    if (!asymmetric_fence::available()) {
        return kNoReaderSlot;
    }
    std::uint32_t leased = leasedSlots.load(std::memory_order_relaxed);
    while (leased != ~std::uint32_t{0}) {
        const std::size_t free = static_cast<std::size_t>(__builtin_ctz(~leased));
        // Acquire: the slot's counters as the thread that held it last left them, at zero.
        if (leasedSlots.compare_exchange_weak(leased, leased | (std::uint32_t{1} << free), std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return free;
        }
    }
    return kNoReaderSlot;
}

// Gives the slot back when the thread ends; a call made after that, from another thread-local's
// destructor, counts without a slot.
struct SlotLease {
    std::size_t slot = kNoReaderSlot;
    ~SlotLease() {
        reader_slot_detail::slotPlusOne = kNoReaderSlot + 1;
        if (slot != kNoReaderSlot) {
            leasedSlots.fetch_and(~(std::uint32_t{1} << slot), std::memory_order_release);
        }
    }
};

thread_local SlotLease lease;

}  // namespace

std::size_t reader_slot_detail::leaseSlotOfThread() noexcept {
    const std::size_t slot = leaseSlot();
    lease.slot = slot;
    slotPlusOne = slot + 1;
    return slot;
}

}  // namespace agent
}  // namespace vln
