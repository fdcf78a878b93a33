#pragma once

// The controller's standing answers to a node registered by registrationAnswer(): the paths of
// its later requests and answers that accept them, so that an agent runs on without backing off.

#include <memory>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"

namespace vln {
namespace test {

inline const std::string kConfigPath = "/controller/instance/44/applicationConfiguration_PB_2";
inline const std::string kMetricRegistrationPath = "/controller/rest/v1/appagent/33/metrics";
inline const std::string kMetricDataPath = "/controller/instance/44/metrics_PB_2";
inline const std::string kEventDataPath = "/controller/instance/44/events_PB_2";
inline const std::string kSnapshotDataPath = "/controller/instance/44/snapshotdata_PB_2";
inline const std::string kObjectsRegistrationPath = "/controller/instance/44/btregistration_PB_2";
inline const std::string kTopSummaryPath = "/controller/instance/44/topsummarystats_PB_2";

// The controller's acceptance of a metric data upload.
inline StandInResponse metricDataAnswer() {
    velanor::pb::Agent::MetricDataResponse answer;
    answer.set_controllertimestamp(1'600'000'000'000);
    answer.set_issuccess(true);
    return StandInResponse::protobuf(answer);
}

// The controller's acceptance of a top summary upload, which answerAsTheController leaves out.
inline StandInResponse topSummaryAnswer() {
    velanor::pb::Agent::TopSummaryStatsResponse answer;
    answer.set_issuccess(true);
    return StandInResponse::protobuf(answer);
}

// Standing answers that register the node "shop/web/web-1" and accept metric data, events,
// snapshots and objects registrations; each held by the gate, when there is one.
inline void answerAsTheController(ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate = nullptr) {
    velanor::pb::Agent::EventDataResponse eventAnswer;
    eventAnswer.set_issuccess(true);
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(registrationAnswer()).heldBy(gate));
    standIn.respond(kConfigPath, StandInResponse::protobuf(registrationAnswer()).heldBy(gate));
    standIn.respond(kMetricDataPath, metricDataAnswer().heldBy(gate));
    standIn.respond(kEventDataPath, StandInResponse::protobuf(eventAnswer).heldBy(gate));
    velanor::pb::Agent::SnapshotDataResponse snapshotAnswer;
    snapshotAnswer.set_issuccess(true);
    standIn.respond(kSnapshotDataPath, StandInResponse::protobuf(snapshotAnswer).heldBy(gate));
    // Objects registrations succeed unless a test answers them itself (a responder comes first).
    velanor::pb::Agent::Objects::RegistrationResponse objectsAnswer;
    objectsAnswer.set_issuccess(true);
    standIn.respondToPrefix(kObjectsRegistrationPath, StandInResponse::protobuf(objectsAnswer).heldBy(gate));
}

}  // namespace test
}  // namespace vln
