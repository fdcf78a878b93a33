#pragma once

#include <string>
#include <string_view>

namespace vln {
namespace agent {
namespace naming {

// The longest run of plain characters that every match of a Perl-syntax regular expression
// (case-sensitive, as the agent compiles them) must contain, or an empty text when none can
// be told for certain: an alternation or inline option at the top level, text inside groups,
// classes and escapes such as \d end or withhold a run, and a character that a quantifier may
// leave out is not part of it. Used to skip searches that cannot succeed, so it errs towards
// an empty answer, never towards a text a match could lack.
std::string longestRequiredLiteral(std::string_view pattern);

}  // namespace naming
}  // namespace agent
}  // namespace vln
