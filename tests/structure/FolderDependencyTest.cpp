#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

// A header and the names it declares: its classes (nested ones too) and its free functions.
struct Declarations {
    std::string header;  // relative to the source root
    std::set<std::string> classes;
    std::set<std::string> functions;
};

// A function defined at namespace scope in a source: the name as written (`Class::member` or a
// free function's name) and the source.
struct Definition {
    std::string file;  // relative to the source root
    std::vector<std::string> qualifiers;
    std::string name;
    std::set<std::string> includes;
};

std::vector<std::string> linesOf(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The formatter indents every class member and every body: a statement at namespace scope starts
// in the first column, and these first words start none that declares or defines a function.
bool startsNamespaceScopeFunction(const std::string& line) {
    if (line.empty() || line[0] == ' ') {
        return false;
    }
    static const std::regex other(
        R"re(^(\s|#|//|/\*|\*|\}|\{|\)|namespace\b|class\b|struct\b|union\b|enum\b|using\b|typedef\b|template\b|extern\b|static\b|static_assert\b|friend\b|public:|private:|protected:))re");
    return !std::regex_search(line, other);
}

// The name a function declaration or definition declares: the first name followed by its
// parameter list, qualified by its classes (or namespaces) where it is defined out of line; none
// for a variable's initialiser.
bool declaratorOf(const std::string& statement, std::vector<std::string>& qualifiers, std::string& name) {
    static const std::regex declarator(R"re(((?:\w+\s*::\s*)*)(operator\s*(?:\(\)|[^\s(\w]+)|~?\w+)\s*\()re");
    static const std::regex qualifier(R"re((\w+)\s*::)re");
    std::smatch match;
    if (!std::regex_search(statement, match, declarator) || match.prefix().str().find('=') != std::string::npos) {
        return false;
    }
    qualifiers.clear();
    const std::string written = match[1];
    for (std::sregex_iterator it(written.begin(), written.end(), qualifier), end; it != end; ++it) {
        qualifiers.push_back((*it)[1]);
    }
    name = match[2];
    return true;
}

// The statements that start in the first column, each up to its first ";" or "{", with whether
// they stand inside an anonymous namespace (which the formatter closes with "}  // namespace").
struct Statement {
    std::string text;
    bool anonymous = false;
};

std::vector<Statement> namespaceScopeStatements(const std::vector<std::string>& lines) {
    static const std::regex opensAnonymous(R"re(^namespace\s*\{)re");
    static const std::regex closesAnonymous(R"re(^\}\s*//\s*namespace\s*$)re");
    std::vector<Statement> statements;
    bool anonymous = false;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (!startsNamespaceScopeFunction(lines[index])) {
            if (std::regex_search(lines[index], opensAnonymous)) {
                anonymous = true;
            } else if (std::regex_search(lines[index], closesAnonymous)) {
                anonymous = false;
            }
            continue;
        }
        Statement statement{lines[index], anonymous};
        while (statement.text.find_first_of(";{") == std::string::npos && index + 1 < lines.size()) {
            statement.text += " " + lines[++index];
        }
        statements.push_back(statement);
    }
    return statements;
}

std::set<std::string> includesOf(const std::vector<std::string>& lines) {
    static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::set<std::string> includes;
    std::smatch match;
    for (const auto& line : lines) {
        if (line.find('#') != std::string::npos && std::regex_search(line, match, includeLine)) {
            includes.insert(match[1]);
        }
    }
    return includes;
}

// Every header and every function definition at namespace scope in the sources of the floors.
void scanFloorsOnce(std::vector<Declarations>& headers, std::vector<Definition>& definitions) {
    static const std::regex classHead(R"re(^\s*(?:class|struct|union)\s+(?:alignas\s*\([^)]*\)\s*)?(\w+)[^;]*$)re");
    const fs::path root(VLN_SOURCE_DIR);
    for (const auto& floor : floors()) {
        for (const auto& entry : fs::recursive_directory_iterator(root / floor)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
                continue;
            }
            const std::string file = fs::relative(entry.path(), root).string();
            const std::vector<std::string> lines = linesOf(entry.path());
            std::vector<std::string> qualifiers;
            std::string name;
            if (extension == ".h") {
                Declarations declared{file, {}, {}};
                std::smatch match;
                for (const auto& line : lines) {
                    const bool mayDeclareClass = line.find("class ") != std::string::npos ||
                                                 line.find("struct ") != std::string::npos ||
                                                 line.find("union ") != std::string::npos;
                    if (mayDeclareClass && std::regex_search(line, match, classHead)) {
                        declared.classes.insert(match[1]);
                    }
                }
                for (const auto& statement : namespaceScopeStatements(lines)) {
                    if (declaratorOf(statement.text, qualifiers, name) && qualifiers.empty()) {
                        declared.functions.insert(name);
                    }
                }
                headers.push_back(declared);
                continue;
            }
            const std::set<std::string> includes = includesOf(lines);
            for (const auto& statement : namespaceScopeStatements(lines)) {
                if (!statement.anonymous && declaratorOf(statement.text, qualifiers, name)) {
                    definitions.push_back({file, qualifiers, name, includes});
                }
            }
        }
    }
}

struct FloorScan {
    std::vector<Declarations> headers;
    std::vector<Definition> definitions;
};

// Regular expressions are slow in the sanitized build: both tests read one scan.
const FloorScan& scanFloors() {
    static const FloorScan scan = [] {
        FloorScan scanned;
        scanFloorsOnce(scanned.headers, scanned.definitions);
        return scanned;
    }();
    return scan;
}

// The headers that declare what a definition defines: the headers declaring every class that
// qualifies it or, for a free function, the function. A source includes the header of what it
// defines, which tells apart classes or functions of one name in several headers.
std::vector<const Declarations*> declarersOf(const Definition& definition, const std::vector<Declarations>& headers) {
    std::vector<std::string> classes;
    for (const auto& qualifier : definition.qualifiers) {
        for (const auto& header : headers) {
            if (header.classes.count(qualifier) > 0) {
                classes.push_back(qualifier);
                break;
            }
        }
    }
    std::vector<const Declarations*> declarers;
    for (const auto& header : headers) {
        const bool declares = classes.empty()
                                  ? header.functions.count(definition.name) > 0
                                  : std::all_of(classes.begin(), classes.end(), [&header](const std::string& name) {
                                        return header.classes.count(name) > 0;
                                    });
        if (declares) {
            declarers.push_back(&header);
        }
    }
    std::vector<const Declarations*> included;
    for (const Declarations* header : declarers) {
        if (definition.includes.count(header->header) > 0) {
            included.push_back(header);
        }
    }
    return included.empty() ? declarers : included;
}

std::string qualifiedName(const Definition& definition) {
    std::string name;
    for (const auto& qualifier : definition.qualifiers) {
        name += qualifier + "::";
    }
    return name + definition.name;
}

TEST(FolderDependencyTest, EveryDefinitionSitsOnTheFloorOfItsDeclaration) {
    const auto& headers = scanFloors().headers;
    const auto& definitions = scanFloors().definitions;
    for (const auto& definition : definitions) {
        const std::vector<const Declarations*> declarers = declarersOf(definition, headers);
        // A name declared on several floors by headers the source does not include is another
        // class's or function's of the same name, unless every one of them is lower.
        const bool declaredLower =
            !declarers.empty() &&
            std::all_of(declarers.begin(), declarers.end(), [&definition](const Declarations* header) {
                return floorOf(header->header) < floorOf(definition.file);
            });
        EXPECT_FALSE(declaredLower) << definition.file << " defines " << qualifiedName(definition) << ", declared in "
                                    << declarers.front()->header << " on a floor below its own";
    }
}

TEST(FolderDependencyTest, SeesTheDefinitionsOfTheTree) {
    // Guards the test itself: a scan that recognised no declaration or definition would pass.
    const auto& headers = scanFloors().headers;
    const auto& definitions = scanFloors().definitions;
    const auto defines = [&](const std::string& file, const std::string& name, const std::string& header) {
        return std::any_of(definitions.begin(), definitions.end(), [&](const Definition& definition) {
            if (definition.file != file || qualifiedName(definition) != name) {
                return false;
            }
            const auto declarers = declarersOf(definition, headers);
            return declarers.size() == 1 && declarers.front()->header == header;
        });
    };
    EXPECT_TRUE(defines("agent/core/Guid.cpp", "generateGuid", "agent/core/Guid.h"));
    EXPECT_TRUE(defines("agent/core/EventRegistry.cpp", "EventRegistry::EventRegistry", "agent/core/EventRegistry.h"));
    EXPECT_TRUE(defines("agent/backends/CorrelationHeader.cpp", "CorrelationHeader::HeaderContents::HeaderContents",
                        "agent/backends/CorrelationHeader.h"));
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
