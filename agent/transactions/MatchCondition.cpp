/*
 * Evaluates an HTTP condition by asking the host, through the request-data function, for just the
 * properties the condition mentions. Single properties such as path or port are fetched by key and
 * tested as text, while parameters, cookies and headers are fetched as whole categories and
 * searched. The criteria are joined by "and", and the first one that fails ends the evaluation, so
 * later properties are not requested. Nothing is cached between calls, so each evaluation asks the
 * host again.
 */
#include "agent/transactions/MatchCondition.h"

#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Config::NameValueMatch;

const std::string kConditionRequestString = "REQUEST";
const std::string kConditionPathString = "PATH";
const std::string kConditionMethodString = "METHOD";
const std::string PORT_STRING = "PORT";
const std::string HOSTNAME_STRING = "HOSTNAME";
const std::string PARAMETERS_STRING = "PARAMETERS";
const std::string COOKIES_STRING = "COOKIES";
const std::string HEADERS_STRING = "HEADERS";

// The request's single property under the key, or the empty text when it is absent.
std::string conditionRequestProperty(const std::string& category, const std::string& key,
                                     const RequestDataFunction& function) {
    // Only the entry stored under the key itself counts; other pairs in the returned map are
    // ignored.
    const auto data = requestData(function, category.c_str(), key.c_str());
    const auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
}

// A missing or empty property never matches, whatever the condition says.
bool matchCondition(const std::string& category, const std::string& key, const Logger& logger,
                    const StringMatchCondition& condition, const RequestDataFunction& function) {
    const std::string value = conditionRequestProperty(category, key, function);
    return !value.empty() && StringMatcher(logger).matches(value, condition, false);
}

// Tests one pair against one entry. An entry without a name criterion accepts each name, and one
// without a value criterion accepts each value.
bool pairSatisfies(const StringMatcher& matcher, const std::string& name, const std::string& value,
                   const NameValueMatch& match, bool foldCase) {
    if (match.has_name() && !matcher.matches(name, match.name(), foldCase)) {
        return false;
    }
    // With CHECK_EXISTENCE the value is left out even if the entry carries one: an entry named
    // "id" with value "7" is then satisfied by id=8. Without a comparison type, a value that is
    // present is tested.
    const bool testValue = !(match.has_comparisontype() && match.comparisontype() == NameValueMatch::CHECK_EXISTENCE);
    return !(testValue && match.has_value()) || matcher.matches(value, match.value(), foldCase);
}

}  // namespace

MatchCondition::MatchCondition(const Logger& logger, const velanor::pb::Config::MatchCondition& condition,
                               const RequestDataFunction& requestData)
    : logger_(logger), condition_(condition), requestData_(requestData) {}

bool MatchCondition::matches() const {
    return condition_.type() == velanor::pb::Config::MatchCondition::HTTP && matchesHttpCondition();
}

bool MatchCondition::matchesHttpCondition() const {
    const velanor::pb::Config::HttpMatch& http = condition_.httpmatch();
    // Starting from false is what makes a condition without criteria fail; each criterion present
    // overwrites it.
    bool result = false;

    if (http.has_uri()) {
        result = matchCondition(kConditionRequestString, kConditionPathString, logger_, http.uri(), requestData_);
        if (!result) return false;
    }
    if (http.has_httpmethod()) {
        const std::string method =
            conditionRequestProperty(kConditionRequestString, kConditionMethodString, requestData_);
        // Compared exactly with the enum value's name, so a method in a different letter case does
        // not match.
        result = !method.empty() && method == velanor::pb::Config::HttpMethod_Name(http.httpmethod());
        if (!result) return false;
    }
    if (http.has_port()) {
        result = matchCondition(kConditionRequestString, PORT_STRING, logger_, http.port(), requestData_);
        if (!result) return false;
    }
    if (http.has_hostname()) {
        result = matchCondition(kConditionRequestString, HOSTNAME_STRING, logger_, http.hostname(), requestData_);
        if (!result) return false;
    }
    // An empty list is no criterion and must be skipped here, because matchKeyValuePairs answers
    // true for it.
    if (!http.parameters().empty()) {
        result = matchKeyValuePairs(http.parameters(), PARAMETERS_STRING, false);
        if (!result) return false;
    }
    if (!http.cookies().empty()) {
        result = matchKeyValuePairs(http.cookies(), COOKIES_STRING, false);
        if (!result) return false;
    }
    if (!http.headers().empty()) {
        // Header names are case-insensitive in HTTP.
        result = matchKeyValuePairs(http.headers(), HEADERS_STRING, true);
    }
    // Holds the outcome of the last criterion tested, since an earlier failure has already
    // returned.
    return result;
}

bool MatchCondition::matchKeyValuePairs(const google::protobuf::RepeatedPtrField<NameValueMatch>& matches,
                                        const std::string& category, bool foldCase) const {
    // The null key asks for the whole category, once for all entries.
    const auto pairs = requestData(requestData_, category.c_str(), nullptr);
    const StringMatcher matcher(logger_);
    for (const NameValueMatch& match : matches) {
        bool satisfied = false;
        // Name and value must fit in the same pair: with a=1 and b=2, an entry for name a and
        // value 2 fails. One pair may satisfy several entries.
        for (const auto& pair : pairs) {
            if (pairSatisfies(matcher, pair.first, pair.second, match, foldCase)) {
                satisfied = true;
                break;
            }
        }
        if (!satisfied) {
            return false;
        }
    }
    return true;
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
