/*
 * Holds what is known of one backend: its properties, its record and state, its metrics containers
 * and the transactions that call it. A changed record, component or state is stored first and
 * counted as a change; the state handler then resets or registers the metrics and tells the
 * calling transactions. Reported calls take a separate path through reportInto(), which counts
 * them in the backend's own container and, where they apply, in the cross-application and category
 * metrics. Links between backends and transactions change under one mutex for the whole process.
 */
#include "agent/backends/Backend.h"

#include <algorithm>
#include <utility>

#include <google/protobuf/util/message_differencer.h>
#include <boost/format.hpp>

#include "agent/backends/BackendCaller.h"
#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/concurrency/ProcessLocal.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kNoDestination = "Invalid state - backend destination cannot be generated";

IdentifyingProperties propertiesOf(const Backend::Record& record) {
    IdentifyingProperties properties;
    for (const auto& pair : record.resolutioninfo().properties()) {
        properties.addProperty(pair.name(), pair.value());
    }
    return properties;
}

// Numbers go through std::to_string so that a grouping locale of the host cannot alter
// metric paths or headers.
std::string fill(const std::string& format, std::int64_t value) {
    // The format must take exactly one argument: by default boost::format throws on one too many
    // or too few.
    return (boost::format(format) % std::to_string(value)).str();
}

// Guards the index into the category containers. The cast to unsigned makes one comparison enough:
// a negative value such as -1 becomes 4294967295 and fails the test against 4.
bool isCategory(Backend::Category category) {
    return category != Backend::Category::NONE && static_cast<std::uint32_t>(category) < 4;
}

}  // namespace

// Members are initialised in the order of their declaration, so properties_ must be declared
// before callInfo_, which takes the record away, and the members read from callInfo_ after it.
Backend::Backend(std::uint32_t indexId, BackendRegistry& registry, std::unique_ptr<Record> record, bool overflow)
    : logger_(registry.logger()),
      indexId_(indexId),
      overflow_(overflow),
      registry_(registry),
      properties_(propertiesOf(*record)),
      callInfo_(std::move(record)),
      madeName_(callInfo_->displayname()),
      displayName_(&madeName_),
      exitPointType_(callInfo_->resolutioninfo().exitpointtype()),
      exitPointSubType_(callInfo_->resolutioninfo().exitpointsubtype()),
      metrics_(std::make_unique<metrics::BackendMetrics>(registry.metricRegistry(), registry.appAgentState(),
                                                         Category::NONE, *this)) {
    // The name lives in displayName_ from here on. The stored record stays without one, which
    // sameRecord() relies on when it compares.
    callInfo_->clear_displayname();
}

// Assigns only properties that already compare equal, so the backend's identity cannot change
// here.
void Backend::shareProperties(const IdentifyingProperties& equal) {
    if (properties_ == equal) {
        properties_ = equal;
    }
}

// Takes this backend out of each transaction that still links to it. The mutex is not recursive,
// so removeBackendCall() must not come back to a method here that locks it.
Backend::~Backend() {
    const std::lock_guard<std::mutex> links(linksMutex());
    for (BackendCaller* transaction : callingBusinessTransactions_) {
        transaction->removeBackendCall(*this);
    }
}

namespace {
std::mutex* makeLinksMutex() { return new std::mutex; }

// Never destroyed: transactions and backends may still go while the process exits. A forked
// child makes its own, as a parent thread may have held it at the fork; the parent's backends,
// which it guards, are never touched in the child.
ProcessLocal<std::mutex, makeLinksMutex> processLinksMutex;
}  // namespace

std::mutex& Backend::linksMutex() { return processLinksMutex.get(); }

// The list is asked for under the mutex, so that reading it and cutting the links are one step: a
// backend whose destruction starts meanwhile waits for the mutex before it goes. That is also why
// the variant without its own lock is called.
void Backend::forgetCaller(BackendCaller& transaction, const std::function<std::vector<Backend*>()>& calledBackends) {
    const std::lock_guard<std::mutex> links(linksMutex());
    for (Backend* backend : calledBackends()) {
        backend->removeCallingBTLocked(transaction);
    }
}

std::string Backend::exitPointName() const {
    return BackendRegistry::getExitTypeName(exitPointType_, exitPointSubType_);
}

// Puts the display name back on a copy, since the stored record is kept without it.
Backend::Record Backend::namedRecord() const {
    Record named(*callInfo_);
    named.set_displayname(displayName());
    return named;
}

// Gives a name to a backend that has none; an empty name or a second one is ignored.
void Backend::fillDisplayName(const std::string& name) {
    if (name.empty() || !displayName().empty()) {
        return;
    }
    filledName_ = std::make_unique<const std::string>(name);
    // The string is complete before its address is published with release order, and the earlier
    // string is left untouched, so a reference to either stays good for as long as the backend
    // lives.
    displayName_.store(filledName_.get(), std::memory_order_release);
}

std::int64_t Backend::backendId() const { return callInfo_->has_parent() ? callInfo_->parent().id() : 0; }

bool Backend::hasBackendId() const { return callInfo_->has_parent() && callInfo_->parent().id() > 0; }

// The fallback comes from the message's default instance, which outlives the call; a temporary
// string could not be returned by reference.
const std::string& Backend::federatedAcctGuid() const {
    return federatedResolution_ ? federatedResolution_->acctguid() : FederatedResolution::default_instance().acctguid();
}

const std::string& Backend::federatedAppId() const {
    return federatedResolution_ ? federatedResolution_->appid() : FederatedResolution::default_instance().appid();
}

std::int64_t Backend::federatedAppEntityId() const {
    return federatedResolution_ ? federatedResolution_->federatedapplicationentityid() : 0;
}

bool Backend::isCrossAppResolved() const { return state_ == RESOLVED || state_ == RESOLVED_NOT_CALLED; }

// RESOLVED_NOT_CALLED is left out although isCrossAppResolved() accepts it: such a backend is
// resolved but registers no metrics.
bool Backend::shouldRegisterMetrics() const {
    return state_ == RESOLVED || state_ == REGISTERED || state_ == FEDERATED_RESOLVED || state_ == RERESOLVED;
}

bool Backend::reportMetrics() const { return backendId() > 0 && state_ != INVALID; }

bool Backend::hasAssociatedBusinessTransactions() const {
    const std::lock_guard<std::mutex> links(linksMutex());
    return !callingBusinessTransactions_.empty();
}

void Backend::addCallingBT(BackendCaller& transaction) {
    const std::lock_guard<std::mutex> links(linksMutex());
    callingBusinessTransactions_.push_front(&transaction);
}

void Backend::removeCallingBT(BackendCaller& transaction) {
    const std::lock_guard<std::mutex> links(linksMutex());
    removeCallingBTLocked(transaction);
}

// The caller must hold linksMutex(). One entry goes per call, and a transaction that is not in the
// list is no error; one that was added twice needs two removals.
void Backend::removeCallingBTLocked(BackendCaller& transaction) {
    const auto found =
        std::find(callingBusinessTransactions_.begin(), callingBusinessTransactions_.end(), &transaction);
    if (found != callingBusinessTransactions_.end()) {
        callingBusinessTransactions_.erase(found);
    }
}

// NONE and values outside the range give the backend's own container. A real category gives null
// until its first report makes a container.
metrics::BackendMetrics* Backend::metrics(Category category) const {
    if (!isCategory(category)) {
        return metrics_.get();
    }
    return categoryMetrics_[static_cast<std::size_t>(category)].get();
}

bool Backend::hasCategoryMetric(Category category) const { return metrics(category) != nullptr; }

// Runs the state handler even when the state is the one already set, unlike the overloads below
// that compare first.
void Backend::setStateAndUpdate(BackendState state) {
    state_ = state;
    changes_.increment();
    onStateUpdate(state);
}

// DISCOVERED and INVALID get fresh containers that are not registered. RESOLVED,
// FEDERATED_RESOLVED and RERESOLVED get fresh ones that are registered right after, so the reset
// must come first. REGISTERED keeps the containers it has, with their counts, and registers them.
// RESOLVED_NOT_CALLED changes nothing.
void Backend::onStateUpdate(BackendState state) {
    if (state == DISCOVERED || state == INVALID) {
        resetMetrics();
        return;
    }
    if (state == RESOLVED || state == FEDERATED_RESOLVED || state == RERESOLVED) {
        resetMetrics();
    }
    if (shouldRegisterMetrics()) {
        registerMetrics();
    }
}

void Backend::registerMetrics() {
    metrics_->onBackendRegistered();
    for (const auto& container : categoryMetrics_) {
        if (container) {
            container->onBackendRegistered();
        }
    }
    const std::lock_guard<std::mutex> links(linksMutex());
    for (BackendCaller* transaction : callingBusinessTransactions_) {
        transaction->onBackendRegistered(*this);
    }
}

// The controller may leave the display name out of its records; the comparison then ignores
// it, and the backend keeps the name it has either way.
bool Backend::sameRecord(const Record& incoming) const {
    if (!incoming.has_displayname()) {
        return google::protobuf::util::MessageDifferencer::Equals(incoming, *callInfo_);
    }
    if (incoming.displayname() != displayName()) {
        return false;
    }
    // The stored record has no name, so the incoming one is compared without its own; with it, the
    // two could not be equal.
    Record unnamed(incoming);
    unnamed.clear_displayname();
    return google::protobuf::util::MessageDifferencer::Equals(unnamed, *callInfo_);
}

void Backend::replaceRecord(std::unique_ptr<Record> record) {
    record->clear_displayname();
    callInfo_ = std::move(record);
}

void Backend::onStateUpdate(std::unique_ptr<Record> record, BackendState state) {
    if (state != state_ || !sameRecord(*record)) {
        replaceRecord(std::move(record));
        state_ = state;
        changes_.increment();
        onStateUpdate(state);
    }
}

void Backend::onStateUpdate(std::unique_ptr<Record> record, std::unique_ptr<FederatedResolution> resolution,
                            BackendState state) {
    // A missing resolution on either side counts as a difference, so a call with null goes through
    // the update each time.
    const bool sameResolution = resolution && federatedResolution_ &&
                                google::protobuf::util::MessageDifferencer::Equals(*resolution, *federatedResolution_);
    if (state != state_ || !sameRecord(*record) || !sameResolution) {
        replaceRecord(std::move(record));
        federatedResolution_ = std::move(resolution);
        state_ = state;
        changes_.increment();
        onStateUpdate(state);
    }
}

// Changes only the component id within the stored record and leaves its other fields alone.
void Backend::onStateUpdate(std::int64_t componentId, BackendState state) {
    if (state == state_ && componentId == callInfo_->applicationcomponentid()) {
        return;
    }
    callInfo_->set_applicationcomponentid(componentId);
    state_ = state;
    changes_.increment();
    onStateUpdate(state);
}

// The new own container is in place before the old one goes, so that the backend always has
// one; category containers come back on their next call.
void Backend::resetMetrics() {
    auto fresh = std::make_unique<metrics::BackendMetrics>(registry_.metricRegistry(), registry_.appAgentState(),
                                                           Category::NONE, *this);
    metrics_.swap(fresh);
    fresh.reset();
    for (auto& container : categoryMetrics_) {
        container.reset();
    }
    const std::lock_guard<std::mutex> links(linksMutex());
    for (BackendCaller* transaction : callingBusinessTransactions_) {
        transaction->resetBackendCallMetrics(*this);
    }
}

// Makes the container on the category's first report; the mutex keeps two reporting threads from
// making it twice. The category must have passed isCategory(), as it is used as an index
// unchecked.
metrics::BackendMetrics& Backend::categoryMetric(Category category) {
    const std::lock_guard<std::mutex> lock(categoryMutex_);
    auto& container = categoryMetrics_[static_cast<std::size_t>(category)];
    if (!container) {
        container = std::make_unique<metrics::BackendMetrics>(registry_.metricRegistry(), registry_.appAgentState(),
                                                              category, *this);
    }
    return *container;
}

// Every form of report counts in the same places, so that a batch lands where its calls one by
// one would have.
template <class Report, class ReportCrossApp>
void Backend::reportInto(Category category, const Report& report, const ReportCrossApp& reportCrossApp) {
    // Held shared across all the counts below, so that one report is not split by a holder of the
    // exclusive side.
    const StripedSharedLock guard(registry_.guard());
    report(*metrics_);
    // RESOLVED_NOT_CALLED does not count here, even with a destination application.
    if (hasDestinationApplicationId() && state_ == RESOLVED) {
        reportCrossApp();
    }
    if (isCategory(category)) {
        report(categoryMetric(category));
    }
}

// A failed call of 120 ms adds one call of 120 ms and one error to the backend's own container,
// and the same to its category's if it has one.
void Backend::reportExitCall(Category category, std::int64_t timeTakenMs, bool isError, std::int64_t threadId) {
    reportInto(
        category,
        [&](metrics::BackendMetrics& container) {
            container.reportCall(timeTakenMs, threadId);
            if (isError) {
                container.reportErrors(1, threadId);
            }
        },
        [&] {
            registry_.reportCrossAppMetricsForOutboundCalls(destinationApplicationId(), exitPointName(), timeTakenMs,
                                                            isError);
        });
}

// A batch of 3 calls with 90 ms in total and 1 error is passed on as those sums, not as averages.
// With no errors, the error count is not touched.
void Backend::reportAggregatedExitCalls(Category category, std::int64_t timeMs, std::int64_t callCount,
                                        std::int64_t errorCount) {
    reportInto(
        category,
        [&](metrics::BackendMetrics& container) {
            container.reportCalls(timeMs, callCount);
            if (errorCount > 0) {
                container.reportErrors(errorCount);
            }
        },
        [&] {
            registry_.reportAggregatedCrossAppMetricsForOutboundCalls(destinationApplicationId(), exitPointName(),
                                                                      timeMs, callCount, errorCount);
        });
}

// Picks the format by state. For a resolved backend the application goes before the component:
// with application 12 and component 5, the cross-application format is filled with 12.
std::string Backend::generateDestination(const std::string& unresolvedFormat, const std::string& componentFormat,
                                         const std::string& crossAppFormat, const std::string& federatedFormat) const {
    switch (state_) {
        case RESOLVED:
        case RESOLVED_NOT_CALLED:
            if (hasDestinationApplicationId()) {
                return fill(crossAppFormat, destinationApplicationId());
            }
            if (hasApplicationComponentId()) {
                return fill(componentFormat, applicationComponentId());
            }
            break;
        case REGISTERED:
        case RERESOLVED:
            return fill(unresolvedFormat, backendId());
        case FEDERATED_RESOLVED:
            return fill(federatedFormat, federatedAppEntityId());
        case DISCOVERED:
        case INVALID:
            break;
    }
    // Reached in the states DISCOVERED and INVALID, and by a resolved backend with neither id; the
    // caller gets an empty string.
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kNoDestination;
    return {};
}

}  // namespace agent
}  // namespace vln
