#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The agent folders build into one library, so the compiler cannot keep them layered; this
// test does. Each rule names the folders whose files may not include headers of another
// folder, and why.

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

// The agents and their states own a registry of every subsystem, so they alone among the
// core's files see the other folders.
bool isAgentOrState(const std::string& file) {
    const std::string stem = fs::path(file).stem().string();
    static const std::set<std::string> owners = {"Agent", "AppAgent", "AgentState", "AppAgentState"};
    return owners.count(stem) > 0 || (fs::path(file).extension() == ".cpp" && startsWith(stem, "AppAgent"));
}

struct Rule {
    std::string folder;
    std::vector<std::string> forbidden;
    bool (*exempt)(const std::string& file);
    const char* reason;
};

bool noExemption(const std::string&) { return false; }

const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {"agent", {"sdk/"}, noExemption, "the agent core never reaches up into the SDK layer"},
        {"agent/core",
         {"agent/http/", "agent/transactions/", "agent/exitcalls/", "agent/metrics/", "agent/snapshots/"},
         isAgentOrState,
         "the core's services sit below every subsystem"},
        {"agent/transactions", {"agent/http/"}, noExemption, "subsystems reach the network only through the core"},
        {"agent/exitcalls", {"agent/http/"}, noExemption, "exit calls reach the network only through the core"},
        {"agent/metrics", {"agent/http/"}, noExemption, "subsystems reach the network only through the core"},
        {"agent/snapshots", {"agent/http/", "agent/transactions/"}, noExemption,
         "snapshots reach the network only through the core and share matchers from the core"},
    };
    return table;
}

TEST(FolderDependencyTest, NoFolderIncludesAHeaderItMustNotUse) {
    for (const auto& rule : rules()) {
        for (const auto& include : projectIncludes(rule.folder)) {
            if (rule.exempt(include.file)) {
                continue;
            }
            for (const auto& forbidden : rule.forbidden) {
                EXPECT_FALSE(startsWith(include.header, forbidden))
                    << include.file << " includes " << include.header << ": " << rule.reason;
            }
        }
    }
}

TEST(FolderDependencyTest, SeesTheIncludesOfTheTree) {
    // Guards the test itself: a wrong root would find nothing and pass.
    EXPECT_GT(projectIncludes("agent/core").size(), 50u);
}

}  // namespace
