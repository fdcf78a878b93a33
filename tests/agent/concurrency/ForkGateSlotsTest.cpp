#include <pthread.h>

#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "agent/concurrency/ForkGate.h"
#include "tests/support/HeapInUse.h"

namespace vln {
namespace agent {
namespace {

// Threads whose only pass at the gate comes from a pthread key's destructor, which runs after
// their thread-local destructors: each gives its slot back at its end, so that the next takes it
// instead of adding one to the slots every fork walks.
TEST(ForkGateSlotsTest, ThreadsPassingOnlyFromAKeyDestructorTakeTheSlotsOfThoseBefore) {
    constexpr int kBatches = 4;
    constexpr int kThreadsPerBatch = 400;
    pthread_key_t key;
    ASSERT_EQ(0, ::pthread_key_create(&key, [](void*) { const ForkGate gate; }));
    std::size_t heapAfterFirst = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        for (int t = 0; t < kThreadsPerBatch; ++t) {
            std::thread([key] { ::pthread_setspecific(key, &key); }).join();
        }
        if (batch == 0) {
            heapAfterFirst = test::heapInUse();
        }
    }
    ::pthread_key_delete(key);
    // Before, each thread left a slot of 64 bytes behind, and an entry of the C library's list of
    // thread-local destructors it never ran.
    EXPECT_LT(test::heapInUse(), heapAfterFirst + 8 * 1024);
}

}  // namespace
}  // namespace agent
}  // namespace vln
