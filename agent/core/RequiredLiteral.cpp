#include "agent/core/RequiredLiteral.h"

#include <cctype>

namespace vln {
namespace agent {
namespace naming {

namespace {

bool isQuantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// Characters with a meaning of their own outside a class; any other is itself.
bool isSpecial(char c) {
    switch (c) {
        case '.':
        case '^':
        case '$':
        case '|':
        case '(':
        case ')':
        case '[':
        case ']':
        case '\\':
        case '?':
        case '*':
        case '+':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Index just past the class that opens at `open`, or npos when it never closes.
std::size_t skipClass(std::string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '^') {
        ++i;
    }
    // A ']' first in the class is one of its members.
    if (i < pattern.size() && pattern[i] == ']') {
        ++i;
    }
    while (i < pattern.size()) {
        if (pattern[i] == '\\') {
            i += 2;
        } else if (pattern[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

class LiteralRuns {
public:
    void add(char c) { run_.push_back(c); }
    // The character just added may occur zero times: it belongs to no run.
    void dropLast() {
        if (!run_.empty()) {
            run_.pop_back();
        }
        end();
    }
    void end() {
        if (run_.size() > longest_.size()) {
            longest_ = run_;
        }
        run_.clear();
    }
    std::string longest() {
        end();
        return longest_;
    }

private:
    std::string run_;
    std::string longest_;
};

}  // namespace

std::string longestRequiredLiteral(std::string_view pattern) {
    // Inline options (case folding, extended syntax, comments) and quoted sequences change what
    // the characters around them mean: nothing is promised for such a pattern.
    if (pattern.find("(?") != std::string_view::npos || pattern.find("\\Q") != std::string_view::npos) {
        return std::string();
    }
    LiteralRuns runs;
    int depth = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '[') {
            runs.end();
            i = skipClass(pattern, i);
            if (i == std::string_view::npos) {
                return std::string();
            }
            continue;
        }
        if (c == '(') {
            runs.end();
            ++depth;
            ++i;
            continue;
        }
        if (c == ')') {
            runs.end();
            --depth;
            if (depth < 0) {
                return std::string();
            }
            ++i;
            continue;
        }
        if (depth > 0) {
            if (c == '\\') {
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '|') {
            // Either side may match alone.
            return std::string();
        }
        char literal = 0;
        std::size_t next = i + 1;
        if (c == '\\') {
            if (next >= pattern.size()) {
                return std::string();
            }
            const char escaped = pattern[next];
            ++next;
            if (std::isalnum(static_cast<unsigned char>(escaped))) {
                // A class, an anchor, a back-reference or a coded character.
                runs.end();
                i = next;
                continue;
            }
            literal = escaped;
        } else if (c == '{') {
            // A counted repetition's bounds are not characters of the text.
            runs.end();
            next = pattern.find('}', i);
            if (next == std::string_view::npos) {
                return std::string();
            }
            i = next + 1;
            continue;
        } else if (isSpecial(c)) {
            runs.end();
            i = next;
            continue;
        } else {
            literal = c;
        }
        runs.add(literal);
        if (next < pattern.size() && isQuantifier(pattern[next])) {
            if (pattern[next] == '+') {
                // At least once: the character stays, but what follows may be another of it.
                runs.end();
            } else {
                runs.dropLast();
            }
        }
        i = next;
    }
    return runs.longest();
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
