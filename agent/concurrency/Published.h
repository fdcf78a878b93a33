#pragma once

#include <atomic>

namespace vln {
namespace agent {

// A value that threads read without a lock while another replaces it: a reader that loads a
// stored value also sees everything its writer did before the store (release store, acquire
// load), so a pointer to an object built before it, or a flag set after the data it vouches
// for, needs no lock of its own. Compiles to the plain atomic operations.
template <class T>
class Published {
public:
    static_assert(std::atomic<T>::is_always_lock_free, "readers must never wait on a hidden lock");

    constexpr Published() noexcept : value_{} {}
    constexpr explicit Published(T value) noexcept : value_(value) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    T load() const noexcept { return value_.load(std::memory_order_acquire); }
    void store(T value) noexcept { value_.store(value, std::memory_order_release); }

private:
    std::atomic<T> value_;
};

}  // namespace agent
}  // namespace vln
