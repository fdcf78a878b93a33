/*
 * Holds the state of one diagnostic: its identity, fixed at construction, and the text, stack
 * trace, controller id and registration state that change later under its mutex. The constructor
 * derives a missing name or text from the key, whose separators tie a stack trace to its error.
 * Controller id and registration state are set by separate calls, each taking the lock for itself,
 * so a reader may see one changed before the other. The combined queries therefore read both under
 * a single lock.
 */
#include "agent/snapshots/DiagnosticData.h"

#include <utility>

#include "agent/snapshots/DiagnosticMetric.h"

namespace vln {
namespace agent {

const char* const kKeySeparator = ":";

namespace {

const char kSeparator = ':';

// A stack trace is named after its error, separator included: key "E:42" gives "E:". The error key
// "E:" itself gives "E" when flagged as having stack traces, while a lone ":" stays whole.
std::string defaultName(const std::string& key, DiagnosticType type, bool isStackTraceError) {
    switch (type) {
        case velanor::pb::Agent::Objects::STACK_TRACE:
            return errorKeyOfStackTrace(key);
        case velanor::pb::Agent::Objects::ERROR:
            if (isStackTraceError && isStackTraceErrorKey(key)) {
                return key.substr(0, key.size() - 1);
            }
            return key;
        default:
            return key;
    }
}

std::string nameOf(std::string name, const std::string& key, DiagnosticType type, bool isStackTraceError) {
    if (name.empty()) {
        return defaultName(key, type, isStackTraceError);
    }
    // Only a name that was passed in is trimmed here; one derived from the key has already been
    // returned.
    if (type == velanor::pb::Agent::Objects::ERROR && !isStackTraceError) {
        return withoutTrailingSeparators(std::move(name));
    }
    return name;
}

std::string textOf(std::string text, const std::string& key, DiagnosticType type) {
    if (!text.empty()) {
        return text;
    }
    switch (type) {
        case velanor::pb::Agent::Objects::STACK_TRACE:
            return errorKeyOfStackTrace(key);
        case velanor::pb::Agent::Objects::THREAD_TASK:
            return key;
        // Other types keep the empty text, which setTextIfEmpty can still fill later.
        default:
            return text;
    }
}

std::unique_ptr<metrics::DiagnosticMetric> makeMetrics(metrics::MetricRegistry& registry, DiagnosticData& owner,
                                                       DiagnosticType type) {
    if (type == velanor::pb::Agent::Objects::TRACKED_OBJECT) {
        return std::make_unique<metrics::TrackedObjectMetrics>(registry, owner);
    }
    return std::make_unique<metrics::DiagnosticMetric>(registry, owner);
}

}  // namespace

std::string diagnosticTypeName(DiagnosticType type) {
    return velanor::pb::Agent::Objects::ApplicationDiagnosticDataType_Name(type);
}

bool isStackTraceErrorKey(const std::string& key) { return key.size() > 1 && key.back() == kSeparator; }

std::string errorKeyOfStackTrace(const std::string& keyOrName) {
    // Searching from the end keeps earlier separators inside the error's key: "A:B:42" gives
    // "A:B:".
    const std::size_t last = keyOrName.rfind(kSeparator);
    return last == std::string::npos ? std::string() : keyOrName.substr(0, last + 1);
}

std::string withoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && text.back() == kSeparator) {
        text.pop_back();
    }
    return text;
}

// Members initialise in the order the header declares them. The key comes first because name and
// text are derived from the stored key_, the parameter having been moved from. The metrics come
// last, so the owner reference they receive points to an object whose other members are already
// built.
DiagnosticData::DiagnosticData(metrics::MetricRegistry& metricRegistry, std::string key, std::string name,
                               std::string text, std::unique_ptr<StackTrace> stackTrace, DiagnosticType type,
                               bool isStackTraceError)
    : key_(std::move(key)),
      name_(nameOf(std::move(name), key_, type, isStackTraceError)),
      type_(type),
      isStackTraceError_(isStackTraceError),
      text_(textOf(std::move(text), key_, type)),
      stackTrace_(std::move(stackTrace)),
      metrics_(makeMetrics(metricRegistry, *this, type)) {}

// Defined here because destroying the metrics needs their complete type, which the header only
// forward-declares.
DiagnosticData::~DiagnosticData() = default;

std::string DiagnosticData::text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void DiagnosticData::setTextIfEmpty(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (text_.empty()) {
        text_ = text;
    }
}

std::shared_ptr<const StackTrace> DiagnosticData::stackTrace() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stackTrace_;
}

void DiagnosticData::updateStackTrace(std::unique_ptr<StackTrace> stackTrace) {
    // Declared before the lock, so it is destroyed after the unlock: the old trace swapped into it
    // is released outside the mutex. Readers still holding the old trace keep it alive.
    std::shared_ptr<const StackTrace> taken(std::move(stackTrace));
    const std::lock_guard<std::mutex> lock(mutex_);
    stackTrace_.swap(taken);
}

std::optional<std::int64_t> DiagnosticData::registeredId() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return registeredId_;
}

void DiagnosticData::setRegisteredData(const RegisteredData& record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the id is taken from the record; the registration state has to be moved on separately.
    registeredId_ = record.id();
}

void DiagnosticData::setControllerLimited() {
    const std::lock_guard<std::mutex> lock(mutex_);
    registeredId_ = kControllerLimitedId;
}

bool DiagnosticData::excluded() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return excluded_;
}

void DiagnosticData::setExcluded() {
    const std::lock_guard<std::mutex> lock(mutex_);
    excluded_ = true;
}

DiagnosticData::RegistrationState DiagnosticData::registrationState() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return registrationState_;
}

void DiagnosticData::setState(RegistrationState state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    registrationState_ = state;
}

bool DiagnosticData::blacklisted() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A diagnostic without an id counts only when unacknowledged; with one, -3 counts and 0 does
    // not.
    return registrationState_ == UNACKNOWLEDGED || (registeredId_ && *registeredId_ < 0);
}

bool DiagnosticData::controllerLimited() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // An empty optional compares unequal to the mark, so no separate check is needed.
    return registeredId_ == kControllerLimitedId;
}

bool DiagnosticData::isProcessed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // An id of either sign is an outcome. The REGISTERED state without an id is not, nor are the
    // queued and sent states.
    return registeredId_.has_value() || registrationState_ == BLACKLIST_LIMITED ||
           registrationState_ == AGENT_LIMITED || registrationState_ == UNACKNOWLEDGED;
}

}  // namespace agent
}  // namespace vln
