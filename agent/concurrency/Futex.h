#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace vln {
namespace agent {

// The kernel's wait on a word of this process: a thread sleeps while the word holds what it
// last read, and a thread that changes the word wakes the sleepers. Nothing is missed between
// the read and the sleep, since the kernel compares the word again as it puts the thread to
// sleep. A sleep may also end for no reason (a signal, a spurious wake): waiters read the word
// again and decide.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

inline std::uint32_t* kernelWord(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while word holds expected.
inline void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, kernelWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Sleeps while word holds expected, at most for the time given.
inline void sleepWhileAtMost(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                             const ::timespec& longest) noexcept {
    ::syscall(SYS_futex, kernelWord(word), FUTEX_WAIT_PRIVATE, expected, &longest, nullptr, 0);
}

inline void wakeOne(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, kernelWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void wakeAll(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, kernelWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace agent
}  // namespace vln
