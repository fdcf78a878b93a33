// The errors of a request: recorded as they are reported, turned into application diagnostic
// data when the request stops.

#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/DiagnosticMetric.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/StackTrace.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

namespace {

// The controller's ignore rules do not apply to agents of that type.
const char* const kDotNetAgentType = "DOT_NET_APP_AGENT";
// The per-request diagnostic counts start small: most requests have an error or two.
constexpr std::size_t kDiagnosticCountBuckets = 16;

// %1% takes the context's address, which tells concurrent requests apart in the log. By default
// boost::format throws when the number of arguments differs from the number of placeholders, so a
// change to one of these texts needs the same change where it is logged.
const char* const kEmptyErrorName = "calling reportError with empty name on transaction %1%";
const char* const kKeyPrefixWithoutSummary =
    "calling reportError with non-empty key prefix %1% but empty summary on transaction %2%";
const char* const kIgnoringError = "Ignoring error during transaction %1%. Name=\"%2%\", code=%3%";
const char* const kContextErrorReported = "reportError invoked. Name=\"%1%\", message=\"%2%\", httpStatusCode=%3%";
// The first placeholder takes the key prefix, not the error name, and the second the message after
// redaction.
const char* const kDroppingStackTrace =
    "Dropping stack trace for error %1% with message %2% because the controller does not support stack trace ADDs";
const char* const kExcludingBlacklisted = "Excluding diagnostic with type %1% and key %2% because it is blacklisted.";
const char* const kExcludingBlacklistLimited =
    "Excluding diagnostic with type %1% and key %2% because it is blacklist limited.";
const char* const kExcludingAgentLimited =
    "Excluding diagnostic with type %1% and key %2% because its type's ADD registration limit has been hit.";
const char* const kPartialErrorInfo = "Setting 'partial error info' flag on BT context.";
// The two placeholders touch, so each reason below has to begin with its own space.
const char* const kExcludingTrace = "Excluding stack trace error %1%%2%";
const char* const kTraceExcluded = " because its trace is excluded.";
const char* const kTraceBlacklisted = " because its trace is blacklisted.";
const char* const kTraceBlacklistLimited = " because its trace is is blacklist limited.";
const char* const kTraceAgentLimited = " because its trace failed to register due to error ADD registration limits.";
const char* const kControllerLimited =
    "Setting 'partial error info' and 'controller limit reached' flags because of controller-limited ADD of type "
    "%1% with key %2%.";

// Returns null for an empty trace, and processErrors tests that pointer to choose between the
// diagnostics with a stack trace and those without. An empty StackTrace object in its place would
// send the error down the wrong branch.
std::unique_ptr<StackTrace> makeStackTrace(const StackTraceData& frames) {
    if (frames.empty()) {
        return nullptr;
    }
    std::vector<StackTraceElement> elements;
    elements.reserve(frames.frames.size());
    for (const MethodInfo& frame : frames.frames) {
        elements.emplace_back(frame);
    }
    return std::make_unique<StackTrace>(std::move(elements));
}

}  // namespace

// The parameters have the names of the members. Inside the parentheses of the initializer list a
// name means the parameter, so each string and the trace is moved into its member.
BusinessTransactionContext::ErrorInfo::ErrorInfo(std::string keyPrefix, std::string errorName, std::string errorSummary,
                                                 std::string errorMessage, std::unique_ptr<StackTrace> stackTrace,
                                                 int httpStatusCode, bool markBtAsError, bool useNameAsText)
    : keyPrefix(std::move(keyPrefix)),
      errorName(std::move(errorName)),
      errorSummary(std::move(errorSummary)),
      errorMessage(std::move(errorMessage)),
      stackTrace(std::move(stackTrace)),
      httpStatusCode(httpStatusCode),
      markBtAsError(markBtAsError),
      useNameAsText(useNameAsText) {}

// Called while the error is still local to reportError, before it is linked into errors_, so it
// needs no lock.
void BusinessTransactionContext::ErrorInfo::setErrorDetails(std::string name, std::string text) {
    detailName = std::move(name);
    detailText = std::move(text);
}

// Codes from 200 to 399 are successes or redirects. Zero and negative codes mean that the error
// carries no HTTP status. So 404 and 150 give true, while 302, 399 and 0 give false.
bool BusinessTransactionContext::ErrorInfo::isHttpError() const {
    return httpStatusCode > 0 && (httpStatusCode < 200 || httpStatusCode > 399);
}

void BusinessTransactionContext::reportError(const std::string& keyPrefix, const std::string& errorName,
                                             const std::string& errorSummary, const std::string& errorMessage,
                                             const std::string& detailName, const std::string& detailText,
                                             const StackTraceData& stackTraceData, int httpStatusCode,
                                             bool markBtAsError, bool useNameAsText) {
    const void* const address = this;
    // processErrors builds the diagnostic of each error from its name, so a nameless one is turned
    // away before it has any effect.
    if (errorName.empty()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kEmptyErrorName) % address;
        return;
    }
    // With a prefix, the registry is asked for an entry by prefix, name and summary together, so a
    // prefix without a summary is refused. Without a prefix the summary may be empty.
    if (!keyPrefix.empty() && errorSummary.empty()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kKeyPrefixWithoutSummary) % keyPrefix % address;
        return;
    }
    // The ignore rules are matched against the message as it was reported, so this test has to
    // come before the redaction below. The log line for an ignored error leaves the message out,
    // since at this point it is still unredacted.
    if (!(appAgentState_->appAgentInfo.agentType == kDotNetAgentType) &&
        appAgentState_->errorRegistry->isIgnoredException(errorMessage)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kIgnoringError) % address % errorName % httpStatusCode;
        return;
    }
    const SensitiveDataFilterManager& filters = *appAgentState_->sensitiveDataFilterManager;
    // From here on only the redacted message is used: in both log lines below and in the stored
    // error.
    std::string message = filters.filterErrorMessage(errorMessage);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kContextErrorReported) % errorName % message % httpStatusCode;

    // Placed after the three early returns, so that a rejected or ignored error does not reach the
    // snapshot handling, and before errorsLock_ is taken, so that no other work runs under the
    // spin lock.
    handleSnapshotForError(markBtAsError);

    std::unique_ptr<StackTrace> stackTrace = makeStackTrace(stackTraceData);
    // Only errors with a key prefix lose their trace here. With the trace gone, processErrors
    // registers such an error through the non-stack-trace call that takes prefix, name and
    // summary, so the error itself is still counted.
    if (!keyPrefix.empty() && stackTrace &&
        !appAgentState_->controllerCompatibilities.supportApplicationDiagnosticStackTraces()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kDroppingStackTrace) % keyPrefix % message;
        stackTrace.reset();
    }

    // The summary and the detail text may quote the message: they leave redacted like it. An
    // absent text stays absent.
    const auto redacted = [&filters](const std::string& text) {
        return text.empty() ? text : filters.filterErrorMessage(text);
    };
    // The message is moved away here, so it must not be read after this line. The whole error is
    // built before the lock is taken.
    ErrorInfo error(keyPrefix, errorName, redacted(errorSummary), std::move(message), std::move(stackTrace),
                    httpStatusCode, markBtAsError, useNameAsText);
    error.setErrorDetails(detailName, redacted(detailText));
    std::lock_guard<SpinLock> lock(errorsLock_);
    // Adding at the front makes the list run from the newest error to the oldest, which is the
    // order in which processErrors and analyticsErrors see them.
    errors_.push_front(std::move(error));
}

// The application may still report an error on another thread while the request stops: such
// an error goes in front of the list, so the walk starts from the front taken under the flag
// and never meets a node being linked in. The errors stay for the readers after the stop.
BusinessTransactionContext::ErrorStats BusinessTransactionContext::processErrors() {
    // Each error becomes one or two registry entries, each entry is checked against the limits and
    // exclusions, and those that pass are added to the stats. Nothing is taken off the list, so a
    // second call would count the same errors again, in the entries' metrics too.
    ErrorStats stats;
    std::forward_list<ErrorInfo>::iterator first;
    {
        std::lock_guard<SpinLock> lock(errorsLock_);
        first = errors_.begin();
    }
    DiagnosticRegistry& registry = *appAgentState_->diagnosticRegistry;
    for (auto it = first; it != errors_.end(); ++it) {
        ErrorInfo& error = *it;
        // Counted before any entry is checked, so an HTTP error adds to httpErrorCount even when
        // its diagnostic is then excluded or limited.
        if (error.isHttpError()) {
            ++stats.httpErrorCount;
        }
        std::vector<DiagnosticData*> diagnostics;
        if (error.stackTrace) {
            // The error entry comes first and its trace second. The loop below relies on that
            // order when it looks at the next element to find the trace of an error.
            DiagnosticData* errorEntry = error.keyPrefix.empty()
                                             ? registry.getOrCreateStackTraceErrorDiagnostic(error.errorName)
                                             : registry.getOrCreateStackTraceErrorDiagnostic(
                                                   error.keyPrefix, error.errorName, error.errorSummary);
            diagnostics.push_back(errorEntry);
            // An error counted under a registration limit's entry has no trace diagnostic of its
            // own: its trace goes with it into the snapshot.
            if (!errorEntry->standsInForLimit()) {
                // The trace is registered under the key of its error entry. The loop below
                // compares the trace's name with that key to make sure that the two belong
                // together.
                diagnostics.push_back(registry.getOrCreateStackTraceDiagnostic(errorEntry->key(), error.stackTrace));
            }
        } else if (!error.keyPrefix.empty()) {
            diagnostics.push_back(
                registry.getOrCreateNonStackTraceErrorDiagnostic(error.keyPrefix, error.errorName, error.errorSummary));
        } else {
            // Without prefix and trace, the text next to the name is the message, or the name
            // again when useNameAsText is set. For name "Timeout" and message "no reply in 30 s",
            // the pair is Timeout and the message, or Timeout twice.
            diagnostics.push_back(registry.getOrCreateNonStackTraceErrorDiagnostic(
                error.errorName, error.useNameAsText ? error.errorName : error.errorMessage));
        }

        for (std::size_t i = 0; i < diagnostics.size(); ++i) {
            DiagnosticData* diagnostic = diagnostics[i];
            if (!isValidDiagnosticData(*diagnostic, stats)) {
                continue;
            }
            DiagnosticData* next = i + 1 < diagnostics.size() ? diagnostics[i + 1] : nullptr;
            // An error entry followed by its own trace counts only if that trace is acceptable
            // too. Say entry 0 is the error and entry 1 its blacklisted trace: at 0 the trace
            // check fails and nothing is counted, and at 1 the trace is rejected by
            // isValidDiagnosticData. If both pass, each gets its own call to updateErrorStats.
            if (diagnostic->isStackTraceError() && next != nullptr &&
                next->type() == velanor::pb::Agent::Objects::STACK_TRACE && next->name() == diagnostic->key()) {
                if (isValidStackTraceDiagnostic(*next, diagnostic->name())) {
                    updateErrorStats(*diagnostic, error, stats);
                }
            } else {
                updateErrorStats(*diagnostic, error, stats);
            }
        }
    }
    return stats;
}

// Decides whether an entry may be counted. The tests run in order and the first that matches
// decides, so an excluded entry is dropped without a log line whatever its other flags say.
bool BusinessTransactionContext::isValidDiagnosticData(const DiagnosticData& diagnostic, ErrorStats& stats) const {
    if (diagnostic.excluded()) {
        return false;
    }
    const std::string type = diagnosticTypeName(diagnostic.type());
    // An entry that is also controller limited passes this test, so that updateErrorStats can
    // record that the controller's limit was reached.
    if (diagnostic.blacklisted() && !diagnostic.controllerLimited()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kExcludingBlacklisted) % type % diagnostic.key();
        return false;
    }
    if (diagnostic.blacklistLimited()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kExcludingBlacklistLimited) % type % diagnostic.key();
        return false;
    }
    if (diagnostic.agentLimited()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kExcludingAgentLimited) % type % diagnostic.key();
        // The flag is raised once per request, and only when the registry confirms that the limit
        // on error registrations was hit. An entry that is agent limited without that is dropped
        // and leaves the stats as they were.
        if (!stats.partialErrorInfo && appAgentState_->diagnosticRegistry->isAgentErrorRegistrationLimitHit()) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kPartialErrorInfo;
            stats.partialErrorInfo = true;
        }
        return false;
    }
    return true;
}

// Makes the same tests in the same order as isValidDiagnosticData, but for a trace on behalf of
// its error entry, whose name goes into the log. It leaves the stats alone: a partial error flag
// due to the trace is set when the loop in processErrors reaches the trace itself.
bool BusinessTransactionContext::isValidStackTraceDiagnostic(const DiagnosticData& stackTrace,
                                                             const std::string& errorName) const {
    const char* reason = nullptr;
    if (stackTrace.excluded()) {
        reason = kTraceExcluded;
    } else if (stackTrace.blacklisted() && !stackTrace.controllerLimited()) {
        reason = kTraceBlacklisted;
    } else if (stackTrace.blacklistLimited()) {
        reason = kTraceBlacklistLimited;
    } else if (stackTrace.agentLimited()) {
        reason = kTraceAgentLimited;
    }
    if (reason == nullptr) {
        return true;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kExcludingTrace) % errorName % reason;
    return false;
}

void BusinessTransactionContext::updateErrorStats(DiagnosticData& diagnostic, const ErrorInfo& error,
                                                  ErrorStats& stats) const {
    const bool controllerLimited = diagnostic.controllerLimited();
    // Both flags are tested because an agent limit may already have set partialErrorInfo alone.
    // Once both are set, later controller-limited entries add no more log lines.
    if (controllerLimited && !(stats.partialErrorInfo && stats.controllerLimitReached)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kControllerLimited) % diagnosticTypeName(diagnostic.type()) % diagnostic.key();
        stats.partialErrorInfo = true;
        stats.controllerLimitReached = true;
    }
    const std::optional<std::int64_t> id = diagnostic.registeredId();
    // A trace entry is passed over here because its error entry has already been counted, so an
    // error with a trace adds one, not two. An entry with no id yet still counts, while one with a
    // negative id does not.
    if (diagnostic.type() != velanor::pb::Agent::Objects::STACK_TRACE && !(id && *id < 0)) {
        diagnostic.metrics().reportErrors(1);
        if (error.markBtAsError) {
            ++stats.errorCount;
        }
    }
    // An id of 0 is a valid registration. An entry for which isStackTraceError() holds does not
    // set the flag itself: its trace does, on its own pass, if the trace has an id or is
    // controller limited.
    if (((id && *id >= 0) || controllerLimited) && !diagnostic.isStackTraceError()) {
        stats.hasRegisteredError = true;
    }
    // Sized at the first count, so that a request without errors allocates nothing.
    if (stats.diagnosticCounts.empty()) {
        stats.diagnosticCounts.reserve(kDiagnosticCountBuckets);
    }
    ErrorDetail::Reported reported;
    // For an entry that stands in for a limit, the detail carries the error's own name and trace
    // text. For other entries both stay at their defaults.
    if (diagnostic.standsInForLimit()) {
        reported.name = error.errorName;
        reported.stackTrace = error.stackTrace ? error.stackTrace->toString() : std::string();
    }
    // Keyed by the entry's pointer, so errors that resolve to the same registry entry gather their
    // details in one count.
    stats.diagnosticCounts[&diagnostic].addErrorDetail(error.detailName, error.errorMessage, error.detailText,
                                                       std::move(reported));
}

}  // namespace agent
}  // namespace vln
