#include "agent/concurrency/ThreadEnd.h"

#include <pthread.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

// What the steps of the test's threads did; one thread at a time.
int firstRuns = 0;
int secondRuns = 0;
bool addedWhileRunning = false;
bool addedAfterTheEnd = true;

void runFirst() noexcept { ++firstRuns; }
void runSecond() noexcept { ++secondRuns; }
thread_local ThreadEndStep firstStep{runFirst};
thread_local ThreadEndStep secondStep{runSecond};

// A step that adds another while the steps run.
void runAndAddSecond() noexcept {
    ++firstRuns;
    addedWhileRunning = ThreadEnd::add(secondStep);
}
thread_local ThreadEndStep addingStep{runAndAddSecond};

// Runs life on a thread of its own and atEnd from a pthread key's destructor at its end, which
// runs after the thread's thread-local destructors, as a host's cleanup of that kind would.
void runThread(const std::function<void()>& life, const std::function<void()>& atEnd) {
    pthread_key_t key;
    ASSERT_EQ(0,
              ::pthread_key_create(&key, [](void* value) { (*static_cast<const std::function<void()>*>(value))(); }));
    std::thread([&] {
        ::pthread_setspecific(key, &atEnd);
        life();
    }).join();
    ::pthread_key_delete(key);
}

bool firstAdded = false;
bool secondAdded = false;

void addFirst() { firstAdded = ThreadEnd::add(firstStep) || firstAdded; }
void addSecond() { secondAdded = ThreadEnd::add(secondStep) || secondAdded; }
void nothing() {}

struct Case {
    const char* name;
    std::function<void()> life;
    std::function<void()> atEnd;
    // Whether the first step must be taken: nothing refuses it before the thread's end steps ran.
    bool firstTaken;
};

class ThreadEndTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        firstRuns = secondRuns = 0;
        firstAdded = secondAdded = false;
    }
};

// A step taken runs once; one refused (added from a key destructor that runs after the library's
// own) does not run. Which of the two keys' destructors the C library runs first depends on
// their numbers, which the test does not choose.
TEST_P(ThreadEndTest, EachStepTakenRunsOnceAtTheThreadsEnd) {
    runThread(GetParam().life, GetParam().atEnd);
    EXPECT_EQ(GetParam().firstTaken, firstAdded);
    EXPECT_EQ(firstAdded ? 1 : 0, firstRuns);
    EXPECT_EQ(secondAdded ? 1 : 0, secondRuns);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadEndTest,
                         testing::Values(Case{"AddedInLife", addFirst, nothing, true},
                                         // A thread whose only step comes from a key destructor, after its
                                         // thread-local destructors ran.
                                         Case{"AddedOnlyFromAKeyDestructor", nothing, addFirst, true},
                                         Case{"AddedInLifeAndAnotherFromAKeyDestructor", addFirst, addSecond, true},
                                         Case{"AddedTwice",
                                              [] {
                                                  addFirst();
                                                  addFirst();
                                              },
                                              nothing, true},
                                         Case{"AddedInLifeAndAgainFromAKeyDestructor", addFirst, addFirst, true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A step added while the steps run (a step's destructor that logs passes the fork gate, which
// takes a slot) runs too; one added after they ran is refused, as it would never run.
TEST(ThreadEndRunTest, AStepAddedWhileTheStepsRunRunsAndOneAddedAfterwardsIsRefused) {
    firstRuns = secondRuns = 0;
    addedWhileRunning = false;
    addedAfterTheEnd = true;
    pthread_key_t key;
    ASSERT_EQ(0, ::pthread_key_create(&key, [](void* value) {
                  // The second round: the steps ran in the first, where this key was set again.
                  if (value == &addedAfterTheEnd) {
                      addedAfterTheEnd = ThreadEnd::add(firstStep);
                      return;
                  }
                  ::pthread_setspecific(*static_cast<pthread_key_t*>(value), &addedAfterTheEnd);
              }));
    std::thread([&] {
        ::pthread_setspecific(key, &key);
        ASSERT_TRUE(ThreadEnd::add(addingStep));
    }).join();
    ::pthread_key_delete(key);
    EXPECT_TRUE(addedWhileRunning);
    EXPECT_EQ(1, firstRuns);
    EXPECT_EQ(1, secondRuns);
    EXPECT_FALSE(addedAfterTheEnd);
}

}  // namespace
}  // namespace agent
}  // namespace vln
