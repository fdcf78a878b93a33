#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "TransactionMonitor.pb.h"

namespace vln {
namespace agent {

// What the controller asks to be gathered from the HTTP requests of the transactions that name
// this data gatherer: request parameters (name to the name shown), cookies, headers, session
// keys and the URL, for snapshots, for analytics, or both.
struct HttpDataGathererConfig {
    // For a repeated parameter name the last display name wins.
    explicit HttpDataGathererConfig(const com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig& config);

    std::unordered_map<std::string, std::string> requestParameters;
    std::unordered_set<std::string> cookieNames;
    std::unordered_set<std::string> headers;
    std::unordered_set<std::string> sessionKeys;
    bool gatherURL = false;
    bool enabledForApm = false;
    bool enabledForAnalytics = false;
};

}  // namespace agent
}  // namespace vln
