// The SQL normaliser on any text, and on statements with literals planted after their filtering
// clause: the stored form never holds a literal that followed the clause, never grows, and is
// lower-cased ASCII.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/backends/SQLNormalizer.h"
#include "fuzz/FuzzSupport.h"

namespace {

using vln::fuzz::check;

std::string normalise(const std::string& statement) {
    return vln::agent::SQLNormalizer(statement).getNormalizedQuery();
}

bool holdsUpperCaseAscii(const std::string& text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

// Quotes and backslashes would let the text open a literal around the planted clause.
std::string withoutQuoting(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\'' && c != '"' && c != '\\') {
            out.push_back(c);
        }
    }
    return out;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vln::fuzz::fields(data, size, 3);

    const std::string whole(reinterpret_cast<const char*>(data), size);
    const std::string stored = normalise(whole);
    check(stored.size() <= whole.size(), "the normalised text is never longer than the statement");
    check(!holdsUpperCaseAscii(stored), "the normalised text is lower-cased");

    // A statement of each kind whose text, free of quoting, ends in a filtering clause with a
    // quoted and a numeric literal: both become "?" whatever precedes them.
    static const char* const kinds[] = {"select ", "insert into t ", "update t ", "delete from t ", "call p "};
    const std::string kind = kinds[parts[0].empty() ? 0 : static_cast<unsigned char>(parts[0][0]) % 5];
    const std::string secret = withoutQuoting(parts[2]);
    const std::string planted =
        kind + withoutQuoting(parts[1]) + " where secret = '" + secret + "' and number = 1234567";
    const std::string plantedStored = normalise(planted);
    check(endsWith(plantedStored, " where secret = ? and number = ?"),
          "literals after the filtering clause are replaced by ?");
    return 0;
}
