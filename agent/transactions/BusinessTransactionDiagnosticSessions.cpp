// Whether a transaction's last minute calls for an automatic diagnostic session.

#include <locale>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BusinessTransaction.h"

namespace vln {
namespace agent {

namespace {

const char* const kDiagnosticSessionPrefix = "Starting diagnostic session for Business Transaction ";
// In this Boost.Format pattern %% prints one percent sign: Checkout with a share of 12.5, a
// threshold of 10 and kHadErrors reads "Checkout as 12.5% (>10%) of transactions in the last
// minute had errors".
const char* const kDiagnosticSessionStatus = "%1% as %2%%% (>%3%%%) of transactions in the last minute %4%";
const char* const kWereSlow = "were slow";
const char* const kHadErrors = "had errors";
const char* const kSlowSession = "SLOW_DIAGNOSTIC_SESSION";
const char* const kErrorSession = "ERROR_DIAGNOSTIC_SESSION";
const char* const kUnderMinimumLoad = "Skip automatic debug session for %1% as load was under minimum limit";

// The share reads the same whatever locale the host set: digits without grouping and a point.
std::string sessionStatus(const std::string& name, double percent, std::int32_t threshold, const char* what) {
    return (boost::format(kDiagnosticSessionStatus, std::locale::classic()) % name % percent %
            static_cast<double>(threshold) % what)
        .str();
}

}  // namespace

std::vector<BusinessTransaction::DiagnosticSessionInfo> BusinessTransaction::automaticDiagnosticSessionRequired(
    std::uint64_t minCallsPerMinute, std::int32_t quietMinutes) const {
    std::vector<DiagnosticSessionInfo> sessions;
    SnapshotInfo& info = *snapshotInfo_;
    const SnapshotPolicy& policy = info.policy();
    // Held for the whole walk: a request reaching the transaction a new way inserts into
    // btMetrics_ under this mutex, and a rehash would invalidate the iteration.
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : btMetrics_) {
        const metrics::BTMetrics& container = *entry.second;
        // The limit applies to each container by itself, not to the transaction's total; a
        // container with exactly the minimum goes on to the checks.
        if (static_cast<std::uint64_t>(container.callsPerMin()) < minCallsPerMinute) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUnderMinimumLoad) % name();
            continue;
        }
        // Asked again for each container, because a session started further down for an earlier
        // one begins the quiet time and can hold back the rest of this walk.
        if (!info.canStartSLAViolationDiagnosticSession()) {
            continue;
        }
        std::optional<DiagnosticSessionInfo> session;
        // An error session found after a slow one replaces it.
        const auto findSession = [&](double percent, std::int32_t threshold, const char* what, const char* type) {
            // The share must exceed the threshold: with 10, a share of 10.0 starts nothing and
            // 10.5 does.
            if (percent > static_cast<double>(threshold)) {
                const std::string status = sessionStatus(name(), percent, threshold, what);
                session = DiagnosticSessionInfo{status, kDiagnosticSessionPrefix + status, type};
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << session->message;
            }
        };
        // The slow check has to come first for errors to win. With 30% slow against 20 and 12%
        // failed against 10, both messages are logged but only the error session is returned.
        findSession(container.slowCallPercent(), policy.automaticSlowVolumePercentageThreshold(), kWereSlow,
                    kSlowSession);
        findSession(container.errorCallPercent(), policy.automaticErrorVolumePercentageThreshold(), kHadErrors,
                    kErrorSession);
        // The quiet time starts only when a session was found, and once per container even if both
        // checks passed.
        if (session) {
            info.startSLAViolationDiagnosticSession(quietMinutes);
            sessions.push_back(std::move(*session));
        }
    }
    return sessions;
}

}  // namespace agent
}  // namespace vln
