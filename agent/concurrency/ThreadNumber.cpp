#include "agent/concurrency/ThreadNumber.h"

#include <atomic>

namespace vln {
namespace agent {

namespace {

std::atomic<std::size_t> nextNumber{0};

// The number plus one, 0 until the thread first asks: a constant-initialised thread-local is
// read without the guard that a run-time initialiser would put on every call.
thread_local std::size_t numberPlusOne = 0;

}  // namespace

std::size_t threadNumber() {
    if (numberPlusOne == 0) {
        numberPlusOne = nextNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return numberPlusOne - 1;
}

}  // namespace agent
}  // namespace vln
