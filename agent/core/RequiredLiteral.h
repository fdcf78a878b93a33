#pragma once

#include <string>
#include <string_view>

namespace vln {
namespace agent {
namespace naming {

// The longest run of plain characters that every match of a Perl-syntax regular expression
// (case-sensitive, as the agent compiles them) must contain, or an empty text when none can
// be told for certain. Only what is fully understood counts: plain characters, escaped
// punctuation and control escapes such as \t add to a run; classes, anchors, groups and
// escapes such as \d end it; a character that a quantifier may leave out is not part of it.
// Anything else (an alternation at the top level, inline options, quoting, coded characters,
// back-references, verbs) gives no literal. Used to skip searches that cannot succeed, so it
// errs towards an empty answer, never towards a text a match could lack.
std::string longestRequiredLiteral(std::string_view pattern);

}  // namespace naming
}  // namespace agent
}  // namespace vln
