/*
 * Copies one gatherer message of the controller into containers of its own, so the strings stay
 * usable after the message is gone.
 */
#include "agent/transactions/HttpDataGathererConfig.h"

namespace vln {
namespace agent {

HttpDataGathererConfig::HttpDataGathererConfig(const com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig& config)
    : cookieNames(config.cookienames().begin(), config.cookienames().end()),
      headers(config.headers().begin(), config.headers().end()),
      sessionKeys(config.sessionkeys().begin(), config.sessionkeys().end()),
      gatherURL(config.gatherurl()),
      enabledForApm(config.parent().enabledforapm()),
      enabledForAnalytics(config.parent().enabledforanalytics()) {
    // Assigning through operator[] lets a later entry replace an earlier one; emplace would keep
    // the first.
    for (const auto& parameter : config.requestparameters()) {
        requestParameters[parameter.name()] = parameter.displayname();
    }
}

}  // namespace agent
}  // namespace vln
