#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vln {
namespace agent {

// The objects one stripe of a pointer set holds, each by shared reference under its own
// address. The table is open-addressed (linear probing; a removal shifts the entries after it
// back instead of leaving a mark), so that putting and taking an entry allocate nothing and
// follow no node pointer: only a table that fills up past three quarters allocates, to double.
// A slot is empty when its reference is; a null object is never stored. Not synchronised: the
// stripe's lock guards it.
template <typename T>
class AddressTable {
public:
    using Reference = std::shared_ptr<T>;

    AddressTable() = default;
    AddressTable(const AddressTable&) = delete;
    AddressTable& operator=(const AddressTable&) = delete;

    // Stores the object under its address and leaves in object what the address held before
    // (empty if nothing), so that the caller releases it; should the table fail to grow,
    // nothing changed and object still holds the object.
    void put(Reference& object) {
        if ((size_ + 1) * 4 > capacity() * 3) {
            grow();
        }
        Reference& slot = slots_[positionOf(object.get())];
        if (!slot) {
            ++size_;
        }
        std::swap(slot, object);
    }

    // Null when the address is not held.
    const Reference* find(const T* address) const {
        if (size_ == 0) {
            return nullptr;
        }
        const Reference& slot = slots_[positionOf(address)];
        return slot ? &slot : nullptr;
    }

    // Removes the address and returns its reference, or an empty one when it was not held.
    Reference take(const T* address) {
        if (size_ == 0) {
            return Reference();
        }
        std::size_t hole = positionOf(address);
        Reference taken = std::move(slots_[hole]);
        if (!taken) {
            return taken;
        }
        --size_;
        // Each entry of the run after the hole moves into it unless its home lies cyclically
        // after the hole and up to where it sits, so that every entry stays reachable from its home.
        for (std::size_t next = (hole + 1) & mask_; slots_[next]; next = (next + 1) & mask_) {
            const std::size_t home = homeOf(slots_[next].get());
            const bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!reachable) {
                slots_[hole] = std::move(slots_[next]);
                hole = next;
            }
        }
        return taken;
    }

    std::size_t size() const { return size_; }

    // Moves every reference out into taken; the table keeps its room.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        for (std::size_t index = 0; size_ != 0 && index < capacity(); ++index) {
            if (slots_[index]) {
                taken.push_back(std::move(slots_[index]));
                --size_;
            }
        }
    }

private:
    static constexpr std::size_t kFirstCapacity = 8;

    std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

    // The stripe was chosen by the top bits of the same multiplicative hash; the bits below
    // them spread the addresses of one stripe.
    std::size_t homeOf(const T* address) const {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
        return static_cast<std::size_t>(((bits * 0x9E3779B97F4A7C15ULL) << 8) >> 40) & mask_;
    }

    // The slot holding the address, or the empty slot that ends its run. The table has room.
    std::size_t positionOf(const T* address) const {
        std::size_t index = homeOf(address);
        while (slots_[index] && slots_[index].get() != address) {
            index = (index + 1) & mask_;
        }
        return index;
    }

    // Every entry moves into a table twice as large, or, when that cannot be allocated, stays.
    void grow() {
        const std::size_t oldCapacity = capacity();
        const std::size_t newCapacity = oldCapacity == 0 ? kFirstCapacity : oldCapacity * 2;
        std::unique_ptr<Reference[]> old = std::exchange(slots_, std::make_unique<Reference[]>(newCapacity));
        mask_ = newCapacity - 1;
        for (std::size_t index = 0; index < oldCapacity; ++index) {
            if (old[index]) {
                slots_[positionOf(old[index].get())] = std::move(old[index]);
            }
        }
    }

    std::unique_ptr<Reference[]> slots_;
    // The capacity less one; the capacity is a power of two.
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace agent
}  // namespace vln
