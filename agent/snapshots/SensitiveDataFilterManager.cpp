/*
 * Hides sensitive values in request data, URLs and messages according to filters read from a JSON
 * configuration. reset parses the configuration into a separate LoadedFilters and takes it over
 * only when all of it was accepted. Data filters decide by kind and name, URL filters redact path
 * segments and query values, and message filters redact text by message type. filterUrl also hands
 * out the parameter condition of the filter it applied, which the caller passes to filterHttpParam
 * so that parameters reported apart from the URL follow the same rule.
 */
#include "agent/snapshots/SensitiveDataFilterManager.h"

// The JSON reader still includes boost's old bind header; keep its placeholders where they
// always were and its deprecation note out of the build.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iterator>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "agent/core/BoundedJson.h"
#include "agent/core/CompiledRegex.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {

namespace {

using boost::property_tree::ptree;
using MatchCondition = SensitiveDataFilterManager::MatchCondition;

const std::string REDACTION_STRING = "****";
const std::string EMPTY_JSON_OBJECT_STRING = "{}";
const std::string EMPTY_PARAMETERS_STRING;

const char* const kResetFilterConfig = "Reset filter config: ";
const char* const kInitializationFailed = "Error initializing sensitive data filtering";
const char* const kInitializationFailedReason = "Error initializing sensitive data filtering %1%";
const char* const kRedactionFailed = "Redaction pattern failed, redacting the whole message: \"%1%\": %2%";

const char* const kDataFiltersKey = "dataFilters";
const char* const kAppliesToKey = "appliesTo";
const char* const kUrlFiltersKey = "urlFilters";
const char* const kDelimiterKey = "delimiter";
const char* const kSegmentKey = "segment";
const char* const kParamPatternKey = "paramPattern";
const char* const kMessageFiltersKey = "messageFilters";
const char* const kMessageTypeKey = "messageType";
const char* const kRedactionRegexKey = "redactionRegex";
const char* const kMatchPatternKey = "matchPattern";

const std::string kDefaultDelimiter = "/";

const char* const kHttpCookies = "http-cookies";
const char* const kHttpHeaders = "http-headers";
const char* const kHttpParams = "http-params";
const char* const kUserData = "user-data";
const char* const kHttpSessionKey = "http-session-key";
const char* const kEnvVars = "env-vars";

const char* const kThrowable = "throwable";
const char* const kLoggerMessage = "logger-message";

const char* const kDefaultPasswordPattern = ".*password.*";
const char* const kDefaultKeyPattern = ".*key.*";

const char kQuerySeparator = '?';
const char* const kQuerySeparators = "?";
const char* const kParameterSeparators = "&";
const char* const kNameValueSeparators = "=";
const char* const kSegmentListSeparators = ",";
const char* const kFirstParameterPrefix = "?";
const char* const kNextParameterPrefix = "&";
const char* const kNameValueSeparator = "=";

const bool kFoldCase = true;
const bool kKeepCase = false;

// Each character of separators splits on its own, and neighbouring separators are not merged:
// "a//b" at "/" gives "a", "" and "b". Empty text gives one empty piece, so the result is never
// empty and callers may use front() unchecked.
std::vector<std::string> splitAtAny(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators));
    return pieces;
}

// The elements of one list of the configuration: the children of an array or of an object.
const ptree* configList(const ptree& config, const char* key) {
    const boost::optional<const ptree&> list = config.get_child_optional(key);
    // The pointer refers into config and is valid only as long as that tree. A key holding a plain
    // value has no children, so the callers' loops simply do nothing for it.
    return list ? &*list : nullptr;
}

// A member as text: numbers and booleans as written, objects and arrays as the empty text.
std::string member(const ptree& element, const char* key, const std::string& fallback = std::string()) {
    // The fallback applies to an absent key. A key present with an empty text yields that empty
    // text, so a delimiter given as "" does not become "/" but leaves the path as a single
    // segment.
    return element.get<std::string>(key, fallback);
}

// Throws boost::regex_error with the library's description when the pattern is not valid.
void proveValidRegex(const std::string& pattern) { compileRegex(pattern); }

// Reads a segment number the way the C library's atoi does (leading blanks and a sign,
// digits up to the first other character, 0 without digits, the long result cut to 32 bits),
// but without undefined behaviour for numbers out of range.
std::int32_t segmentNumber(const std::string& piece) {
    // strtol sets errno when a number is out of range; the old value is restored so that parsing
    // leaves no trace for surrounding code.
    const int savedErrno = errno;
    const long number = std::strtol(piece.c_str(), nullptr, 10);
    errno = savedErrno;
    // Keeps the low 32 bits. Where long has 64 bits, 4294967297 becomes 1, while a number too
    // large even for long is clamped by strtol and comes out as -1, which segmentNumbers rejects.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(number)));
}

// The segment numbers of a comma-separated list, or nothing when any of them is below 1.
std::optional<std::vector<std::uint32_t>> segmentNumbers(const std::string& list) {
    std::vector<std::uint32_t> numbers;
    // "1,3" gives 1 and 3, and "2x" gives 2. An empty piece, as in "1,,3", reads as 0 and discards
    // the whole list, not just that entry. Order and duplicates are kept as written, which matters
    // to buildRedactedURL.
    for (const std::string& piece : splitAtAny(list, kSegmentListSeparators)) {
        const std::int32_t number = segmentNumber(piece);
        if (number < 1) {
            return std::nullopt;
        }
        numbers.push_back(static_cast<std::uint32_t>(number));
    }
    return numbers;
}

}  // namespace

// Expects the URL already split at "?", with at least the path present, and appends to both output
// lists. With delimiter "/", the path "/shop/cart/" and the query "id=7&x" give the segments
// "shop" and "cart", a parameter id with value "7" and a parameter x without a value.
void parseFullUrl(const std::vector<std::string>& urlParts, const std::string& delimiter,
                  std::vector<std::string>& pathSegments, std::vector<QueryParameter>& queryParameters) {
    const std::string& path = urlParts.front();
    // Delimiters at both ends are cut off first, so that segment 1 is the first real segment and
    // not the empty text before a leading slash. A path of delimiters alone leaves one empty
    // segment.
    const std::size_t first = path.find_first_not_of(delimiter);
    const std::string trimmed =
        first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of(delimiter) - first + 1);
    // Runs inside the path still produce empty segments, and these count: in "/a//b" the text "b"
    // is segment 3.
    for (std::string& segment : splitAtAny(trimmed, delimiter.c_str())) {
        pathSegments.push_back(std::move(segment));
    }

    const std::string& query = urlParts.size() >= 2 ? urlParts[1] : EMPTY_PARAMETERS_STRING;
    // Splitting an empty query would yield one nameless parameter, and buildRedactedURL would then
    // add a "?" to a URL that had no query.
    if (query.empty()) {
        return;
    }
    for (const std::string& parameter : splitAtAny(query, kParameterSeparators)) {
        std::vector<std::string> pieces = splitAtAny(parameter, kNameValueSeparators);
        QueryParameter parsed{std::move(pieces.front()), std::nullopt};
        // "id=" has an empty value while a bare "id" has none; the difference decides whether "="
        // is written back.
        if (pieces.size() >= 2) {
            parsed.value = std::move(pieces[1]);
        }
        queryParameters.push_back(std::move(parsed));
    }
}

// validateParamMatcher reads the member paramPattern, so hasValidParamMatcher must be declared
// after it in the class; the order written here does not govern initialisation.
SensitiveDataFilterManager::UrlFilter::UrlFilter(std::string delimiter, std::vector<std::uint32_t> segments,
                                                 MatchCondition matchPattern, MatchCondition paramPattern)
    : delimiter(std::move(delimiter)),
      segments(std::move(segments)),
      matchPattern(std::move(matchPattern)),
      paramPattern(std::move(paramPattern)),
      hasValidParamMatcher(validateParamMatcher()) {}

// A filter configured without a paramPattern still carries one match string, an empty one. It is
// reported as invalid here, which makes buildRedactedURL write the query back as it came.
bool SensitiveDataFilterManager::UrlFilter::validateParamMatcher() const {
    if (paramPattern.matchstrings_size() == 0) {
        return false;
    }
    for (const std::string& pattern : paramPattern.matchstrings()) {
        if (pattern.empty()) {
            return false;
        }
    }
    return true;
}

// The built-in filters are in place from construction on, so password and key variables are
// covered even if reset is not called or fails.
SensitiveDataFilterManager::SensitiveDataFilterManager(const Logger& logger) : logger_(logger) {
    intializeDefaultDataFilters();
}

// Either the whole configuration is taken over or none of it: the three initialize calls write to
// loaded, and a throw from any of them leaves the current filters as they were. URL and message
// filters add to those of earlier calls, and since the first match wins, the older ones take
// precedence.
bool SensitiveDataFilterManager::reset(const std::string& config) {
    try {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kResetFilterConfig << config;
        // An empty configuration is read as an empty object: it succeeds and leaves the filters
        // unchanged.
        const ptree tree = readBoundedJson(config.empty() ? EMPTY_JSON_OBJECT_STRING : config);
        LoadedFilters loaded;
        initializeDataFilters(tree, loaded);
        initializeUrlFilters(tree, loaded);
        initializeMessageFilters(tree, loaded);
        // Nothing below throws but memory; the URL filters are appended so that the conditions
        // filterUrl handed out stay where they are.
        dataFilters_ = std::move(loaded.dataFilters);
        urlFilters_.insert(urlFilters_.end(), loaded.urlFilters.begin(), loaded.urlFilters.end());
        messageFilters_.insert(messageFilters_.end(), loaded.messageFilters.begin(), loaded.messageFilters.end());
        return true;
    } catch (const boost::property_tree::json_parser_error& e) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kInitializationFailedReason) % e.what();
    } catch (const boost::regex_error& e) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kInitializationFailedReason) % e.what();
    } catch (...) {
        // Whatever else is thrown ends here too, so the caller learns of a rejected configuration
        // through the false below and not through an exception.
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kInitializationFailed;
    }
    return false;
}

// Builds a condition with exactly one regular expression, not negated. The pattern is stored as
// text without a check; the initialize methods run proveValidRegex on configured patterns first.
MatchCondition SensitiveDataFilterManager::makeStringMatchCondition(const std::string& pattern) {
    MatchCondition condition;
    condition.set_type(MatchCondition::MATCHES_REGEX);
    condition.add_matchstrings(pattern);
    condition.set_isnot(false);
    return condition;
}

void SensitiveDataFilterManager::intializeDefaultDataFilters() {
    dataFilters_.push_back({kEnvVars, makeStringMatchCondition(kDefaultPasswordPattern)});
    dataFilters_.push_back({kEnvVars, makeStringMatchCondition(kDefaultKeyPattern)});
}

void SensitiveDataFilterManager::initializeDataFilters(const ptree& config, LoadedFilters& loaded) const {
    // Starts from the filters in force, so a configuration that lists no environment-variable
    // filter extends them instead of replacing them.
    loaded.dataFilters = dataFilters_;
    const ptree* list = configList(config, kDataFiltersKey);
    if (list == nullptr) {
        return;
    }
    // Configuring any environment-variable filter replaces the built-in ones.
    for (const ptree::value_type& element : *list) {
        // This needs a pass of its own before anything is added: clearing in the second loop would
        // also throw away new filters listed ahead of the first environment-variable one.
        if (member(element.second, kAppliesToKey) == kEnvVars) {
            loaded.dataFilters.clear();
            break;
        }
    }
    for (const ptree::value_type& element : *list) {
        const std::string pattern = member(element.second, kMatchPatternKey);
        if (pattern.empty()) {
            continue;
        }
        // An invalid pattern throws out to reset, which rejects the complete configuration. An
        // element without a pattern is merely skipped.
        proveValidRegex(pattern);
        loaded.dataFilters.push_back({member(element.second, kAppliesToKey), makeStringMatchCondition(pattern)});
    }
}

void SensitiveDataFilterManager::initializeUrlFilters(const ptree& config, LoadedFilters& loaded) {
    const ptree* list = configList(config, kUrlFiltersKey);
    if (list == nullptr) {
        return;
    }
    for (const ptree::value_type& element : *list) {
        const std::string segmentList = member(element.second, kSegmentKey);
        // An element without a segment list, or with a number below 1 in it, is skipped while the
        // rest of the configuration still loads. An invalid regular expression further down, by
        // contrast, fails the whole reset.
        if (segmentList.empty()) {
            continue;
        }
        std::optional<std::vector<std::uint32_t>> segments = segmentNumbers(segmentList);
        if (!segments) {
            continue;
        }
        const std::string matchPattern = member(element.second, kMatchPatternKey);
        const std::string paramPattern = member(element.second, kParamPatternKey);
        proveValidRegex(matchPattern);
        proveValidRegex(paramPattern);
        loaded.urlFilters.emplace_back(member(element.second, kDelimiterKey, kDefaultDelimiter), std::move(*segments),
                                       makeStringMatchCondition(matchPattern), makeStringMatchCondition(paramPattern));
    }
}

void SensitiveDataFilterManager::initializeMessageFilters(const ptree& config, LoadedFilters& loaded) {
    const ptree* list = configList(config, kMessageFiltersKey);
    if (list == nullptr) {
        return;
    }
    for (const ptree::value_type& element : *list) {
        const std::string messageType = member(element.second, kMessageTypeKey);
        if (messageType.empty()) {
            continue;
        }
        const std::string matchPattern = member(element.second, kMatchPatternKey);
        proveValidRegex(matchPattern);
        // The redaction expression is stored unchecked, unlike the match pattern. redactMatches
        // compiles it when a message needs it and hides the whole message if that fails.
        loaded.messageFilters.push_back(
            {messageType, member(element.second, kRedactionRegexKey), makeStringMatchCondition(matchPattern)});
    }
}

// The name alone decides; the value is not examined, so a secret under a name that no filter
// covers is returned as it is.
std::string SensitiveDataFilterManager::filterData(const std::string& kind, const std::string& name,
                                                   const std::string& value) const {
    return filterData(kind, name) ? REDACTION_STRING : value;
}

// Any outcome other than NO_MATCH counts as a hit, so that an evaluation which does not clearly
// rule out a match leads to redaction and not to disclosure.
bool SensitiveDataFilterManager::mayMatch(const std::string& value, const MatchCondition& condition,
                                          bool foldCase) const {
    return naming::StringMatcher(logger_).evaluate(value, condition, foldCase) !=
           naming::StringMatcher::Outcome::NO_MATCH;
}

bool SensitiveDataFilterManager::filterData(const std::string& kind, const std::string& name) const {
    for (const DataFilter& filter : dataFilters_) {
        // The kind must equal the configured appliesTo exactly, including case, whereas the name
        // is matched with case folding. URL and message filters keep case.
        if (filter.appliesTo == kind && mayMatch(name, filter.matchPattern, kFoldCase)) {
            return true;
        }
    }
    return false;
}

// This wrapper and those down to filterEnvVar differ only in the kind they pass, which is the text
// a configuration must use in appliesTo to reach them.
std::string SensitiveDataFilterManager::filterHttpCookie(const std::string& name, const std::string& value) const {
    return filterData(kHttpCookies, name, value);
}

std::string SensitiveDataFilterManager::filterHttpHeader(const std::string& name, const std::string& value) const {
    return filterData(kHttpHeaders, name, value);
}

std::string SensitiveDataFilterManager::filterHttpParam(const std::string& name, const std::string& value) const {
    return filterData(kHttpParams, name, value);
}

std::string SensitiveDataFilterManager::filterUserData(const std::string& name, const std::string& value) const {
    return filterData(kUserData, name, value);
}

std::string SensitiveDataFilterManager::filterHttpSessionKey(const std::string& name, const std::string& value) const {
    return filterData(kHttpSessionKey, name, value);
}

std::string SensitiveDataFilterManager::filterEnvVar(const std::string& name, const std::string& value) const {
    return filterData(kEnvVars, name, value);
}

// For callers that need only the decision, without a value at hand.
bool SensitiveDataFilterManager::filterUserData(const std::string& name) const { return filterData(kUserData, name); }

SensitiveDataFilterManager::FilteredUrl SensitiveDataFilterManager::filterUrl(const std::string& url) const {
    if (urlFilters_.empty()) {
        return {nullptr, url};
    }
    const std::vector<std::string> urlParts = splitAtAny(url, kQuerySeparators);
    const std::string& path = urlParts.front();
    const std::string& query = urlParts.size() >= 2 ? urlParts[1] : EMPTY_PARAMETERS_STRING;
    for (const UrlFilter& filter : urlFilters_) {
        // Only the part before "?" is matched, so a pattern aimed at query text does not select a
        // filter.
        if (mayMatch(path, filter.matchPattern, kKeepCase)) {
            std::vector<std::string> pathSegments;
            std::vector<QueryParameter> queryParameters;
            parseFullUrl(urlParts, filter.delimiter, pathSegments, queryParameters);
            return {&filter.paramPattern, buildRedactedURL(pathSegments, queryParameters, filter, path, query)};
        }
    }
    return {nullptr, url};
}

// paramPattern is the condition filterUrl returned for the same request. Null means that no URL
// filter applied, which leaves the decision to the data filters alone.
std::string SensitiveDataFilterManager::filterHttpParam(const std::string& name, const std::string& value,
                                                        const MatchCondition* paramPattern) const {
    // A parameter that the data filters name is sensitive whatever URL it came with.
    if (filterData(kHttpParams, name)) {
        return REDACTION_STRING;
    }
    if (paramPattern == nullptr) {
        return value;
    }
    return mayMatch(name, *paramPattern, kKeepCase) ? REDACTION_STRING : value;
}

std::string SensitiveDataFilterManager::buildRedactedURL(const std::vector<std::string>& pathSegments,
                                                         const std::vector<QueryParameter>& queryParameters,
                                                         const UrlFilter& filter, const std::string& path,
                                                         const std::string& query) const {
    // Every character of the delimiter separates segments: the path's own separators are
    // written back, one character each, and runs at either end become their first character.
    const std::string& delimiter = filter.delimiter;
    const auto isDelimiter = [&delimiter](char c) { return delimiter.find(c) != std::string::npos; };
    std::string separators;
    const std::size_t firstKept = path.find_first_not_of(delimiter);
    if (firstKept != std::string::npos) {
        const std::size_t last = path.find_last_not_of(delimiter);
        // Covers the same trimmed range that parseFullUrl split, so there is one separator fewer
        // than there are segments. The + 1 is needed because the end iterator is exclusive.
        std::copy_if(path.begin() + static_cast<std::ptrdiff_t>(firstKept),
                     path.begin() + static_cast<std::ptrdiff_t>(last) + 1, std::back_inserter(separators), isDelimiter);
    }
    std::string result;
    // The delimiters at the ends lie outside the trimmed range and are written back separately,
    // here and after the loop. A run counts once: "//a" starts with a single "/".
    if (!path.empty() && isDelimiter(path.front())) {
        result += path.front();
    }
    // The numbers are consumed in their configured order only.
    auto nextRedacted = filter.segments.begin();
    std::uint64_t segmentNumber = 1;
    for (const std::string& segment : pathSegments) {
        // The separator in front of segment n has index n - 2. The test for > 1 must come first,
        // because the subtraction is unsigned and would wrap around for segment 1.
        if (segmentNumber > 1 && segmentNumber - 2 < separators.size()) {
            result += separators[segmentNumber - 2];
        }
        // The iterator moves on only after a hit, so the configured numbers must rise strictly for
        // all of them to take effect: 2,4 hides both segments, and on a path of three segments
        // only the second.
        if (nextRedacted != filter.segments.end() && *nextRedacted == segmentNumber) {
            result += REDACTION_STRING;
            ++nextRedacted;
        } else {
            result += segment;
        }
        ++segmentNumber;
    }
    // A path made of delimiters alone ("/") already ends with one; doubling it would change
    // the URL.
    if (!path.empty() && isDelimiter(path.back()) && !(result.size() == 1 && firstKept == std::string::npos)) {
        result += path.back();
    }

    if (queryParameters.empty()) {
        return result;
    }
    // Without a usable parameter pattern the original query text is attached whole, not put
    // together from its parsed parameters.
    if (!filter.hasValidParamMatcher) {
        return result + kQuerySeparator + query;
    }
    bool first = true;
    for (const QueryParameter& parameter : queryParameters) {
        // Empty parameters survive the rebuild: "a=1&&b=2" was parsed into three entries, the
        // middle one without name or value, and comes out with both "&" signs.
        result += first ? kFirstParameterPrefix : kNextParameterPrefix;
        first = false;
        result += parameter.name;
        // A bare name carries no value to hide and is written back as it came.
        if (parameter.value) {
            result += kNameValueSeparator;
            // The pattern is tested against the parameter's name, not its value. An empty value
            // under a matching name is replaced as well, so "id=" becomes "id=****".
            result += mayMatch(parameter.name, filter.paramPattern, kKeepCase) ? REDACTION_STRING : *parameter.value;
        }
    }
    return result;
}

// The first filter with this exact message type and a fitting pattern decides alone, even if later
// ones would fit too. Without a redaction expression the whole message is replaced; with
// "[0-9]{4}", the text "card 1234 declined" becomes "card **** declined".
std::string SensitiveDataFilterManager::filterMessage(const std::string& messageType,
                                                      const std::string& message) const {
    for (const MessageFilter& filter : messageFilters_) {
        if (filter.messageType == messageType && mayMatch(message, filter.matchPattern, kKeepCase)) {
            return filter.redactionRegex.empty() ? REDACTION_STRING : redactMatches(filter.redactionRegex, message);
        }
    }
    return message;
}

// The type passed here and in filterLogMessage is what a configuration must give as messageType,
// spelled the same way.
std::string SensitiveDataFilterManager::filterErrorMessage(const std::string& message) const {
    return filterMessage(kThrowable, message);
}

std::string SensitiveDataFilterManager::filterLogMessage(const std::string& message) const {
    return filterMessage(kLoggerMessage, message);
}

// The message is known to need redaction; when the pattern cannot do it, nothing of the
// message is let through.
std::string SensitiveDataFilterManager::redactMatches(const std::string& redactionRegex,
                                                      const std::string& message) const {
    try {
        // Compiled on each use, as the filter holds just the text of the expression. This happens
        // inside the try because an invalid expression shows up only here.
        const boost::regex expression = compileRegex(redactionRegex);
        // format_literal makes the replacement plain text, so none of its characters is
        // interpreted as format syntax.
        return boost::regex_replace(message, expression, REDACTION_STRING,
                                    boost::regex_constants::match_default | boost::regex_constants::format_literal);
    } catch (const std::exception& e) {
        // Catching std::exception covers a failed compilation as well as the error Boost throws
        // when matching becomes too complex.
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kRedactionFailed) % redactionRegex % e.what();
    }
    return REDACTION_STRING;
}

}  // namespace agent
}  // namespace vln
