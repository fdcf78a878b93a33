#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vln {
namespace agent {
namespace http {

// The endpoint a request goes to; the transport picks base address and Accept header by it.
enum Receiver : int {
    CONTROLLER = 0,
    ANALYTICS = 1,
};

inline constexpr char kContentTypeProtobuf[] = "application/x-protobuf";
inline constexpr char kContentTypeJson[] = "application/json";
inline constexpr std::string_view kMultipartBoundary = "VlnAgentLogUpload-7f3c9a1e5b2d4c6a";
inline constexpr char kContentTypeMultipart[] = "multipart/form-data; boundary=VlnAgentLogUpload-7f3c9a1e5b2d4c6a";
static_assert(std::string_view(kContentTypeMultipart).substr(30) == kMultipartBoundary,
              "the content type must name the boundary the body uses");

// The largest answer each kind accepts. Only the configuration answer carries much (the whole
// configuration of the node); registrations answer with an id per object sent; the uploads
// with a status.
inline constexpr std::size_t kLargeResponseBytes = 52428800;
inline constexpr std::size_t kRegistrationResponseBytes = 8388608;
inline constexpr std::size_t kSmallResponseBytes = 1048576;

// What is fixed about each kind of request: its name (which begins every log line about it),
// its endpoint, method, content type, the shape of its path and the size of its answer.
struct RequestKind {
    const char* name;
    Receiver receiver;
    const char* method;
    const char* pathPrefix;  // followed by the kind's id: instance, node or operation id
    const char* pathSuffix;
    const char* contentType;
    std::size_t maxResponseBytes;

    // prefix + id + suffix; the kinds without an id pass an empty one.
    std::string path(const std::string& id) const;
};

inline constexpr char kInstancePathPrefix[] = "/controller/instance/";

inline constexpr RequestKind kAgentConfigKind{
    "Agent config",       CONTROLLER,         "POST", kInstancePathPrefix, "/applicationConfiguration_PB_2",
    kContentTypeProtobuf, kLargeResponseBytes};
inline constexpr RequestKind kMetricDataKind{
    "Metric data", CONTROLLER, "POST", kInstancePathPrefix, "/metrics_PB_2", kContentTypeProtobuf, kSmallResponseBytes};
inline constexpr RequestKind kMetricRegistrationKind{"Metric registration",           CONTROLLER, "PUT",
                                                     "/controller/rest/v1/appagent/", "/metrics", kContentTypeProtobuf,
                                                     kRegistrationResponseBytes};
inline constexpr RequestKind kEventDataKind{
    "Event data", CONTROLLER, "POST", kInstancePathPrefix, "/events_PB_2", kContentTypeProtobuf, kSmallResponseBytes};
inline constexpr RequestKind kObjectRegistrationKind{
    "Object registration",     CONTROLLER, "POST", kInstancePathPrefix, "/btregistration_PB_2", kContentTypeProtobuf,
    kRegistrationResponseBytes};
inline constexpr RequestKind kSnapshotDataKind{"Snapshot data",     CONTROLLER,           "POST",
                                               kInstancePathPrefix, "/snapshotdata_PB_2", kContentTypeProtobuf,
                                               kSmallResponseBytes};
inline constexpr RequestKind kTopSummaryStatsKind{
    "Top summary stats",  CONTROLLER,         "POST", kInstancePathPrefix, "/topsummarystats_PB_2",
    kContentTypeProtobuf, kSmallResponseBytes};
inline constexpr RequestKind kAnalyticsDataKind{"Analytics data", ANALYTICS,          "POST", "/v1/sinks/bt/", "",
                                                kContentTypeJson, kSmallResponseBytes};
inline constexpr RequestKind kFileUploadKind{"File upload",
                                             CONTROLLER,
                                             "POST",
                                             "/controller/FileUploadServlet?action=app_agent_operation&operation-id=",
                                             "",
                                             kContentTypeMultipart,
                                             kSmallResponseBytes};
inline constexpr RequestKind kMarkNodeHistoricalKind{
    "Mark node historical",
    CONTROLLER,
    "POST",
    "/controller/rest/mark-nodes-historical?application-component-node-ids=",
    "",
    kContentTypeProtobuf,
    kSmallResponseBytes};

// The largest answer accepted for a request of this name: its kind's, else the small one.
std::size_t maxResponseBytesOf(const std::string& requestName);

// kContentTypeProtobuf as the text Request::contentType() hands out.
const std::string& protobufContentType();

inline constexpr const RequestKind* kRequestKinds[] = {
    &kAgentConfigKind,  &kMetricDataKind,      &kMetricRegistrationKind, &kEventDataKind,  &kObjectRegistrationKind,
    &kSnapshotDataKind, &kTopSummaryStatsKind, &kAnalyticsDataKind,      &kFileUploadKind, &kMarkNodeHistoricalKind,
};

}  // namespace http
}  // namespace agent
}  // namespace vln
