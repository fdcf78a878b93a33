#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/Guid.h"
#include "agent/core/NullLogger.h"

namespace vln {
namespace agent {
namespace {

// Version 4 in the third group, the RFC 4122 variant in the fourth, lower-case hex digits.
const std::regex kVersionFourGuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(GuidTest, ThreadsSeededApartDrawDistinctVersionFourGuids) {
    constexpr int kThreads = 8;
    constexpr int kGuidsPerThread = 1000;
    const NullLogger logger;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kGuidsPerThread; ++i) {
                drawn[t].push_back(generateGuid(logger));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::set<std::string> distinct;
    for (const auto& guids : drawn) {
        for (const std::string& guid : guids) {
            EXPECT_TRUE(std::regex_match(guid, kVersionFourGuid)) << guid;
            distinct.insert(guid);
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kGuidsPerThread), distinct.size());
}

// Two digits per byte in the bytes' order, high nibble first, letters in lower case: every
// nibble value in both places of a byte, in each of the five groups. The text appended after
// other text is the same, and reads back as the bytes.
TEST(GuidTest, TextWritesEachByteAsTwoDigitsInItsGroup) {
    const struct {
        GuidBytes bytes;
        const char* text;
    } cases[] = {
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
         "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0xff},
         "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1eff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guidText(c.bytes), c.text);
        std::string appended = "guid=";
        appendGuidText(c.bytes, appended);
        EXPECT_EQ(std::string("guid=") + c.text, appended);
        GuidBytes read{};
        ASSERT_TRUE(guidBytesOf(c.text, read)) << c.text;
        EXPECT_EQ(c.bytes, read);
    }
    const NullLogger logger;
    EXPECT_TRUE(std::regex_match(guidText(generateGuidBytes(logger)), kVersionFourGuid));
}

// A child process starts with a copy of its parent's generator; it must not hand out the
// GUIDs its parent is about to.
TEST(GuidTest, ForkedChildDoesNotRepeatItsParentsGuids) {
    const NullLogger logger;
    generateGuid(logger);
    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        const std::string guid = generateGuid(logger);
        const bool written = ::write(pipeEnds[1], guid.data(), guid.size()) == static_cast<ssize_t>(guid.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const std::string parentGuid = generateGuid(logger);
    std::string childGuid(36, '\0');
    const ssize_t got = ::read(pipeEnds[0], childGuid.data(), childGuid.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(36, got);
    EXPECT_TRUE(std::regex_match(childGuid, kVersionFourGuid)) << childGuid;
    EXPECT_NE(parentGuid, childGuid);
}

}  // namespace
}  // namespace agent
}  // namespace vln
