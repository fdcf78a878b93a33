#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/AesCounterStream.h"
#include "agent/core/SystemRandom.h"

namespace vln {
namespace agent {
namespace {

// The kernel's calls, with getrandom failing as a kernel without it (ENOSYS) or a seccomp filter
// (EPERM) makes it fail, and the random device failing its first reads: each counted.
class ScriptedRandomCalls : public RandomCalls {
public:
    explicit ScriptedRandomCalls(int getrandomError, int deviceFailures = 0)
        : getrandomError_(getrandomError), deviceFailures_(deviceFailures) {}

    ssize_t getrandom(std::uint8_t* bytes, std::size_t count) const override {
        ++getrandomCalls;
        if (getrandomError_ != 0) {
            errno = getrandomError_;
            return -1;
        }
        return kernelRandomCalls().getrandom(bytes, count);
    }

    void readDevice(std::uint8_t* bytes, std::size_t count) const override {
        ++deviceReads;
        if (deviceFailures_ > 0) {
            --deviceFailures_;
            throw std::system_error(ENOENT, std::generic_category(), "open /dev/urandom");
        }
        kernelRandomCalls().readDevice(bytes, count);
    }

    mutable int getrandomCalls = 0;
    mutable int deviceReads = 0;

private:
    const int getrandomError_;
    mutable int deviceFailures_;
};

// A kernel that lacks or refuses getrandom has the device read instead; any other failure of
// getrandom is the caller's to see, with its error number, and does not reach for the device.
TEST(SystemRandomTest, GetrandomRefusedReadsTheDeviceOtherFailuresAreThrown) {
    const struct {
        int getrandomError;
        int deviceReads;
        int thrownError;  // 0: the bytes are filled
    } cases[] = {{0, 0, 0}, {ENOSYS, 1, 0}, {EPERM, 1, 0}, {EFAULT, 0, EFAULT}, {EIO, 0, EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.getrandomError);
        const ScriptedRandomCalls calls(c.getrandomError);
        // 64 random bytes are all zero once in 2^512.
        std::vector<std::uint8_t> bytes(64, 0);
        int thrownError = 0;
        try {
            fillFromSystemRandom(bytes.data(), bytes.size(), calls);
        } catch (const std::system_error& e) {
            thrownError = e.code().value();
        }
        EXPECT_EQ(c.thrownError, thrownError);
        EXPECT_EQ(c.deviceReads, calls.deviceReads);
        if (c.thrownError == 0) {
            EXPECT_NE(std::vector<std::uint8_t>(64, 0), bytes);
        }
    }
}

// Where getrandom is refused, a GUID stream still draws: the device keys it in one read, and
// the pages of blocks after the first cost no read at all. A device that fails leaves the stream
// unkeyed, so the next draw keys it.
TEST(SystemRandomTest, AStreamKeysFromTheDeviceOnceWhereGetrandomIsRefused) {
    // Four pages of blocks.
    constexpr int kBlocks = 1000;
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(refusal);
        const ScriptedRandomCalls calls(refusal);
        const std::unique_ptr<AesCounterStream> stream = AesCounterStream::create(calls);
        ASSERT_NE(nullptr, stream);
        std::set<AesCounterStream::Block> drawn;
        for (int i = 0; i < kBlocks; ++i) {
            drawn.insert(stream->next());
        }
        EXPECT_EQ(static_cast<std::size_t>(kBlocks), drawn.size());
        EXPECT_EQ(1, calls.getrandomCalls);
        EXPECT_EQ(1, calls.deviceReads);
    }

    const ScriptedRandomCalls failingOnce(ENOSYS, 1);
    const std::unique_ptr<AesCounterStream> stream = AesCounterStream::create(failingOnce);
    ASSERT_NE(nullptr, stream);
    EXPECT_THROW(stream->next(), std::system_error);
    const AesCounterStream::Block first = stream->next();
    EXPECT_NE(first, stream->next());
    EXPECT_EQ(2, failingOnce.deviceReads);
}

}  // namespace
}  // namespace agent
}  // namespace vln
