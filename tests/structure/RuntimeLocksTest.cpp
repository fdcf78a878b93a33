#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The code of a source with its comments and the contents of its literals blanked (lines kept,
// so that offsets give line numbers): a comment or a text that names a construction constructs
// nothing. A literal ends at its quote or at the end of its line.
std::string codeOf(std::string text) {
    const auto blank = [&text](std::size_t from, std::size_t to) {
        for (; from < to; ++from) {
            if (text[from] != '\n') {
                text[from] = ' ';
            }
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at + 1;
        if (text[at] == '"' || text[at] == '\'') {
            for (; end < text.size() && text[end] != text[at] && text[end] != '\n'; ++end) {
                if (text[end] == '\\' && end + 1 < text.size() && text[end + 1] != '\n') {
                    ++end;
                }
            }
            blank(at + 1, end);
            ++end;
        } else if (text.compare(at, 2, "//") == 0) {
            end = std::min(text.find('\n', at), text.size());
            blank(at, end);
        } else if (text.compare(at, 2, "/*") == 0) {
            end = std::min(text.find("*/", at + 2), text.size() - 2) + 2;
            blank(at, end);
        }
        at = end;
    }
    return text;
}

// Where a construction's arguments begin: after "boost::regex name(", "boost::regex(",
// "boost::regex{" or "make_shared<const boost::regex>(" (or make_unique), with the type at
// `type`; npos for any other use of the name (a declaration without arguments, a scope, a
// template argument elsewhere).
std::size_t argumentsOf(const std::string& code, std::size_t type, std::size_t typeEnd) {
    static const std::regex made(R"re(make_(shared|unique)\s*<\s*(const\s+)?$)re");
    static const std::regex madeEnd(R"re(^\s*>\s*\()re");
    static const std::regex named(R"re(^\s*(\w+\s*)?[({])re");
    const std::string before = code.substr(type - std::min<std::size_t>(type, 40), std::min<std::size_t>(type, 40));
    const std::string after = code.substr(typeEnd, 80);
    std::smatch match;
    if (std::regex_search(before, made) && std::regex_search(after, match, madeEnd)) {
        return typeEnd + match.length(0);
    }
    if (std::regex_search(after, match, named)) {
        return typeEnd + match.length(0);
    }
    return std::string::npos;
}

// Boost.Regex takes a process-wide mutex of its own for every expression it compiles, which it
// does not make fork-safe: a child forked while another thread compiled waits for it for ever
// at its own first expression. compileRegex (agent/core/CompiledRegex.h) compiles inside the fork
// gate, so every expression the library makes is its result: a construction's arguments begin
// with it (a copy of a compiled expression compiles nothing), a declaration is a parameter list,
// and no other regular expression type is used (the gate compiles Boost's alone).
// A compile at load, by the library's static initialisation, is no safer: the gate does not keep
// out a fork of another thread of a host that loads the library with dlopen (the C library's fork
// does not wait for a dlopen's initialisers), and the library's fork handlers may not be
// registered yet; it is refused as any other.
TEST(RuntimeLocksTest, EveryRegularExpressionIsCompiledInsideTheForkGate) {
    const std::regex anyType(
        R"re(\b(std::(w?regex|basic_regex)|boost::(wregex|u32regex|make_u32regex|basic_regex|xpressive))\b)re");
    const std::regex boostRegex(R"re(\bboost::regex\b)re");
    const std::regex parameters(R"re(^\s*(const\s+)?[A-Za-z_][\w:<>]*\s*[&*]*\s+[&*]*\w+\s*[,)=])re");
    const std::regex compiled(R"re(^\s*(agent::)?compileRegex\s*\()re");
    const fs::path root(VLN_SOURCE_DIR);
    std::vector<std::string> found;
    for (const char* folder : {"agent", "sdk"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            const std::string file = fs::relative(entry.path(), root).string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp") ||
                file.rfind("agent/core/CompiledRegex.", 0) == 0) {
                continue;
            }
            std::ifstream in(entry.path());
            const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string code = codeOf(source);
            if (code.find("regex") == std::string::npos) {
                continue;
            }
            const auto lineOf = [&](std::size_t at) {
                const std::size_t begin = code.rfind('\n', at) + 1;
                return file + ":" + std::to_string(1 + std::count(code.begin(), code.begin() + at, '\n')) + ": " +
                       source.substr(begin, code.find('\n', at) - begin);
            };
            for (auto use = std::sregex_iterator(code.begin(), code.end(), anyType); use != std::sregex_iterator();
                 ++use) {
                found.push_back(lineOf(use->position(0)));
            }
            for (auto use = std::sregex_iterator(code.begin(), code.end(), boostRegex); use != std::sregex_iterator();
                 ++use) {
                const std::size_t type = use->position(0);
                const std::size_t arguments = argumentsOf(code, type, type + use->length(0));
                if (arguments == std::string::npos) {
                    continue;
                }
                const std::string text = code.substr(arguments, 120);
                const std::size_t first = text.find_first_not_of(" \n");
                if (first == std::string::npos || text[first] == ')' || text[first] == '}' ||
                    std::regex_search(text, compiled) || std::regex_search(text, parameters)) {
                    continue;
                }
                found.push_back(lineOf(type));
            }
        }
    }
    for (const std::string& line : found) {
        ADD_FAILURE() << "compiled outside compileRegex: " << line;
    }
}

}  // namespace
