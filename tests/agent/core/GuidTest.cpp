#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// The three ways a process is duplicated: the C library's fork, which runs the fork handlers;
// _Fork, which runs none; and the raw system call, which the C library never sees.
pid_t forkByLibrary() { return ::fork(); }

pid_t forkWithoutHandlers() {
    using ForkFunction = pid_t (*)();
    // Looked up, as older C libraries have no _Fork; the system call then does what it does.
    if (const auto underscoreFork = reinterpret_cast<ForkFunction>(::dlsym(RTLD_DEFAULT, "_Fork"))) {
        return underscoreFork();
    }
    return static_cast<pid_t>(::syscall(SYS_fork));
}

pid_t cloneBySystemCall() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)); }

constexpr int kGuidsEach = 64;

std::vector<GuidBytes> drawGuids(const Logger& logger) {
    std::vector<GuidBytes> guids;
    for (int i = 0; i < kGuidsEach; ++i) {
        guids.push_back(generateGuidBytes(logger));
    }
    return guids;
}

// A child starts with a copy of its parent's memory, the parent's stream of GUIDs included:
// however it was made, none of the GUIDs it draws may be one that its parent draws.
TEST(GuidTest, ChildProcessNeverDrawsItsParentsGuids) {
    const struct {
        const char* name;
        pid_t (*duplicate)();
    } ways[] = {{"fork", forkByLibrary}, {"_Fork", forkWithoutHandlers}, {"clone", cloneBySystemCall}};
    const NullLogger logger;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // The stream is keyed and holds unused blocks when the process is duplicated.
        generateGuidBytes(logger);
        int pipeEnds[2];
        ASSERT_EQ(0, ::pipe(pipeEnds));
        const pid_t child = way.duplicate();
        ASSERT_NE(-1, child);
        if (child == 0) {
            const std::vector<GuidBytes> guids = drawGuids(logger);
            const std::size_t size = guids.size() * sizeof(GuidBytes);
            ::_exit(::write(pipeEnds[1], guids.data(), size) == static_cast<ssize_t>(size) ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        const std::vector<GuidBytes> parentGuids = drawGuids(logger);
        std::vector<GuidBytes> childGuids(kGuidsEach);
        const std::size_t size = childGuids.size() * sizeof(GuidBytes);
        std::size_t got = 0;
        ssize_t chunk = 0;
        while (got < size &&
               (chunk = ::read(pipeEnds[0], reinterpret_cast<char*>(childGuids.data()) + got, size - got)) > 0) {
            got += static_cast<std::size_t>(chunk);
        }
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(size, got);
        const std::set<GuidBytes> parentSet(parentGuids.begin(), parentGuids.end());
        int repeated = 0;
        for (const GuidBytes& guid : childGuids) {
            EXPECT_TRUE(std::regex_match(guidText(guid), kVersionFourGuid)) << guidText(guid);
            repeated += static_cast<int>(parentSet.count(guid));
        }
        EXPECT_EQ(0, repeated);
    }
}

// Draws a GUID when its thread ends, as an application's own thread-local object may.
struct GuidAtThreadEnd {
    std::string* guid = nullptr;
    ~GuidAtThreadEnd() {
        if (guid) {
            *guid = generateGuid(NullLogger());
        }
    }
};

// A thread-local object made before the thread's first GUID is destroyed after the thread's
// stream is, one made after it before: both still get a GUID.
TEST(GuidTest, ThreadLocalDestructorsGetGuidsBeforeAndAfterTheStreamEnds) {
    std::string late;
    std::string early;
    std::string drawn;
    std::thread([&] {
        thread_local GuidAtThreadEnd destroyedLast;
        destroyedLast.guid = &late;
        drawn = generateGuid(NullLogger());
        thread_local GuidAtThreadEnd destroyedFirst;
        destroyedFirst.guid = &early;
    }).join();
    for (const std::string* guid : {&drawn, &early, &late}) {
        EXPECT_TRUE(std::regex_match(*guid, kVersionFourGuid)) << *guid;
    }
    EXPECT_EQ(3u, std::set<std::string>({drawn, early, late}).size());
}

}  // namespace
}  // namespace agent
}  // namespace vln
