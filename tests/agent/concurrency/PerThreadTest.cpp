#include "agent/concurrency/PerThread.h"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/AtThreadEnd.h"

namespace vln {
namespace agent {
namespace {

int objectsMade = 0;
int objectsDestroyed = 0;

struct CountedObject {
    CountedObject() { ++objectsMade; }
    explicit CountedObject(AfterThreadEnd) {}
    ~CountedObject() { ++objectsDestroyed; }
    int uses = 0;
};

// A thread whose first call comes from a pthread key's destructor, after its thread-local
// destructors ran: its object is objectsDestroyed at its end all the same.
TEST(PerThreadTest, AnObjectFirstMadeFromAKeyDestructorIsDestroyedAtTheThreadsEnd) {
    objectsMade = objectsDestroyed = 0;
    pthread_key_t key;
    ASSERT_EQ(0, ::pthread_key_create(&key, [](void*) { ++PerThread<CountedObject>::ofThisThreadOrStandIn().uses; }));
    for (int t = 0; t < 3; ++t) {
        std::thread([key] { ::pthread_setspecific(key, &key); }).join();
    }
    ::pthread_key_delete(key);
    EXPECT_EQ(3, objectsMade);
    EXPECT_EQ(3, objectsDestroyed);
}

// A call after the thread's end objectsDestroyed its object gets the stand-in, which is never objectsDestroyed,
// and makes no object again.
TEST(PerThreadTest, ACallAfterTheObjectIsGoneGetsTheStandIn) {
    objectsMade = objectsDestroyed = 0;
    CountedObject* late = nullptr;
    test::runLateAtThreadEnd([] { ++PerThread<CountedObject>::ofThisThreadOrStandIn().uses; },
                             [&] { late = PerThread<CountedObject>::ofThisThread(); });
    EXPECT_EQ(nullptr, late);
    EXPECT_EQ(1, objectsMade);
    EXPECT_EQ(1, objectsDestroyed);
}

}  // namespace
}  // namespace agent
}  // namespace vln
