#pragma once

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
class StringMatcher {
public:
    explicit StringMatcher(const Logger& logger);

    // True when any match string satisfies the condition's comparison (IS_NOT_EMPTY looks
    // only at the value), inverted by isNot. With foldCase the value and every pattern are
    // lower-cased (ASCII letters) before they are compared.
    bool matches(const std::string& value, const velanor::pb::Common::StringMatchCondition& condition,
                 bool foldCase) const;
    // The controller's DTO form, tested through convertToMatchCondition.
    bool matches(const std::string& value, const com::orrisant::ee::dto::pb::StringMatch& match,
                 bool foldCase) const;

    // One value, one pattern, one comparison; IS_NOT_EMPTY and unknown types never match.
    bool matchesString(const std::string& value, const std::string& pattern,
                       velanor::pb::Common::StringMatchCondition_Type type) const;

    // Perl-syntax search (not a whole-value match); the expression is compiled on every call.
    // A pattern the library rejects, or a search it gives up on, is logged and does not match.
    bool matchesRegExp(const std::string& value, const std::string& pattern) const;

private:
    const Logger& logger_;
};

// The DTO as a configuration condition: matchType names the comparison exactly
// ("EQUALS", "STARTSWITH", "ENDSWITH", "CONTAINS", "REGEX", "INLIST", "NOT_EMPTY");
// any other name leaves the type unset and the match strings empty.
velanor::pb::Common::StringMatchCondition convertToMatchCondition(const com::orrisant::ee::dto::pb::StringMatch& match);

}  // namespace naming
}  // namespace agent
}  // namespace vln
