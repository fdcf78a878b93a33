#pragma once

#include <cstdint>

#include "TransactionMonitor.pb.h"

namespace vln {
namespace test {

// The controller's configuration of one HTTP data gatherer, with its id and its three switches.
inline com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig httpDataGatherer(std::int64_t id, bool gatherUrl,
                                                                                  bool enabledForApm,
                                                                                  bool enabledForAnalytics = false) {
    com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig config;
    auto* gatherer = config.mutable_parent();
    gatherer->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    gatherer->set_enabledforapm(enabledForApm);
    gatherer->set_enabledforanalytics(enabledForAnalytics);
    config.set_gatherurl(gatherUrl);
    return config;
}

}  // namespace test
}  // namespace vln
