// References to one object that threads take and let go of, each counted on its thread's stripe.

#include "agent/concurrency/StripedReferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace vln {
namespace agent {
namespace {

// A thread's reference leaves the counts other threads write alone: the fault it prevents is one
// count that every thread taking a reference writes.
TEST(StripedReferencesTest, AnotherThreadsReferenceLeavesThisThreadsCountAlone) {
    const StripedReferences<int> references(std::make_shared<int>(7));
    const std::shared_ptr<int> own = references.reference();
    const long ownCount = own.use_count();
    std::shared_ptr<int> other;
    std::thread([&] { other = references.reference(); }).join();
    EXPECT_EQ(own.get(), other.get());
    EXPECT_EQ(ownCount, own.use_count());
    EXPECT_EQ(7, *other);
}

// The object lives while the references or any reference handed out does, whichever goes last.
TEST(StripedReferencesTest, TheObjectLivesWhileAnyReferenceDoes) {
    const std::shared_ptr<int> target = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = target;
    std::optional<StripedReferences<int>> references(std::in_place, target);
    std::shared_ptr<int> own = references->reference();
    std::shared_ptr<int> other;
    std::thread([&] { other = references->reference(); }).join();
    references.reset();
    own.reset();
    EXPECT_FALSE(watch.expired());
    other.reset();
    EXPECT_EQ(1, watch.use_count()) << "only the test's own reference is left";
}

}  // namespace
}  // namespace agent
}  // namespace vln
