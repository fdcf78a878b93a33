#include "agent/concurrency/ThreadNumber.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace vln {
namespace agent {

namespace {

// Numbers below kReusedNumbers are given back when their thread ends; threads beyond them alive
// at once take numbers above that are never given back.
constexpr std::size_t kWordBits = 64;
constexpr std::size_t kReusedNumbers = 64 * kWordBits;

// Bit i of word w set: number w * 64 + i is held. Constant-initialised and trivially
// destructible, so that threads the host left running may still take and give back numbers
// while the process's static objects are destroyed.
std::array<std::atomic<std::uint64_t>, kReusedNumbers / kWordBits> heldNumbers{};
std::atomic<std::size_t> nextUnreusedNumber{kReusedNumbers};

std::size_t takeNumber() noexcept {
    for (std::size_t word = 0; word < heldNumbers.size(); ++word) {
        std::uint64_t held = heldNumbers[word].load(std::memory_order_relaxed);
        while (held != ~std::uint64_t{0}) {
            const auto free = static_cast<std::size_t>(__builtin_ctzll(~held));
            if (heldNumbers[word].compare_exchange_weak(held, held | (std::uint64_t{1} << free),
                                                        std::memory_order_relaxed)) {
                return word * kWordBits + free;
            }
        }
    }
    return nextUnreusedNumber.fetch_add(1, std::memory_order_relaxed);
}

// Gives the number back when the thread ends; the thread's number plus one stays for later
// destructors.
struct NumberLease {
    std::size_t number = kReusedNumbers;
    ~NumberLease() {
        if (number < kReusedNumbers) {
            heldNumbers[number / kWordBits].fetch_and(~(std::uint64_t{1} << (number % kWordBits)),
                                                      std::memory_order_relaxed);
        }
    }
};

thread_local NumberLease numberLease;

}  // namespace

std::size_t thread_number_detail::takeNumberOfThread() {
    const std::size_t number = takeNumber();
    numberLease.number = number;
    numberPlusOne = number + 1;
    return number;
}

}  // namespace agent
}  // namespace vln
