#include "agent/core/StringMatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include "agent/concurrency/ProcessLocal.h"
#include "agent/core/CompiledRegex.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace naming {

namespace {

using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Common::StringMatchCondition_Type;

const char* const kIllFormedRegex = "Ill-formed Regular Expression provided: \"%1%\"";
const char* const kRegexFailed = "Regular expression search failed for \"%1%\": %2%";

const char kListSeparator = ',';

// The controller's names of the comparisons that take the DTO's single pattern.
struct SinglePatternType {
    const char* name;
    StringMatchCondition_Type type;
};
const SinglePatternType kSinglePatternTypes[] = {
    {"EQUALS", StringMatchCondition::EQUALS},       {"STARTSWITH", StringMatchCondition::STARTS_WITH},
    {"ENDSWITH", StringMatchCondition::ENDS_WITH},  {"CONTAINS", StringMatchCondition::CONTAINS},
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

// Compiled expressions by pattern and case flag, least recently used first out. A pattern the
// library rejects is kept as its error, so that it is not compiled again on every match; the
// error is thrown again to each caller, which logs it as before. Long patterns are compiled
// each time rather than held.
class CompiledPatternCache {
public:
    std::shared_ptr<const boost::regex> get(const std::string& pattern, bool ignoreCase) {
        if (pattern.size() > kMaxCachedPatternBytes) {
            return compile(pattern, ignoreCase);
        }
        const Key key{pattern, ignoreCase};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = entries_.find(key);
            if (found != entries_.end()) {
                order_.splice(order_.begin(), order_, found->second.position);
                return found->second.value.get();
            }
        }
        Entry::Value value;
        try {
            value.expression = compile(pattern, ignoreCase);
        } catch (const boost::regex_error& e) {
            value.error = std::make_shared<const boost::regex_error>(e);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (entries_.find(key) == entries_.end()) {
                order_.push_front(key);
                entries_.emplace(key, Entry{value, order_.begin()});
                if (entries_.size() > kMaxCachedPatterns) {
                    entries_.erase(order_.back());
                    order_.pop_back();
                }
            }
        }
        return value.get();
    }

private:
    using Key = std::pair<std::string, bool>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return std::hash<std::string>()(key.first) ^ key.second; }
    };
    struct Entry {
        struct Value {
            std::shared_ptr<const boost::regex> expression;
            std::shared_ptr<const boost::regex_error> error;
            std::shared_ptr<const boost::regex> get() const {
                if (error) {
                    throw *error;
                }
                return expression;
            }
        };
        Value value;
        std::list<Key>::iterator position;
    };

    static std::shared_ptr<const boost::regex> compile(const std::string& pattern, bool ignoreCase) {
        const boost::regex::flag_type flags =
            ignoreCase ? boost::regex::perl | boost::regex::icase : boost::regex::perl;
        return std::make_shared<const boost::regex>(compileRegex(pattern, flags));
    }

    static constexpr std::size_t kMaxCachedPatterns = 512;
    static constexpr std::size_t kMaxCachedPatternBytes = 4096;

    // Guards the kept expressions and their use order; never held while a pattern is compiled or
    // searched; a leaf.
    std::mutex mutex_;
    std::list<Key> order_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

CompiledPatternCache* makePatternCache() { return new CompiledPatternCache(); }

// Never destroyed: matches may still run on other threads while static objects go. A forked
// child makes its own: a parent thread may have held the cache's lock, mid-change, at the fork.
ProcessLocal<CompiledPatternCache, makePatternCache> patternCache;

std::shared_ptr<const boost::regex> compiledPattern(const std::string& pattern, bool ignoreCase) {
    return patternCache.get().get(pattern, ignoreCase);
}

}  // namespace

StringMatcher::StringMatcher(const Logger& logger) : logger_(logger) {}

bool StringMatcher::matches(const std::string& value, const StringMatchCondition& condition, bool foldCase) const {
    // A failed expression is one that did not match, and isNot turns that into a match, as
    // it always has for naming and the other rules.
    const Outcome outcome = evaluate(value, condition, foldCase);
    return outcome == Outcome::FAILED ? condition.isnot() : outcome == Outcome::MATCH;
}

StringMatcher::Outcome StringMatcher::evaluate(const std::string& value, const StringMatchCondition& condition,
                                               bool foldCase) const {
    bool matched = false;
    bool failed = false;
    if (condition.type() == StringMatchCondition::IS_NOT_EMPTY) {
        matched = !value.empty();
    } else if (condition.type() == StringMatchCondition::MATCHES_REGEX) {
        // The expression keeps its own case: lower-casing it would turn \D into \d.
        for (const std::string& pattern : condition.matchstrings()) {
            const std::optional<bool> found = searchRegExp(value, pattern, foldCase);
            failed = failed || !found;
            if (found.value_or(false)) {
                matched = true;
                break;
            }
        }
    } else {
        const std::string foldedValue = foldCase ? lowerCased(value) : std::string();
        const std::string& subject = foldCase ? foldedValue : value;
        for (const std::string& pattern : condition.matchstrings()) {
            const bool found = foldCase ? compare(subject, lowerCased(pattern), condition.type(), false).value_or(false)
                                        : compare(subject, pattern, condition.type(), false).value_or(false);
            if (found) {
                matched = true;
                break;
            }
        }
    }
    if (!matched && failed) {
        return Outcome::FAILED;
    }
    return matched != condition.isnot() ? Outcome::MATCH : Outcome::NO_MATCH;
}

bool StringMatcher::matches(const std::string& value, const com::orrisant::ee::dto::pb::StringMatch& match,
                            bool foldCase) const {
    return matches(value, convertToMatchCondition(match), foldCase);
}

bool StringMatcher::matchesString(const std::string& value, const std::string& pattern,
                                  StringMatchCondition_Type type) const {
    return compare(value, pattern, type, false).value_or(false);
}

std::optional<bool> StringMatcher::compare(const std::string& value, const std::string& pattern,
                                           StringMatchCondition_Type type, bool ignoreCase) const {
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
            return searchRegExp(value, pattern, ignoreCase);
        case StringMatchCondition::IS_IN_LIST:
            return matchesStringInList(value, pattern);
        default:
            return false;
    }
}

bool StringMatcher::matchesRegExp(const std::string& value, const std::string& pattern) const {
    return searchRegExp(value, pattern, false).value_or(false);
}

std::optional<bool> StringMatcher::searchRegExp(const std::string& value, const std::string& pattern,
                                                bool ignoreCase) const {
    try {
        const std::shared_ptr<const boost::regex> expression = compiledPattern(pattern, ignoreCase);
        return boost::regex_search(value, *expression);
    } catch (const boost::regex_error&) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kIllFormedRegex) % pattern;
    } catch (const std::exception& e) {
        // Anything else the library raises (its complexity bound, memory) must not reach the
        // rule that asked; the caller learns that no answer was found.
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kRegexFailed) % pattern % e.what();
    }
    return std::nullopt;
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
