#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

namespace vln {
namespace agent {

// A small value that many threads read on every request and a configuration rarely replaces.
// A reader writes nothing: it copies the value between two reads of a sequence count and tries
// again when a replacement overlapped its copy (the count was odd, or moved), so every thread
// reads its own cached copy of the line until the next replacement. A writer makes the count odd,
// writes, and makes it even again; writers take turns on the odd count. The value is kept in
// atomic words, so that a reader racing a writer reads torn words it then throws away, never
// undefined memory.
//
// The lock has cache lines of its own: a neighbour written on every request (a reference count,
// a counter) would make every reader miss the line again and again.
template <typename Value>
class alignas(64) SeqLock {
    static_assert(std::is_trivially_copyable_v<Value>, "the value is copied word by word");

public:
    explicit SeqLock(const Value& value = Value()) { store(value); }
    SeqLock(const SeqLock&) = delete;
    SeqLock& operator=(const SeqLock&) = delete;

    Value load() const {
        Words words;
        for (;;) {
            const std::uint64_t before = sequence_.load(std::memory_order_acquire);
            if ((before & 1U) == 0) {
                copyWords(words, std::make_index_sequence<kWords>());
                std::atomic_thread_fence(std::memory_order_acquire);
                if (sequence_.load(std::memory_order_relaxed) == before) {
                    Value value;
                    std::memcpy(static_cast<void*>(&value), words.data(), sizeof(Value));
                    return value;
                }
            }
            // A writer is between its two counts: a few stores, unless it was preempted.
            std::this_thread::yield();
        }
    }

    void store(const Value& value) {
        Words words{};
        std::memcpy(words.data(), &value, sizeof(Value));
        std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        while ((sequence & 1U) != 0 ||
               !sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            if ((sequence & 1U) != 0) {
                std::this_thread::yield();
                sequence = sequence_.load(std::memory_order_relaxed);
            }
        }
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i) {
            words_[i].store(words[i], std::memory_order_relaxed);
        }
        sequence_.store(sequence + 2, std::memory_order_release);
    }

private:
    // Unrolled: a loop over the few words cost readers more than the copy itself.
    template <std::size_t... Index>
    void copyWords(std::array<std::uint64_t, sizeof...(Index)>& words, std::index_sequence<Index...>) const {
        ((words[Index] = words_[Index].load(std::memory_order_relaxed)), ...);
    }

    static constexpr std::size_t kWords = (sizeof(Value) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    using Words = std::array<std::uint64_t, kWords>;

    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

}  // namespace agent
}  // namespace vln
