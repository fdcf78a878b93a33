#include "agent/transactions/HttpDataGathererConfig.h"

namespace vln {
namespace agent {

HttpDataGathererConfig::HttpDataGathererConfig(com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig const& config)
    : cookieNames(config.cookienames().begin(), config.cookienames().end()),
      headers(config.headers().begin(), config.headers().end()),
      sessionKeys(config.sessionkeys().begin(), config.sessionkeys().end()),
      gatherURL(config.gatherurl()),
      enabledForApm(config.parent().enabledforapm()),
      enabledForAnalytics(config.parent().enabledforanalytics()) {
    for (auto const& parameter : config.requestparameters()) {
        requestParameters[parameter.name()] = parameter.displayname();
    }
}

}  // namespace agent
}  // namespace vln
