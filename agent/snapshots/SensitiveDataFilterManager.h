#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "Common.pb.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// One query parameter of a URL as written: a piece without "=" has a name and no value.
struct QueryParameter {
    std::string name;
    std::optional<std::string> value;
};

// Splits the URL's path into segments and its query into parameters. urlParts holds the URL
// cut at every "?"; the first piece is the path, the second (when present) the query. Leading
// and trailing runs of delimiter characters are dropped before the path is split at each of
// them, so an empty remainder gives one empty segment. Both lists are appended to.
void parseFullUrl(const std::vector<std::string>& urlParts, const std::string& delimiter,
                  std::vector<std::string>& pathSegments, std::vector<QueryParameter>& queryParameters);

// Replaces sensitive values by "****" before they leave the process: cookies, headers, request
// parameters, user data, session keys and environment variables by their name, segments and
// query parameters of URLs, and error and log messages.
//
// Loaded once by reset() while the agent is being built; afterwards every operation only reads,
// so concurrent callers need no lock of their own. reset() never throws: a configuration is
// checked whole before any of it applies, so a bad one is logged and reported by its result and
// leaves the filters in force as they were.
//
// Redaction fails closed: when a pattern cannot tell whether a name, URL or message matches
// (the library rejects it or gives up on the search), the value is redacted.
class SensitiveDataFilterManager {
public:
    using MatchCondition = velanor::pb::Common::StringMatchCondition;

    // Matches the names of one kind of data ("http-cookies", "env-vars"...), case folded.
    struct DataFilter {
        std::string appliesTo;
        MatchCondition matchPattern;
    };

    // Redacts the numbered path segments and the matching query parameters of the URLs whose
    // path (the text before the first "?") matches.
    struct UrlFilter {
        UrlFilter(std::string delimiter, std::vector<std::uint32_t> segments, MatchCondition matchPattern,
                  MatchCondition paramPattern);

        // True when the parameter condition has match strings and none of them is empty; a
        // filter without one writes the query back untouched.
        bool validateParamMatcher() const;

        std::string delimiter;
        std::vector<std::uint32_t> segments;
        MatchCondition matchPattern;
        MatchCondition paramPattern;
        bool hasValidParamMatcher;
    };

    // Redacts the parts of a message of one type that redactionRegex finds, or the whole
    // message when redactionRegex is empty.
    struct MessageFilter {
        std::string messageType;
        std::string redactionRegex;
        MatchCondition matchPattern;
    };

    // The condition of the URL filter that matched (null when none did) and the resulting URL.
    using FilteredUrl = std::pair<const MatchCondition*, std::string>;

    explicit SensitiveDataFilterManager(const Logger& logger);
    SensitiveDataFilterManager(const SensitiveDataFilterManager&) = delete;
    SensitiveDataFilterManager& operator=(const SensitiveDataFilterManager&) = delete;

    // Adds the filters of a JSON configuration (empty text: none); an environment-variable
    // filter replaces those held. False after a logged failure, with nothing changed.
    bool reset(const std::string& config);

    std::string filterData(const std::string& kind, const std::string& name, const std::string& value) const;
    bool filterData(const std::string& kind, const std::string& name) const;

    std::string filterHttpCookie(const std::string& name, const std::string& value) const;
    std::string filterHttpHeader(const std::string& name, const std::string& value) const;
    std::string filterHttpParam(const std::string& name, const std::string& value) const;
    std::string filterUserData(const std::string& name, const std::string& value) const;
    std::string filterHttpSessionKey(const std::string& name, const std::string& value) const;
    std::string filterEnvVar(const std::string& name, const std::string& value) const;
    // Whether user data of that name is sensitive.
    bool filterUserData(const std::string& name) const;

    // The returned condition points into this manager and lives as long as it.
    FilteredUrl filterUrl(const std::string& url) const;
    // Redacts a parameter that the "http-params" data filters name or that a parameter condition
    // from filterUrl matches (case kept); otherwise the value.
    std::string filterHttpParam(const std::string& name, const std::string& value,
                                const MatchCondition* paramPattern) const;

    std::string filterMessage(const std::string& messageType, const std::string& message) const;
    std::string filterErrorMessage(const std::string& message) const;
    std::string filterLogMessage(const std::string& message) const;

private:
    // What one configuration leaves in force, built aside and taken over only when all of it
    // is valid.
    struct LoadedFilters {
        std::vector<DataFilter> dataFilters;
        std::vector<UrlFilter> urlFilters;
        std::vector<MessageFilter> messageFilters;
    };

    static MatchCondition makeStringMatchCondition(const std::string& pattern);

    void intializeDefaultDataFilters();
    // Each reads its list of the configuration into loaded; boost::regex_error for a pattern
    // that does not compile.
    void initializeDataFilters(const boost::property_tree::ptree& config, LoadedFilters& loaded) const;
    static void initializeUrlFilters(const boost::property_tree::ptree& config, LoadedFilters& loaded);
    static void initializeMessageFilters(const boost::property_tree::ptree& config, LoadedFilters& loaded);
    // A match, or a pattern that could not tell.
    bool mayMatch(const std::string& value, const MatchCondition& condition, bool foldCase) const;

    std::string buildRedactedURL(const std::vector<std::string>& pathSegments,
                                 const std::vector<QueryParameter>& queryParameters, const UrlFilter& filter,
                                 const std::string& path, const std::string& query) const;
    std::string redactMatches(const std::string& redactionRegex, const std::string& message) const;

    const Logger& logger_;
    std::vector<DataFilter> dataFilters_;
    // A deque, so that the conditions handed out by filterUrl stay where they are when a
    // later reset appends filters.
    std::deque<UrlFilter> urlFilters_;
    std::vector<MessageFilter> messageFilters_;
};

}  // namespace agent
}  // namespace vln
