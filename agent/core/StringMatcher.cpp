#include "agent/core/StringMatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include <boost/regex.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace naming {

namespace {

using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Common::StringMatchCondition_Type;

const char* const kIllFormedRegex = "Ill-formed Regular Expression provided: \"";
const char* const kRegexFailed = "Regular expression search failed for \"";
const char* const kQuoteEnd = "\"";
const char* const kReasonSeparator = "\": ";

const char kListSeparator = ',';

// The controller's names of the comparisons that take the DTO's single pattern.
struct SinglePatternType {
    const char* name;
    StringMatchCondition_Type type;
};
const SinglePatternType kSinglePatternTypes[] = {
    {"EQUALS", StringMatchCondition::EQUALS},
    {"STARTSWITH", StringMatchCondition::STARTS_WITH},
    {"ENDSWITH", StringMatchCondition::ENDS_WITH},
    {"CONTAINS", StringMatchCondition::CONTAINS},
    {"REGEX", StringMatchCondition::MATCHES_REGEX},
};
const char* const kMatchTypeInList = "INLIST";
const char* const kMatchTypeNotEmpty = "NOT_EMPTY";

// ASCII folding through the C library; the cast keeps bytes above 0x7F out of undefined
// behaviour.
std::string lowerCased(const std::string& text) {
    std::string copy(text);
    std::transform(copy.begin(), copy.end(), copy.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return copy;
}

bool startsWith(std::string_view value, std::string_view pattern) {
    return value.size() >= pattern.size() && value.compare(0, pattern.size(), pattern) == 0;
}

bool endsWith(std::string_view value, std::string_view pattern) {
    return value.size() >= pattern.size() && value.compare(value.size() - pattern.size(), pattern.size(), pattern) == 0;
}

// The list is comma-separated; empty pieces are skipped and nothing is trimmed, so the empty
// value is never in a list.
bool matchesStringInList(const std::string& value, const std::string& list) {
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t separator = rest.find(kListSeparator);
        const std::string_view piece = rest.substr(0, separator);
        if (!piece.empty() && piece == value) {
            return true;
        }
        if (separator == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(separator + 1);
    }
    return false;
}

}  // namespace

StringMatcher::StringMatcher(const Logger& logger) : logger_(logger) {}

bool StringMatcher::matches(const std::string& value, const StringMatchCondition& condition, bool foldCase) const {
    const std::string foldedValue = foldCase ? lowerCased(value) : std::string();
    const std::string& subject = foldCase ? foldedValue : value;

    bool matched = false;
    if (condition.type() == StringMatchCondition::IS_NOT_EMPTY) {
        matched = !subject.empty();
    } else {
        for (const std::string& pattern : condition.matchstrings()) {
            const bool patternMatched = foldCase ? matchesString(subject, lowerCased(pattern), condition.type())
                                                 : matchesString(subject, pattern, condition.type());
            if (patternMatched) {
                matched = true;
                break;
            }
        }
    }
    return matched != condition.isnot();
}

bool StringMatcher::matches(const std::string& value, const com::orrisant::ee::dto::pb::StringMatch& match,
                            bool foldCase) const {
    return matches(value, convertToMatchCondition(match), foldCase);
}

bool StringMatcher::matchesString(const std::string& value, const std::string& pattern,
                                  StringMatchCondition_Type type) const {
    switch (type) {
        case StringMatchCondition::EQUALS:
            return value == pattern;
        case StringMatchCondition::STARTS_WITH:
            return startsWith(value, pattern);
        case StringMatchCondition::ENDS_WITH:
            return endsWith(value, pattern);
        case StringMatchCondition::CONTAINS:
            return value.find(pattern) != std::string::npos;
        case StringMatchCondition::MATCHES_REGEX:
            return matchesRegExp(value, pattern);
        case StringMatchCondition::IS_IN_LIST:
            return matchesStringInList(value, pattern);
        default:
            return false;
    }
}

bool StringMatcher::matchesRegExp(const std::string& value, const std::string& pattern) const {
    try {
        const boost::regex expression(pattern);
        return boost::regex_search(value, expression);
    } catch (const boost::regex_error&) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kIllFormedRegex << pattern << kQuoteEnd;
    } catch (const std::exception& e) {
        // Anything else the library raises (memory, for one) must not reach the rule that
        // asked; the pattern simply does not match.
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kRegexFailed << pattern << kReasonSeparator << e.what();
    }
    return false;
}

StringMatchCondition convertToMatchCondition(const com::orrisant::ee::dto::pb::StringMatch& match) {
    StringMatchCondition condition;
    condition.set_isnot(match.inverse());

    const std::string& matchType = match.matchtype();
    for (const SinglePatternType& single : kSinglePatternTypes) {
        if (matchType == single.name) {
            condition.set_type(single.type);
            condition.add_matchstrings(match.matchpattern());
            return condition;
        }
    }
    if (matchType == kMatchTypeInList) {
        condition.set_type(StringMatchCondition::IS_IN_LIST);
        condition.mutable_matchstrings()->CopyFrom(match.inlist());
    } else if (matchType == kMatchTypeNotEmpty) {
        condition.set_type(StringMatchCondition::IS_NOT_EMPTY);
    }
    return condition;
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
