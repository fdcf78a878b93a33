#include "sdk/LogFileRetention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "sdk/LogFileBackend.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace sdk {
namespace {

namespace fs = boost::filesystem;

std::atomic<int> refusedDeletes{0};

// A folder that refuses every delete, as one with the append-only attribute or a share without
// the right to delete does.
int refuseDelete(const char*) {
    refusedDeletes.fetch_add(1);
    errno = EPERM;
    return -1;
}

std::size_t entriesIn(const std::string& dir) {
    std::size_t count = 0;
    for (fs::directory_iterator entry(dir), end; entry != end; ++entry) {
        ++count;
    }
    return count;
}

// A folder that refuses deletes costs the rotations one delete in all, not one per file kept at
// each rotation, and is said once: 4,000 rotations, three files kept. Before, each rotation tried
// every file kept again (about 8 million deletes for as many rotations).
TEST(LogFileRetentionTest, AFolderThatRefusesDeletesIsTriedOnceAndSaidOnce) {
    constexpr int kRotations = 4000;
    const test::TempDirectory dir;
    refusedDeletes = 0;
    const std::string line(60, 'x');
    std::vector<std::string> notes;
    {
        auto retention = std::make_shared<LogFileRetention>(dir.path(), 3, 3 * 100, &refuseDelete);
        // Each line fills a file: every line after the first rotates.
        LogFileBackend backend(fs::path(dir.path()) / "sdk.%N.log", 100, retention);
        backend.scanForFiles("sdk");
        for (int i = 0; i <= kRotations; ++i) {
            ASSERT_TRUE(backend.writeLine(line));
            std::string note = backend.takeRetentionNote();
            if (!note.empty()) {
                notes.push_back(note);
            }
        }
    }
    EXPECT_EQ(refusedDeletes.load(), 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "Log files in " + dir.path() +
                            " cannot be deleted (Operation not permitted): the folder keeps them beyond the "
                            "configured limits");
    EXPECT_EQ(entriesIn(dir.path()), static_cast<std::size_t>(kRotations + 1));
}

struct NumberedFolder {
    const char* name;
    std::vector<std::string> files;
    std::uint64_t next;
};

class FileNumberTest : public ::testing::TestWithParam<NumberedFolder> {};

// The number of a logger's next file follows the highest number there, however many digits it
// has; past the largest a name can hold the numbering starts again at 0. Before, a number of ten
// digits or more went unseen: its file stayed for good and the numbering started again at 0.
TEST_P(FileNumberTest, TheNextFileFollowsTheHighestNumber) {
    const test::TempDirectory dir;
    for (const std::string& file : GetParam().files) {
        std::ofstream(dir.file(file)) << "line\n";
    }
    LogFileRetention retention(dir.path(), 100, 1 << 20, &::unlink);
    EXPECT_EQ(retention.scan("sdk"), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FileNumberTest,
    ::testing::Values(NumberedFolder{"Empty", {}, 0},
                      NumberedFolder{"NineDigits", {"sdk.3.log", "sdk.999999999.log"}, 1000000000},
                      NumberedFolder{"TenDigits", {"sdk.999999999.log", "sdk.1000000000.log"}, 1000000001},
                      NumberedFolder{"PastThirtyTwoBits", {"sdk.4294967296.log"}, 4294967297},
                      NumberedFolder{
                          "LargestNumber", {"sdk.7.log", "sdk.9999999999999999998.log"}, 9999999999999999999ULL},
                      NumberedFolder{"PastTheLargestNumber", {"sdk.7.log", "sdk.9999999999999999999.log"}, 0},
                      NumberedFolder{"OtherNames", {"sdk.12.txt", "sdk-web.40.log", "sdk.4a.log", "sdk..log"}, 0}),
    [](const ::testing::TestParamInfo<NumberedFolder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sdk
}  // namespace vln
