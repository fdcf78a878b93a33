#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The lines of the library's sources that match the pattern, as "file:line: text".
std::vector<std::string> linesMatching(const std::regex& pattern) {
    const fs::path root(VLN_SOURCE_DIR);
    std::vector<std::string> found;
    for (const char* folder : {"agent", "sdk"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
                continue;
            }
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                if (std::regex_search(line, pattern)) {
                    found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) + ": " +
                                    line);
                }
            }
        }
    }
    return found;
}

// The free atomic functions of a std::shared_ptr take a mutex of a pool that the C++ runtime
// shares with every such call of the process, the host's own included, and those of a
// boost::shared_ptr a spin lock of a pool of Boost's alike: a child forked while another thread
// held one waits for it for ever. SpinLockedPointer takes a lock of its own.
TEST(RuntimeLocksTest, NoSharedPointerIsReadOrWrittenThroughTheRuntimesMutexPool) {
    const std::regex call(R"re((std|boost)::atomic_(load|store|exchange|compare_exchange_\w+)(_explicit)?\s*\()re");
    const std::vector<std::string> found = linesMatching(call);
    EXPECT_TRUE(found.empty()) << found.front();
}

}  // namespace
