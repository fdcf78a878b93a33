#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vln {
namespace agent {

// The bits of an address mixed before a multiplication spreads them: the blocks an allocator hands
// several threads lie on arithmetic progressions, often of one stride, which a multiplication
// alone maps onto shifted copies of one pattern, so that two threads' blocks met on whole runs of
// stripes at once. Folding the address onto itself 11 bits lower first makes each block's low
// bits depend on the 2 KiB span it lies in, which breaks the progression. A striped map picks the
// stripe by the top bits and a table the slot by the bits from 32 up.
template <typename Key>
std::uint64_t addressHash(Key key) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return (bits ^ (bits >> 11)) * 0x9E3779B97F4A7C15ULL;
}

// The values one stripe of a striped address map holds, each under an address. The first entry
// is kept inline, beside the stripe's lock: a map with many more stripes than live entries has
// mostly stripes of at most one, which then touch one cache line and allocate nothing. Entries
// beyond it go into a table that is open-addressed (linear probing; a removal shifts the entries
// after it back instead of leaving a mark), so that putting and taking an entry allocate nothing
// and follow no node pointer: only a table that fills up past three quarters allocates, to
// double. An address is held inline or in the table, never in both. A slot is empty when its
// address is null; a null address is never stored. Not synchronised: the stripe's lock guards it.
template <typename Key, typename Value>
class AddressTable {
public:
    AddressTable() = default;
    AddressTable(const AddressTable&) = delete;
    AddressTable& operator=(const AddressTable&) = delete;

    // Stores the value under the address, which is not null, and leaves in value what the address
    // held before (empty if nothing), so that the caller releases it; should the table fail to
    // grow, nothing changed and value still holds the value.
    void put(Key key, Value& value) {
        if (first_.key == key) {
            std::swap(first_.value, value);
            return;
        }
        if (first_.key == nullptr && findInTable(key) == nullptr) {
            first_.key = key;
            std::swap(first_.value, value);
            return;
        }
        if ((size_ + 1) * 4 > capacity() * 3) {
            grow();
        }
        Slot& slot = slots_[positionOf(key)];
        if (slot.key == nullptr) {
            slot.key = key;
            ++size_;
        }
        std::swap(slot.value, value);
    }

    // Null when the address is not held.
    const Value* find(Key key) const { return holdsInline(key) ? &first_.value : findInTable(key); }

    // Removes the address and returns its value, or an empty one when it was not held.
    Value take(Key key) {
        if (holdsInline(key)) {
            first_.key = nullptr;
            return std::exchange(first_.value, Value());
        }
        if (size_ == 0) {
            return Value();
        }
        std::size_t hole = positionOf(key);
        if (slots_[hole].key == nullptr) {
            return Value();
        }
        Value taken = std::move(slots_[hole].value);
        slots_[hole].key = nullptr;
        --size_;
        // Each entry of the run after the hole moves into it unless its home lies cyclically after
        // the hole and up to where it sits, so that every entry stays reachable from its home.
        for (std::size_t next = (hole + 1) & mask_; slots_[next].key != nullptr; next = (next + 1) & mask_) {
            const std::size_t home = homeOf(slots_[next].key);
            const bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!reachable) {
                slots_[hole].key = std::exchange(slots_[next].key, nullptr);
                slots_[hole].value = std::move(slots_[next].value);
                hole = next;
            }
        }
        return taken;
    }

    std::size_t size() const { return size_ + (first_.key != nullptr ? 1 : 0); }

    // Moves every value the predicate accepts out into taken; the table keeps its room.
    template <typename Taken, typename Predicate>
    void takeAll(std::vector<Taken>& taken, Predicate accept) {
        if (first_.key != nullptr && accept(std::as_const(first_.value))) {
            taken.push_back(take(first_.key));
        }
        // A removal shifts later entries back into the hole, so the slot is looked at again; an
        // entry shifted back across the table's end is looked at twice, never skipped.
        for (std::size_t index = 0; size_ != 0 && index < capacity();) {
            Slot& slot = slots_[index];
            if (slot.key != nullptr && accept(std::as_const(slot.value))) {
                taken.push_back(std::move(slot.value));
                take(slot.key);
            } else {
                ++index;
            }
        }
    }

    // Moves every value out into taken; the table keeps its room.
    template <typename Taken>
    void takeAll(std::vector<Taken>& taken) {
        if (first_.key != nullptr) {
            taken.push_back(take(first_.key));
        }
        for (std::size_t index = 0; size_ != 0 && index < capacity(); ++index) {
            Slot& slot = slots_[index];
            if (slot.key != nullptr) {
                taken.push_back(std::move(slot.value));
                slot.key = nullptr;
                --size_;
            }
        }
    }

private:
    static constexpr std::size_t kFirstCapacity = 8;

    struct Slot {
        Key key = nullptr;
        Value value{};
    };

    std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

    // The stripe was chosen by the top bits of the same hash; bits 32 and up, below them for every
    // table of fewer than 2^16 slots, spread the addresses of one stripe.
    std::size_t homeOf(Key key) const { return static_cast<std::size_t>(addressHash(key) >> 32) & mask_; }

    // An empty inline slot's null address matches no address asked for, null included.
    bool holdsInline(Key key) const { return key != nullptr && first_.key == key; }

    const Value* findInTable(Key key) const {
        if (size_ == 0) {
            return nullptr;
        }
        const Slot& slot = slots_[positionOf(key)];
        return slot.key != nullptr ? &slot.value : nullptr;
    }

    // The slot holding the address, or the empty slot that ends its run. The table has room.
    std::size_t positionOf(Key key) const {
        std::size_t index = homeOf(key);
        while (slots_[index].key != nullptr && slots_[index].key != key) {
            index = (index + 1) & mask_;
        }
        return index;
    }

    // Every entry moves into a table twice as large, or, when that cannot be allocated, stays.
    void grow() {
        const std::size_t oldCapacity = capacity();
        const std::size_t newCapacity = oldCapacity == 0 ? kFirstCapacity : oldCapacity * 2;
        std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(newCapacity));
        mask_ = newCapacity - 1;
        for (std::size_t index = 0; index < oldCapacity; ++index) {
            if (old[index].key != nullptr) {
                Slot& slot = slots_[positionOf(old[index].key)];
                slot.key = old[index].key;
                slot.value = std::move(old[index].value);
            }
        }
    }

    // The entry held inline; its key is null when there is none.
    Slot first_;
    std::unique_ptr<Slot[]> slots_;
    // The capacity less one; the capacity is a power of two.
    std::size_t mask_ = 0;
    // The entries of the table, without the inline one.
    std::size_t size_ = 0;
};

}  // namespace agent
}  // namespace vln
