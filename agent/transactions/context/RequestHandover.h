#pragma once

#include <cstdint>
#include <string>

#include "agent/metrics/BusinessTransactionRuntime.h"

// What the transaction registry hands a request, so that neither the request's start nor its
// stop reaches back up to the registry that started it: once when the request is made, and
// again at its stop.

namespace vln {
namespace agent {

class BusinessTransactionRegistryProperties;
class SnapshotOverflowHandler;

// Handed to a request when it is made, before its transaction is attached: the snapshot limits
// it counts against for its whole life (they belong to the state the request holds, so they
// outlive it), and what its start reads of the registry.
struct RequestSettings {
    SnapshotOverflowHandler& snapshotLimits;
    // The registry's development mode as the request starts.
    bool devModeEnabled;
    // The frame limit of the request's call graph.
    std::uint64_t callGraphLimit;
};

// The containers a request's stop reports the request into: the application's and the tier's
// summaries, and those the registry keeps by key under its own lock, made by a request's start
// or its first exit call of a thread task (the tier summaries of thread tasks, the containers of
// callers from another tier, application or account). A report for a key without one does
// nothing.
class RequestContainers {
public:
    // A summary counts at most one error and one HTTP error of a request. The application's and
    // the tier's own summaries, which nearly every request reports into, at one call.
    virtual void reportSummaries(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                 std::int64_t errorCount, std::int64_t httpErrorCount) const = 0;
    // The tier summary of the thread task (-1: the tier itself).
    virtual void reportTierMetrics(std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                   std::int64_t errorCount, std::int64_t httpErrorCount, std::int64_t addId) const = 0;
    virtual void reportIncomingExitCallMetrics(std::int64_t upstreamId, const std::string& upstreamText,
                                               std::int64_t timeTakenMillis, BusinessTransactionRuntime runtime,
                                               std::int64_t errorCount, std::int64_t httpErrorCount) const = 0;
    virtual void reportCrossAppMetricsForInboundCalls(std::int64_t appId, const std::string& exitType,
                                                      std::int64_t timeTakenMillis, std::int64_t errorCount) const = 0;
    virtual void reportCrossAppBTMetricsForInboundCalls(std::int64_t appId, const std::string& component,
                                                        std::int64_t upstreamBtId, std::int64_t btId,
                                                        const std::string& exitType, std::int64_t timeTakenMillis,
                                                        std::int64_t errorCount) const = 0;

protected:
    ~RequestContainers() = default;
};

// What a request's stop reports into, built by the registry for the stop.
struct StopReports {
    const RequestContainers& containers;
    // The snapshot's exit-call limits, read when a snapshot takes exit calls.
    const BusinessTransactionRegistryProperties& properties;
};

}  // namespace agent
}  // namespace vln
