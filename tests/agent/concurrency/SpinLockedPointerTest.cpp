/*
 * Checks a shared pointer holder whose exchange returns the old object, while copies loaded
 * earlier keep that object alive.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/concurrency/SpinLockedPointer.h"

namespace vln {
namespace agent {
namespace {

TEST(SpinLockedPointerTest, AnExchangeHandsThePreviousObjectBackWhileAReaderKeepsItsCopy) {
    SpinLockedPointer<std::string> pointer(std::make_shared<std::string>("first"));
    const std::shared_ptr<std::string> read = pointer.load();

    const std::shared_ptr<std::string> previous = pointer.exchange(std::make_shared<std::string>("second"));

    // Compares addresses, not text: the exchange must return the very object that was loaded.
    EXPECT_EQ(previous, read);
    EXPECT_EQ("first", *read);
    EXPECT_EQ("second", *pointer.load());
}

TEST(SpinLockedPointerTest, EmptyUntilAnObjectIsStoredAndEmptiedByNull) {
    SpinLockedPointer<int> pointer;
    EXPECT_EQ(nullptr, pointer.load());
    pointer.exchange(std::make_shared<int>(1));
    // The returned pointer is discarded, which drops that reference to the integer.
    pointer.exchange(nullptr);
    EXPECT_EQ(nullptr, pointer.load());
}

}  // namespace
}  // namespace agent
}  // namespace vln
