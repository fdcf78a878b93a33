#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/Logger.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {
namespace naming {

// One controller string match made ready when its configuration is applied: the condition
// converted and its regular expressions compiled, so that a test on an application thread
// compiles nothing and the patterns live exactly as long as the configuration holding them.
// Tested case-sensitively, as StringMatcher::matches does without folding. A regular expression
// the library rejects is reported when compiled and never matches. The library bounds the work of
// each search (its complexity limit, or its stack); a match whose search it gives up would cost as
// much at every later test, so it is dropped, with one line: from then on it accepts nothing,
// inverted or not. Safe to test from any thread.
class CompiledStringMatch {
public:
    CompiledStringMatch(const com::orrisant::ee::dto::pb::StringMatch& match, const Logger& logger);
    ~CompiledStringMatch();
    CompiledStringMatch(const CompiledStringMatch&) = delete;
    CompiledStringMatch& operator=(const CompiledStringMatch&) = delete;

    // False once dropped.
    bool matches(const std::string& value) const;

    // A text that every value this match accepts contains, empty when there is none to tell:
    // the pattern of a plain comparison, the longest certain run of a regular expression's
    // characters; empty for an inverted match, which accepts values for what they lack.
    const std::string& requiredText() const { return requiredText_; }

private:
    void findRequiredText();
    // Empty when a search was given up: the match is dropped then.
    std::optional<bool> searchAny(const std::string& value) const;

    const Logger& logger_;
    velanor::pb::Common::StringMatchCondition condition_;
    // One per match string of a regular-expression condition; null where the library refused it.
    std::vector<std::unique_ptr<const boost::regex>> expressions_;
    std::string requiredText_;
    mutable RelaxedValue<bool> dropped_{false};
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
