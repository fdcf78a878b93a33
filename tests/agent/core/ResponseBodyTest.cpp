// An answer's body kept in blocks: it grows without moving, reads back as it came, and a parse
// through the reader lets go of each block once it has moved past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/ResponseBody.h"

namespace vln {
namespace agent {
namespace http {
namespace {

constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// The bytes 0, 1, ... 250, 0, 1 ...: a misplaced block shows as a wrong byte.
std::string countingBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// Appended in pieces of pieceBytes, as the transport writes what it receives.
ResponseBody bodyOf(const std::string& bytes, std::size_t pieceBytes) {
    ResponseBody body;
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) {
        const std::size_t count = std::min(pieceBytes, bytes.size() - at);
        body.append(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
    }
    return body;
}

// Whether the page holding the address belongs to a mapping of the process.
bool pageIsMapped(const void* address) {
    const auto pageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(pageBytes - 1));
    unsigned char resident = 0;
    return ::mincore(page, pageBytes, &resident) == 0 || errno != ENOMEM;
}

TEST(ResponseBody, ReadsBackWhatWasAppendedWhateverThePieces) {
    struct Case {
        std::size_t size;
        std::size_t pieceBytes;
    } const cases[] = {{0, 1}, {1, 1}, {4096, 4096}, {4097, 1000}, {3 << 20, kBodyPieceBytes}, {(3 << 20) + 7, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.pieceBytes);
        const std::string bytes = countingBytes(c.size);
        const ResponseBody body = bodyOf(bytes, c.pieceBytes);

        EXPECT_EQ(body.size(), c.size);
        EXPECT_EQ(body.text(), bytes);
        // Blocks double up to their largest size: what a body takes stays close to what it holds.
        EXPECT_LE(body.capacity(), std::max<std::size_t>(4096, c.size + (1 << 20)));
    }
}

TEST(ResponseBody, TheReaderHandsOutEachBlockOnceAndFreesItOnceMovedPast) {
    const std::string bytes = countingBytes((3 << 20) + 100);
    ResponseBody body = bodyOf(bytes, kBodyPieceBytes);
    std::string read;
    {
        ResponseBodyReader reader(body);
        const void* data = nullptr;
        int size = 0;
        while (reader.Next(&data, &size)) {
            // Of what was read before, nothing is held: only what is left, and the room in the
            // last block.
            EXPECT_LE(body.capacity(), bytes.size() - read.size() + (1 << 20));
            read.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        }
        EXPECT_EQ(reader.ByteCount(), static_cast<std::int64_t>(bytes.size()));
    }
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(body.capacity(), 0u);
}

TEST(ResponseBody, ALargeBlockGoesBackToTheSystemOnceTheReaderMovedPastIt) {
    // An allocator that has seen a large block freed keeps the next ones it frees, and so would
    // a sanitizer's quarantine.
    void* volatile large = std::malloc(8 << 20);
    std::free(large);
    const std::string bytes = countingBytes((3 << 20) + 100);
    ResponseBody body = bodyOf(bytes, kBodyPieceBytes);
    ResponseBodyReader reader(body);
    const void* data = nullptr;
    int size = 0;
    const void* largeBlock = nullptr;
    int largeBlocksPassed = 0;
    while (reader.Next(&data, &size)) {
        if (largeBlock != nullptr) {
            EXPECT_FALSE(pageIsMapped(largeBlock));
            ++largeBlocksPassed;
        }
        largeBlock = size == (1 << 20) ? data : nullptr;
    }
    EXPECT_EQ(largeBlocksPassed, 2);
}

TEST(ResponseBody, BackedUpAndSkippedBytesAreReadOnceAndInOrder) {
    const std::string bytes = countingBytes(3 << 20);
    ResponseBody body = bodyOf(bytes, kBodyPieceBytes);
    ResponseBodyReader reader(body);
    const void* data = nullptr;
    int size = 0;

    ASSERT_TRUE(reader.Next(&data, &size));
    reader.BackUp(10);
    ASSERT_TRUE(reader.Next(&data, &size));
    EXPECT_EQ(size, 10);
    const std::size_t firstBlock = bytes.size() - body.size() + 10;
    EXPECT_EQ(std::string(static_cast<const char*>(data), 10), bytes.substr(firstBlock - 10, 10));

    // Across the rest of the next block and into the one after it.
    const std::size_t skipped = (1 << 20) + 5;
    ASSERT_TRUE(reader.Skip(static_cast<int>(skipped)));
    ASSERT_TRUE(reader.Next(&data, &size));
    EXPECT_EQ(static_cast<const char*>(data)[0], bytes[firstBlock + skipped]);
    EXPECT_EQ(reader.ByteCount(), static_cast<std::int64_t>(firstBlock + skipped + size));

    EXPECT_FALSE(reader.Skip(static_cast<int>(bytes.size())));
    EXPECT_EQ(body.size(), 0u);
}

TEST(ResponseBody, AMessageParsesFromItsBlocksAndLeavesNothingHeld) {
    velanor::pb::Agent::AgentConfigResponse answer;
    answer.set_issuccess(true);
    answer.set_statusmessage(std::string(2 << 20, 's'));
    answer.set_controllerversion(std::string(1 << 20, 'v'));
    ResponseBody body = bodyOf(answer.SerializeAsString(), kBodyPieceBytes);

    velanor::pb::Agent::AgentConfigResponse parsed;
    {
        ResponseBodyReader reader(body);
        ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&reader));
    }

    EXPECT_EQ(parsed.SerializeAsString(), answer.SerializeAsString());
    EXPECT_EQ(body.capacity(), 0u);
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace vln
