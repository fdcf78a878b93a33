/*
 * Turns one configured string condition into a test that can be run over and over. The constructor
 * converts the condition, compiles its patterns and then derives the required text; matches()
 * hands plain comparisons to StringMatcher and runs regular expressions itself through
 * searchAny(). After construction only the dropped flag changes: searchAny() sets it and matches()
 * reads it first.
 */
#include "agent/core/CompiledStringMatch.h"

#include <exception>

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include "agent/core/CompiledRegex.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/RequiredLiteral.h"

namespace vln {
namespace agent {
namespace naming {

namespace {

using velanor::pb::Common::StringMatchCondition;

const char* const kRefused = "Ill-formed Regular Expression provided: \"%1%\"";
const char* const kDropped =
    "Regular expression search given up for \"%1%\": %2%; the pattern is dropped and matches nothing from now on";

}  // namespace

CompiledStringMatch::CompiledStringMatch(const com::orrisant::ee::dto::pb::StringMatch& match, const Logger& logger)
    : logger_(logger), condition_(convertToMatchCondition(match)) {
    if (condition_.type() == StringMatchCondition::MATCHES_REGEX) {
        for (const std::string& pattern : condition_.matchstrings()) {
            try {
                expressions_.push_back(std::make_unique<const boost::regex>(compileRegex(pattern)));
            } catch (const std::exception&) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kRefused) % pattern;
                // The null keeps position i here in step with match string i, which searchAny()
                // uses to name a pattern in its log line.
                expressions_.push_back(nullptr);
            }
        }
    }
    // Runs last, because it checks whether the library accepted the pattern.
    findRequiredText();
}

void CompiledStringMatch::findRequiredText() {
    // Any one of several patterns is enough to accept a value, so no single pattern's text is then
    // certain to be in it. Exactly one match string also means that expressions_.front() exists
    // for a regular expression.
    if (condition_.isnot() || condition_.matchstrings_size() != 1) {
        return;
    }
    const std::string& pattern = condition_.matchstrings(0);
    switch (condition_.type()) {
        case StringMatchCondition::EQUALS:
        case StringMatchCondition::STARTS_WITH:
        case StringMatchCondition::ENDS_WITH:
        case StringMatchCondition::CONTAINS:
            requiredText_ = pattern;
            break;
        case StringMatchCondition::MATCHES_REGEX:
            if (expressions_.front()) {
                requiredText_ = longestRequiredLiteral(pattern);
            }
            break;
        default:
            break;
    }
}

CompiledStringMatch::~CompiledStringMatch() = default;

bool CompiledStringMatch::matches(const std::string& value) const {
    if (condition_.type() != StringMatchCondition::MATCHES_REGEX) {
        // The other comparisons compile nothing.
        return StringMatcher(logger_).matches(value, condition_, false);
    }
    if (dropped_.load()) {
        return false;
    }
    const std::optional<bool> found = searchAny(value);
    // An abandoned search yields false even when inverted. Otherwise inversion flips the result:
    // pattern "ab" on "xyz" finds nothing, which an inverted condition accepts.
    return found && *found != condition_.isnot();
}

std::optional<bool> CompiledStringMatch::searchAny(const std::string& value) const {
    for (std::size_t i = 0; i < expressions_.size(); ++i) {
        if (!expressions_[i]) {
            continue;
        }
        try {
            if (boost::regex_search(value, *expressions_[i])) {
                return true;
            }
        } catch (const std::exception& e) {
            // Threads that gave up on it at the same time write the line once between them.
            if (!dropped_.exchange(true)) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR)
                    << boost::format(kDropped) % condition_.matchstrings(static_cast<int>(i)) % e.what();
            }
            // Returning false here would make an inverted condition accept the value, so the
            // undecided case stays distinct.
            return std::nullopt;
        }
    }
    return false;
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
