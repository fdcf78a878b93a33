#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Include {
    std::string file;  // relative to the source root
    std::string header;
};

std::vector<Include> projectIncludes(const std::string& folder) {
    const fs::path root(VLN_SOURCE_DIR);
    const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> includes;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, includeLine)) {
                includes.push_back({fs::relative(entry.path(), root).string(), match[1]});
            }
        }
    }
    return includes;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The floors from the ground up: the agent folders build into one library, so the compiler
// cannot keep them layered. A file may include headers of its own floor and the floors below.
const std::vector<std::string>& floors() {
    static const std::vector<std::string> ordered = {
        "agent/concurrency", "agent/core",         "agent/resolver", "agent/trust", "agent/metrics", "agent/snapshots",
        "agent/backends",    "agent/transactions", "agent/http",     "agent/app",   "sdk",
    };
    return ordered;
}

// The floor index of a path, or -1 for anything outside the floors (schemas, the C header).
int floorOf(const std::string& path) {
    const auto& ordered = floors();
    for (std::size_t index = 0; index < ordered.size(); ++index) {
        if (startsWith(path, ordered[index] + "/")) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

TEST(FolderDependencyTest, EveryFolderIncludesOnlyItsOwnFloorAndTheOnesBelow) {
    for (const auto& floor : floors()) {
        for (const auto& include : projectIncludes(floor)) {
            EXPECT_LE(floorOf(include.header), floorOf(include.file))
                << include.file << " includes " << include.header << ", a floor above its own";
        }
    }
}

TEST(FolderDependencyTest, EveryAgentFolderIsAFloor) {
    for (const auto& entry : fs::directory_iterator(fs::path(VLN_SOURCE_DIR) / "agent")) {
        if (entry.is_directory()) {
            const std::string folder = "agent/" + entry.path().filename().string();
            EXPECT_NE(-1, floorOf(folder + "/")) << folder << " is missing from the ordered floors";
        }
    }
}

// Rooms group a floor's files by role; they share their floor's place in the order. A folder
// below a floor is one of these, and its tests sit in the same room under tests/.
const std::vector<std::string>& rooms() {
    static const std::vector<std::string> named = {
        "agent/transactions/context",
        "agent/transactions/registry",
    };
    return named;
}

TEST(FolderDependencyTest, EveryFolderBelowAFloorIsANamedRoomMirroredInTheTests) {
    const fs::path root(VLN_SOURCE_DIR);
    for (const auto& floor : floors()) {
        for (const auto& entry : fs::recursive_directory_iterator(root / floor)) {
            if (entry.is_directory()) {
                const std::string folder = fs::relative(entry.path(), root).string();
                EXPECT_NE(rooms().end(), std::find(rooms().begin(), rooms().end(), folder))
                    << folder << " is missing from the named rooms";
            }
        }
    }
    for (const auto& room : rooms()) {
        EXPECT_TRUE(fs::is_directory(root / room)) << room;
        EXPECT_TRUE(fs::is_directory(root / "tests" / room)) << "tests/" << room;
    }
}

TEST(FolderDependencyTest, SeesTheIncludesOfTheTree) {
    // Guards the test itself: a wrong root would find nothing and pass.
    EXPECT_GT(projectIncludes("agent/core").size(), 50u);
    EXPECT_EQ(1, floorOf("agent/core/Clock.h"));
}

}  // namespace
