#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AppAgentObjectsRegistration.pb.h"
#include "agent/snapshots/StackTrace.h"

namespace vln {
namespace agent {

namespace metrics {
class DiagnosticMetric;
class MetricRegistry;
}  // namespace metrics

using DiagnosticType = velanor::pb::Agent::Objects::ApplicationDiagnosticDataType;

// Separates an error's key from the hash of one of its stack traces.
extern const char* const kKeySeparator;

// The enum name of a diagnostic type ("ERROR", "STACK_TRACE", ...), as logs and the controller
// show it.
std::string diagnosticTypeName(DiagnosticType type);
// A key longer than the separator that ends with it: the error of a stack trace.
bool isStackTraceErrorKey(const std::string& key);
// The key of the error a stack-trace key or name belongs to: the text up to and including the
// last separator; empty without one.
std::string errorKeyOfStackTrace(const std::string& keyOrName);
// The text without its trailing separators; at least one character stays, so ":::" gives ":".
std::string withoutTrailingSeparators(std::string text);

// One piece of application diagnostic data: an error, a stack trace of an error, an
// asynchronous task or a tracked object type, registered with the controller under an id.
// The diagnostic registry creates it, keeps it as long as the registry lives and alone
// changes its registration. Requests and snapshots read it from application threads while
// the registry moves it on, so everything that changes after construction sits under the
// diagnostic's own mutex; key, name, type and the stack-trace-error flag never change.
class DiagnosticData {
public:
    enum RegistrationState : std::int32_t {
        UNREGISTERED = 0,
        BLACKLIST_LIMITED = 1,
        AGENT_LIMITED = 2,
        QUEUED_FOR_REGISTRATION = 3,
        SENT_TO_CONTROLLER = 4,
        UNACKNOWLEDGED = 5,
        REGISTERED = 6,
    };
    using RegisteredData = velanor::pb::Agent::Objects::RegisteredApplicationDiagnosticData;

    // The id of the record that marks a diagnostic the controller's limit refused.
    static constexpr std::int64_t kControllerLimitedId = -3;

    // Empty names and texts take the defaults of the type; an error name without stack traces
    // loses its trailing separators. Creates the metric container of the type.
    DiagnosticData(metrics::MetricRegistry& metricRegistry, std::string key, std::string name, std::string text,
                   std::unique_ptr<StackTrace> stackTrace, DiagnosticType type, bool isStackTraceError);
    ~DiagnosticData();
    DiagnosticData(const DiagnosticData&) = delete;
    DiagnosticData& operator=(const DiagnosticData&) = delete;

    const std::string& key() const { return key_; }
    const std::string& name() const { return name_; }
    DiagnosticType type() const { return type_; }
    bool isStackTraceError() const { return isStackTraceError_; }
    // The entry a registration limit gives every new diagnostic of its type: counted under it,
    // an error still shows in a snapshot as the application reported it. Set before the entry is
    // shared.
    void setStandsInForLimit() { standsInForLimit_ = true; }
    bool standsInForLimit() const { return standsInForLimit_; }

    std::string text() const;
    // A text found empty takes the given one; a text once set stays.
    void setTextIfEmpty(const std::string& text);
    // The trace of a stack-trace diagnostic, shared read-only; empty when it has none.
    std::shared_ptr<const StackTrace> stackTrace() const;
    void updateStackTrace(std::unique_ptr<StackTrace> stackTrace);

    // The id of the controller's record for the diagnostic (registered, refused, or the
    // controller-limited mark); none before there is one.
    std::optional<std::int64_t> registeredId() const;
    bool hasRegisteredData() const { return registeredId().has_value(); }
    // Takes the controller's answer, replacing an earlier one.
    void setRegisteredData(const RegisteredData& record);
    // Records the controller-limited mark (id -3) under the key; leaves the state as it is.
    void setControllerLimited();

    bool excluded() const;
    void setExcluded();

    RegistrationState registrationState() const;
    void setBlacklistLimited() { setState(BLACKLIST_LIMITED); }
    void setAgentLimited() { setState(AGENT_LIMITED); }
    void unsetAgentLimited() { setState(UNREGISTERED); }
    void setQueuedForRegistration() { setState(QUEUED_FOR_REGISTRATION); }
    void setSentToControllerForRegistration() { setState(SENT_TO_CONTROLLER); }
    void setUnacknowledged() { setState(UNACKNOWLEDGED); }
    void setRegistered() { setState(REGISTERED); }

    bool unregistered() const { return registrationState() == UNREGISTERED; }
    bool blacklistLimited() const { return registrationState() == BLACKLIST_LIMITED; }
    bool agentLimited() const { return registrationState() == AGENT_LIMITED; }
    bool queuedForRegistration() const { return registrationState() == QUEUED_FOR_REGISTRATION; }
    bool sentToControllerForRegistration() const { return registrationState() == SENT_TO_CONTROLLER; }
    bool unacknowledged() const { return registrationState() == UNACKNOWLEDGED; }
    bool registered() const { return registrationState() == REGISTERED; }
    // Unanswered, or refused by the controller with a negative id (the controller limit too).
    bool blacklisted() const;
    bool controllerLimited() const;
    // Has reached an outcome: a controller record, or a limit, or no answer.
    bool isProcessed() const;

    // The diagnostic's metric container: errors per minute, or the tracked-object figures.
    metrics::DiagnosticMetric& metrics() const { return *metrics_; }

private:
    void setState(RegistrationState state);

    const std::string key_;
    const std::string name_;
    const DiagnosticType type_;
    const bool isStackTraceError_;
    bool standsInForLimit_ = false;

    // A leaf.
    mutable std::mutex mutex_;
    // The following are guarded by mutex_.
    std::string text_;
    std::shared_ptr<const StackTrace> stackTrace_;
    std::optional<std::int64_t> registeredId_;
    bool excluded_ = false;
    RegistrationState registrationState_ = UNREGISTERED;

    const std::unique_ptr<metrics::DiagnosticMetric> metrics_;
};

}  // namespace agent
}  // namespace vln
