/*
 * Splits a URI path at its slashes and builds a name from the first, the last or individually
 * selected parts. The splitting drops empty parts, so doubled or trailing slashes do not shift the
 * positions. The first and last modes share a clamped count, while the selected mode ignores that
 * count and checks each index by itself.
 */
#include "agent/transactions/Segments.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

#include <boost/tokenizer.hpp>

namespace vln {
namespace agent {
namespace naming {
namespace {

const char* const kSeparatorChar = "/";

// Writes the separator before each part, so a and b give "/a/b"; an empty range writes nothing.
template <typename Iterator>
void buildNameWithSeparator(std::ostringstream& out, Iterator begin, Iterator end) {
    for (Iterator it = begin; it != end; ++it) {
        out << kSeparatorChar << *it;
    }
}

std::vector<std::string> splitPath(const std::string& uri) {
    // char_separator drops empty tokens, so "/a//b/" yields a and b.
    const boost::char_separator<char> separator(kSeparatorChar);
    const boost::tokenizer<boost::char_separator<char>> tokens(uri, separator);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

}  // namespace

Segments::Segments(const velanor::pb::Instrumentation::Segments& segments) : segments_(segments) {}

std::string Segments::getName(const std::string& uri) const {
    using velanor::pb::Instrumentation::Segments_Type_FIRST;
    using velanor::pb::Instrumentation::Segments_Type_LAST;
    using velanor::pb::Instrumentation::Segments_Type_SELECTED;

    const std::vector<std::string> parts = splitPath(uri);
    // Compared as unsigned 64-bit numbers: a negative count asks for every segment.
    const std::uint64_t wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(segments_.numsegments()));
    // Clamping keeps the iterator arithmetic below inside the list: five wanted out of three parts
    // gives three.
    const auto count = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(parts.size(), wanted));

    std::ostringstream out;
    switch (segments_.type()) {
        case Segments_Type_FIRST:
        case Segments_Type_LAST:
            if (count == 0) {
                return kSeparatorChar;
            }
            if (segments_.type() == Segments_Type_FIRST) {
                buildNameWithSeparator(out, parts.begin(), parts.begin() + count);
            } else {
                // For "/a/b/c" and a count of 2 this gives "/b/c", in path order.
                buildNameWithSeparator(out, parts.end() - count, parts.end());
            }
            return out.str();
        case Segments_Type_SELECTED:
            for (const std::int32_t index : segments_.selectedsegments()) {
                // The lower bound is tested first, so the cast and the subtraction cannot wrap.
                // For "/a/b/c" the indexes 3, 1, 9 give "ca": list order counts, and 9 is skipped.
                if (index >= 1 && static_cast<std::size_t>(index) <= parts.size()) {
                    out << parts[static_cast<std::size_t>(index) - 1];
                }
            }
            return out.str();
        default:
            return std::string();
    }
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
