#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

#include "AppAgentMetricData.pb.h"
#include "DtoBase.pb.h"
#include "agent/metrics/AppAgentMetrics.h"
#include "agent/metrics/BTMetricKey.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/PercentileMetrics.h"
#include "agent/metrics/SlowMetrics.h"

namespace vln {
namespace agent {

class AgentState;
class BusinessTransaction;

namespace metrics {

// The metrics of one business transaction for one way of reaching it (its key): calls,
// errors, response time, slow-call counts and response-time percentiles, under a path that
// carries the transaction's controller id and the route of the call. It registers once, as
// soon as the transaction has its id; reports made before are discarded at the rollup.
// Threads ending the same transaction report into it at once: everything it holds is guarded
// by the report mutex of the base.
class BTMetrics : public AppAgentMetrics {
public:
    // Nothing is registered yet; the metrics go to the registry of the transaction's agent
    // state, which also gives the tier id written into the paths. The transaction must outlive
    // the container.
    BTMetrics(const BusinessTransaction& transaction, const BTMetricKey& key);
    // The key reduced to what the metric path shows of it. Ways of reaching a transaction that
    // differ only in what the path leaves out (the caller's application when it continues a
    // chain of this application, the hops of another application's call but the last, the
    // thread of such a call, a chain of another account) are one metric at the controller: a
    // second container would find its paths taken and its figures dropped.
    static BTMetricKey pathKey(const BTMetricKey& key);
    // Forgets every metric when registered.
    ~BTMetrics() override;

    // True once the transaction has its controller id.
    bool canRegisterMetrics() const override;
    void registerMetrics() override;
    void unRegisterMetrics() override;

    void reportCall(std::int64_t timeMillis) override;
    void reportCalls(std::int64_t timeMillis, std::int64_t count) override;
    // The base's store with the request's trace line first; hides the base's, which no caller
    // reaches through a base reference.
    void reportRequest(std::int64_t timeMillis, BusinessTransactionRuntime status, bool error, bool httpError) {
        if (tracing()) {
            traceReport(timeMillis);
        }
        AppAgentMetrics::reportRequest(timeMillis, status, error, httpError);
    }
    void reportRuntimeStatus(BusinessTransactionRuntime status);

    // Registers the container when the transaction has just got its id.
    void onBTRegistered();

    // Slow, very slow and stalled calls, and errors, as a percentage of this minute's calls;
    // 0 while there is none.
    double slowCallPercent() const;
    double errorCallPercent() const;

    // Replaces the percentile metrics by those the configuration names; disabled, it leaves
    // none. Fractional percentiles are rounded, those outside 0 to 100 ignored.
    void updatePercentileConfig(const com::orrisant::ee::dto::pb::PercentileConfiguration& config);

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;
    void rollupLocked(velanor::pb::Agent::MetricDataRequest& request) override;
    void recordRequestDetailsLocked(const RequestReport* reports, std::size_t count,
                                    const RequestCounts& counts) override;

private:
    // The trace line's level check alone: the line's formatting needs a frame of about 700 bytes
    // and six saved registers, which every finished request paid with the check inside it.
    bool tracing() const;
    void traceReport(std::int64_t timeMillis) const;
    void appendCrossAppRoute(std::ostringstream& out) const;
    void appendCallChainRoute(std::ostringstream& out) const;

    const AgentState& state_;
    const BusinessTransaction& transaction_;
    const BTMetricKey key_;
    // Both guarded by the report mutex.
    SlowMetrics slowMetrics_;
    std::unique_ptr<PercentileMetrics> percentileMetrics_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
