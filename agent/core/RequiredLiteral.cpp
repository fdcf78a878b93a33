#include "agent/core/RequiredLiteral.h"

#include <cctype>
#include <cstring>

namespace vln {
namespace agent {
namespace naming {

namespace {

// One element of the pattern, read only as far as the prefilter needs it. Anything it does not
// know for certain is `kUnknown`: an escape or a construct whose reach it cannot tell may hide
// an alternation or swallow characters, so it gives no literal at all.
struct Piece {
    enum Kind {
        kCharacter,    // matches exactly `character`
        kAtom,         // matches an unknown text, possibly empty, or asserts a position
        kOpen,         // opens a group whose options are those of the text around it
        kClose,        // closes a group
        kAlternation,  // '|'
        kOptional,     // a quantifier that allows no repetition at all
        kRepeated,     // a quantifier that takes at least one repetition
        kUnknown,
    };
    Kind kind;
    std::size_t length;
    char character = 0;
};

// Punctuation that a backslash makes plain; \< \> \` \' are word and text boundaries instead.
constexpr char kPlainWhenEscaped[] = "\\.^$|()[]{}*+?/-#:,=!@%&~;\" ";

// Escapes that stand for one control character.
char controlEscape(char c) {
    switch (c) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'f':
            return '\f';
        case 'a':
            return '\a';
        case 'e':
            return '\x1b';
        default:
            return 0;
    }
}

// Escapes of one character that take no operand and match a class of one character or a position.
bool isAtomEscape(char c) { return c != 0 && std::strchr("dDwWsSbBAzZG<>`'", c) != nullptr; }

Piece readEscape(std::string_view pattern, std::size_t at) {
    if (at + 1 >= pattern.size()) {
        return {Piece::kUnknown, 1};
    }
    const char escaped = pattern[at + 1];
    if (escaped != 0 && std::strchr(kPlainWhenEscaped, escaped) != nullptr) {
        return {Piece::kCharacter, 2, escaped};
    }
    if (const char control = controlEscape(escaped)) {
        return {Piece::kCharacter, 2, control};
    }
    if (isAtomEscape(escaped)) {
        return {Piece::kAtom, 2};
    }
    // Coded characters, back-references, named characters, properties, quoting: their operand
    // may be any length and is not text of the match.
    return {Piece::kUnknown, 2};
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The counted repetition opening at `open`: {n}, {n,} or {n,m}. Any other form the regex library
// may read as plain text, or with spaces between, so it is not understood.
Piece readCount(std::string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    const std::size_t minStart = i;
    while (i < pattern.size() && isDigit(pattern[i])) {
        ++i;
    }
    if (i == minStart) {
        return {Piece::kUnknown, 1};
    }
    const bool zero = pattern.find_first_not_of('0', minStart) >= i;
    if (i < pattern.size() && pattern[i] == ',') {
        ++i;
        while (i < pattern.size() && isDigit(pattern[i])) {
            ++i;
        }
    }
    if (i >= pattern.size() || pattern[i] != '}') {
        return {Piece::kUnknown, 1};
    }
    return {zero ? Piece::kOptional : Piece::kRepeated, i + 1 - open};
}

// The class opening at `open`, as one atom; unknown when its end cannot be told.
Piece readClass(std::string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '^') {
        ++i;
    }
    // A ']' first in the class is one of its members.
    if (i < pattern.size() && pattern[i] == ']') {
        ++i;
    }
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == ']') {
            return {Piece::kAtom, i + 1 - open};
        }
        if (c == '\\') {
            // An escape with an operand (\c], \N{...}) could hide the class's end.
            if (readEscape(pattern, i).kind == Piece::kUnknown) {
                return {Piece::kUnknown, 1};
            }
            i += 2;
        } else if (c == '[' && i + 1 < pattern.size() &&
                   (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
            // A named class, collating element or equivalence class: [:alpha:], [.a.], [=a=].
            const char closing[] = {pattern[i + 1], ']', 0};
            const std::size_t end = pattern.find(closing, i + 2);
            if (end == std::string_view::npos) {
                return {Piece::kUnknown, 1};
            }
            i = end + 2;
        } else {
            ++i;
        }
    }
    return {Piece::kUnknown, 1};
}

bool startsWith(std::string_view pattern, std::size_t at, std::string_view text) {
    return pattern.substr(at, text.size()) == text;
}

// The group or inline construct opening at `open`. Only groups that keep the options of the
// text around them are understood; inline options, comments, verbs, recursion and conditions
// are not.
Piece readOpen(std::string_view pattern, std::size_t open) {
    if (!startsWith(pattern, open, "(?")) {
        return startsWith(pattern, open, "(*") ? Piece{Piece::kUnknown, 1} : Piece{Piece::kOpen, 1};
    }
    for (const std::string_view group : {"(?:", "(?=", "(?!", "(?<=", "(?<!", "(?>"}) {
        if (startsWith(pattern, open, group)) {
            return {Piece::kOpen, group.size()};
        }
    }
    if (startsWith(pattern, open, "(?<")) {
        // A named group: (?<name>...
        std::size_t i = open + 3;
        while (i < pattern.size() && (std::isalnum(static_cast<unsigned char>(pattern[i])) || pattern[i] == '_')) {
            ++i;
        }
        if (i > open + 3 && i < pattern.size() && pattern[i] == '>') {
            return {Piece::kOpen, i + 1 - open};
        }
    }
    return {Piece::kUnknown, 1};
}

Piece readPiece(std::string_view pattern, std::size_t at) {
    const char c = pattern[at];
    switch (c) {
        case '\\':
            return readEscape(pattern, at);
        case '[':
            return readClass(pattern, at);
        case '(':
            return readOpen(pattern, at);
        case ')':
            return {Piece::kClose, 1};
        case '|':
            return {Piece::kAlternation, 1};
        case '?':
        case '*':
            return {Piece::kOptional, 1};
        case '+':
            return {Piece::kRepeated, 1};
        case '{':
            return readCount(pattern, at);
        case '.':
        case '^':
        case '$':
        case ']':
        case '}':
            return {Piece::kAtom, 1};
        default:
            return {Piece::kCharacter, 1, c};
    }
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
    LiteralRuns runs;
    int depth = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const Piece piece = readPiece(pattern, i);
        i += piece.length;
        switch (piece.kind) {
            case Piece::kUnknown:
                return std::string();
            case Piece::kAlternation:
                if (depth == 0) {
                    // Either side may match alone.
                    return std::string();
                }
                break;
            case Piece::kOpen:
                runs.end();
                ++depth;
                break;
            case Piece::kClose:
                runs.end();
                if (--depth < 0) {
                    return std::string();
                }
                break;
            case Piece::kCharacter:
                // Text inside a group may be left out or stand beside an alternative.
                if (depth == 0) {
                    runs.add(piece.character);
                }
                break;
            case Piece::kOptional:
                // A quantifier binds to the character just added, which may then be absent.
                runs.dropLast();
                break;
            case Piece::kRepeated:
                // At least once: the character stays, but what follows may be another of it.
                runs.end();
                break;
            case Piece::kAtom:
                runs.end();
                break;
        }
    }
    if (depth != 0) {
        return std::string();
    }
    return runs.longest();
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
