#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/concurrency/ThreadEnd.h"

namespace vln {
namespace agent {

// A small number for the calling thread, one bit of a few words each, leased at the thread's
// first call and given back when it ends: a thread takes the smallest number no live thread
// holds, so that the threads alive at one time have numbers of their own however many came and
// went before, and a structure that keeps one thing per number can let each thread use its own
// without a lock.
//
// The policy says how many numbers there are (kLeases), whether the thread may lease one at all
// (available(), fixed for the life of the process), what a thread gets when it may not or all
// are held (beyond(): kLeases or more, never a leased number), and whether a call made after
// the number went back at the thread's end (a ThreadEnd step, after the thread-local
// destructors), from a pthread key's destructor, still gets it (kKeptAfterEnd:
// the number then only ever picks a stripe, never an owner, as a new thread may hold it too) or
// gets kLeases. Each policy type has numbers of its own.
template <typename Policy>
class BitLease {
public:
    static constexpr std::size_t kLeases = Policy::kLeases;

    // The calling thread's number, leased at its first call. The number plus one is plain and
    // trivially destructible, so that it can still be read by calls made after the thread's
    // end gave the number back; defined inline with its constant initialiser, so that every caller reads
    // it with one load, without a call or a guard.
    static std::size_t ofThisThread() noexcept {
        const std::size_t plusOne = plusOne_;
        return plusOne != 0 ? plusOne - 1 : leaseOfThisThread();
    }

private:
    static constexpr std::size_t kWordBits = 64;
    static constexpr std::size_t kWords = (kLeases + kWordBits - 1) / kWordBits;

    // The bits of the word that stand for numbers.
    static constexpr std::uint64_t usedBitsOf(std::size_t word) {
        const std::size_t bits = kLeases - word * kWordBits;
        return bits >= kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }

    static std::size_t take() noexcept {
        if (!Policy::available()) {
            return Policy::beyond();
        }
        for (std::size_t word = 0; word < kWords; ++word) {
            const std::uint64_t used = usedBitsOf(word);
            std::uint64_t held = held_[word].load(std::memory_order_relaxed);
            while ((held & used) != used) {
                const auto free = static_cast<std::size_t>(__builtin_ctzll(~held));
                // Acquire: what the number's last holder wrote before it gave the number back,
                // such as counters it left at zero.
                if (held_[word].compare_exchange_weak(held, held | (std::uint64_t{1} << free),
                                                      std::memory_order_acquire, std::memory_order_relaxed)) {
                    return word * kWordBits + free;
                }
            }
        }
        return Policy::beyond();
    }

    // Gives the number back when the thread ends.
    static void giveBack() noexcept {
        const std::size_t number = plusOne_ - 1;
        if constexpr (!Policy::kKeptAfterEnd) {
            plusOne_ = kLeases + 1;
        }
        release(number);
    }

    static void release(std::size_t number) noexcept {
        held_[number / kWordBits].fetch_and(~(std::uint64_t{1} << (number % kWordBits)), std::memory_order_release);
    }

    // Out of line, so that the one-load path of ofThisThread stays small enough to inline into
    // every caller. A thread whose end steps ran already leases nothing: the number would not go
    // back.
    [[gnu::noinline, gnu::cold]] static std::size_t leaseOfThisThread() noexcept {
        std::size_t number = take();
        if (number < kLeases && !ThreadEnd::add(atEnd_)) {
            release(number);
            number = Policy::beyond();
        }
        plusOne_ = number + 1;
        return number;
    }

    // 0 before the thread's first call. Never destroyed, so valid whenever read; non-zero from
    // the first call on, also after the lease's end.
    static inline thread_local std::size_t plusOne_ = 0;
    // Added only by leaseOfThisThread, which runs while plusOne_ is 0, so never after the end.
    static inline thread_local ThreadEndStep atEnd_{giveBack};
    // Bit i of word w set: number w * 64 + i is held. Constant-initialised and trivially
    // destructible, so that threads the host left running may still take and give back numbers
    // while the process's static objects are destroyed.
    static inline std::array<std::atomic<std::uint64_t>, kWords> held_{};
};

}  // namespace agent
}  // namespace vln
