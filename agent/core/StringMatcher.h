#pragma once

#include <optional>
#include <string>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {
namespace naming {

// Tests one text against one string match condition from the controller. Stateless apart
// from the logger, which it only uses to report a bad regular expression; build one where
// it is needed and use it from any thread. Nothing here throws for a bad pattern.
//
// Regular expressions are compiled once per pattern and kept in a bounded process-wide cache
// (guarded by a mutex of its own, held only to look up and insert), since conditions are
// tested on application threads over and over with the same patterns.
class StringMatcher {
public:
    // The answer of a condition when the caller must tell "no match" from "could not tell":
    // FAILED when no match string matched and at least one regular expression was rejected by
    // the library or its search was given up.
    enum class Outcome { NO_MATCH, MATCH, FAILED };

    explicit StringMatcher(const Logger& logger);

    // True when any match string satisfies the condition's comparison (IS_NOT_EMPTY looks
    // only at the value), inverted by isNot. With foldCase the comparison ignores the case of
    // ASCII letters: plain comparisons lower-case value and pattern, regular expressions are
    // searched case-insensitively with the pattern as given. A regular expression that fails
    // counts as not matching.
    bool matches(const std::string& value, const velanor::pb::Common::StringMatchCondition& condition,
                 bool foldCase) const;
    // The same test for callers that must not take a failure for "no match" (redaction).
    Outcome evaluate(const std::string& value, const velanor::pb::Common::StringMatchCondition& condition,
                     bool foldCase) const;
    // The controller's DTO form, tested through convertToMatchCondition.
    bool matches(const std::string& value, const com::orrisant::ee::dto::pb::StringMatch& match, bool foldCase) const;

    // One value, one pattern, one comparison; IS_NOT_EMPTY and unknown types never match.
    bool matchesString(const std::string& value, const std::string& pattern,
                       velanor::pb::Common::StringMatchCondition_Type type) const;

    // Perl-syntax search (not a whole-value match). A pattern the library rejects, or a search
    // it gives up on, is logged and does not match.
    bool matchesRegExp(const std::string& value, const std::string& pattern) const;

private:
    // The comparison of one pattern; none when a regular expression failed (logged).
    std::optional<bool> compare(const std::string& value, const std::string& pattern,
                                velanor::pb::Common::StringMatchCondition_Type type, bool ignoreCase) const;
    std::optional<bool> searchRegExp(const std::string& value, const std::string& pattern, bool ignoreCase) const;

    const Logger& logger_;
};

// The DTO as a configuration condition: matchType names the comparison exactly
// ("EQUALS", "STARTSWITH", "ENDSWITH", "CONTAINS", "REGEX", "INLIST", "NOT_EMPTY");
// any other name leaves the type unset and the match strings empty.
velanor::pb::Common::StringMatchCondition convertToMatchCondition(const com::orrisant::ee::dto::pb::StringMatch& match);

}  // namespace naming
}  // namespace agent
}  // namespace vln
