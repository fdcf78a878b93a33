/*
 * Keeps the table of backends that exit calls are attributed to, and the outbound cross-app
 * metrics per destination application and exit point. A lookup identifies the call, then searches
 * the table by exit type, subtype and properties. It tries first under a shared hold of guard_;
 * creating or changing a backend takes an exclusive one, and at the limit the overflow handler
 * supplies the backend. Methods ending in Locked or Shared, and the cross-app report methods, take
 * no guard and rely on the caller's.
 */
#include "agent/backends/BackendRegistry.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/format.hpp>

#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendNamer.h"
#include "agent/backends/BackendOverflowHandler.h"
#include "agent/concurrency/RelaxedCounter.h"
#include "agent/concurrency/ThreadMemo.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/BackendOverflowMetricContainer.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kMaxDiscoveredBackends = "max-discovered-backends";
constexpr std::uint64_t kDefaultMaxDiscoveredBackends = 300;
// The lower bound of 0 is a working value: no count is below it, so createBackend then sends every
// new backend to overflow.
constexpr NodePropertyRange kMaxDiscoveredBackendsRange{0, 10000};
const char* const kCustomType = "CUSTOM";

const char* const kNotIdentified = "Could not identify backend of type %1%/%2% with properties %3%";
const char* const kNotAssociated = "Could not associate exitcall %1% with backend, exit call disabled";
const char* const kCreated = "Created backend %1% of type %2%/%3% with properties %4%";
const char* const kZeroResolved =
    "cross app metrics with crossAppId: %1% and exitPointName: %2%has zero resolved backends. Not decrementing "
    "resolved backends for it.";
const char* const kNoUnregister =
    "cross app metrics with crossVlnId: %1% and exitPoint: %2% does not exist. Not sending unregister request for it.";
const char* const kNoReport =
    "cross app metrics with crossVlnId: %1% and exitPoint: %2% does not exist. Not reporting metrics for it.";
const char* const kNoAggregatedReport =
    "aggregated cross app metrics with crossVlnId: %1% and exitPoint: %2% does not exist. Not reporting metrics for "
    "it.";

// A call that leaves the naming rules out and brings its own name is identified by its own
// properties under that name, with correlation on: nothing needs to be read or copied for it.
bool namedByTheCall(const ExitCallProperties& properties) {
    return !properties.applyNamingRules && !properties.displayName.empty();
}

// The table entry a thread found last, kept with the registry's instance id and its count of
// table changes.
struct FoundBackendEntry {
    // Points at the table's own shared_ptr, not at a copy, so keeping it takes no reference. It
    // may be followed only while the instance id and the change count still match.
    const std::shared_ptr<Backend>* entry = nullptr;
};

// Registry instance ids count the registries made, from 1: 0 is no registry.
RelaxedCounter<std::uint64_t> registriesMade;

// Folds the 128-bit product of the two words: every bit of each moves many bits of the result.
std::uint64_t backendHashMix(std::uint64_t left, std::uint64_t right) {
    // For example, 2^63 times 4 is 2^65: the low word is 0 and the high word 2, so the result is
    // 2, where a plain 64-bit product would be 0. A zero operand gives 0 whatever the other is, so
    // callers mix constants in.
    const unsigned __int128 product = static_cast<unsigned __int128>(left) * right;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A text of at most 16 bytes is read as two words that overlap where it is shorter, so every byte
// is in one of them; the length tells texts apart whose words match. Longer texts, rare among exit
// point types, take the standard hash.
std::uint64_t backendTextHash(const std::string& text) {
    constexpr std::size_t kWordTexts = 16;
    constexpr std::uint64_t kFirstSeed = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t kLastSeed = 0xe7037ed1a0b428dbULL;
    const std::size_t size = text.size();
    if (size > kWordTexts) {
        return std::hash<std::string>{}(text);
    }
    const char* const data = text.data();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // From 8 to 16 bytes the words are the first and the last 8 bytes: a 10-byte text gives bytes
    // 0-7 and 2-9. memcpy reads them whatever the alignment of the text.
    if (size >= sizeof(std::uint64_t)) {
        std::memcpy(&first, data, sizeof(first));
        std::memcpy(&last, data + size - sizeof(last), sizeof(last));
    } else if (size >= sizeof(std::uint32_t)) {
        // From 4 to 7 bytes the same overlap works with 4-byte halves: "HTTPS" gives "HTTP" and
        // "TTPS".
        std::uint32_t firstHalf = 0;
        std::uint32_t lastHalf = 0;
        std::memcpy(&firstHalf, data, sizeof(firstHalf));
        std::memcpy(&lastHalf, data + size - sizeof(lastHalf), sizeof(lastHalf));
        first = firstHalf;
        last = lastHalf;
    } else if (size > 0) {
        // The indexes 0, size / 2 and size - 1 are 0, 0, 0 for one byte, 0, 1, 1 for two and 0, 1,
        // 2 for three. The casts to unsigned char keep a byte of 0x80 or more from being
        // sign-extended over its neighbours.
        first = static_cast<std::uint64_t>(static_cast<unsigned char>(data[0])) |
                static_cast<std::uint64_t>(static_cast<unsigned char>(data[size / 2])) << 8 |
                static_cast<std::uint64_t>(static_cast<unsigned char>(data[size - 1])) << 16;
    }
    // "A" and "AA" both put three bytes of 0x41 into first, so only the size in the second operand
    // tells them apart. For an empty text both words are 0, and the constants keep the operands
    // from being 0.
    return backendHashMix(first ^ kFirstSeed, last ^ kLastSeed ^ size);
}

}  // namespace

// A product is the same whichever way round its operands stand; the constant on the subtype side
// alone keeps type and subtype from being interchangeable. Any part added here must also count in
// Identity's equality, or equal identities could hash apart.
std::size_t BackendRegistry::IdentityHash::operator()(const Identity& identity) const {
    constexpr std::uint64_t kSubtypeSeed = 0x8ebc6af09c88c6e3ULL;
    return backendHashMix(backendTextHash(identity.type) ^ hash_value(identity.properties),
                          backendTextHash(identity.subtype) ^ kSubtypeSeed);
}

// The overflow handler receives *this before this constructor has finished, which works because
// its own constructor only stores the reference. The discovery limit is registered as a node
// property, and createBackend reads its value anew at each creation.
BackendRegistry::BackendRegistry(const AppAgentState& state, SelfResolutionManager& selfResolutionManager)
    : logger_(state.logger),
      instanceId_(registriesMade.increment()),
      state_(state),
      selfResolutionManager_(selfResolutionManager),
      maxDiscoveredBackends_(state.nodePropertiesManager->registerNodeProperty(
          kMaxDiscoveredBackends, kDefaultMaxDiscoveredBackends, kMaxDiscoveredBackendsRange)),
      overflowMetrics_(std::make_unique<metrics::BackendOverflowMetricContainer>(*state.metricRegistry)),
      overflowHandler_(state.overflowReporter->registerOverflowHandler<BackendOverflowHandler>(state, *this)) {}

// Defined here, where the metric containers held by unique_ptr are complete types, as deleting
// them requires.
BackendRegistry::~BackendRegistry() = default;

// Attaches a call, which also moves a backend in state RESOLVED_NOT_CALLED to RESOLVED. The
// backend in the result is null only when the naming rules identify nothing; exitCall serves the
// log line alone.
BackendAssociation BackendRegistry::associateExitCallWithBackend(const ExitCallProperties& properties,
                                                                 const void* exitCall) {
    BackendAssociation association = lookUp(properties, CreateAction::CREATE_WITHIN_LIMIT, true);
    if (!association.backend) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNotAssociated) % exitCall;
    }
    return association;
}

// Takes no guard, though it reads the rules and the table, so the caller must hold guard_ shared.
// No value means that a backend has to be created or changed: the caller lets its hold go and uses
// associateExitCallWithBackend. A value with a null backend is final, and trying again would not
// help.
std::optional<BackendAssociation> BackendRegistry::associateExitCallShared(const ExitCallProperties& properties,
                                                                           const void* exitCall) {
    BackendIdentifier identifier;
    std::optional<BackendAssociation> association =
        lookUpShared(properties, CreateAction::CREATE_WITHIN_LIMIT, true, identifier);
    if (association && !association->backend) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNotAssociated) % exitCall;
    }
    return association;
}

// Does not attach a call, so a backend in state RESOLVED_NOT_CALLED stays in it. At the limit the
// result is the overflow backend, not null.
std::shared_ptr<Backend> BackendRegistry::getOrCreateBackend(const ExitCallProperties& properties) {
    return lookUp(properties, CreateAction::CREATE_WITHIN_LIMIT, false).backend;
}

// Creates nothing and returns null for an unknown backend. It can still take the exclusive hold,
// because a backend found without a display name is given the one identified here.
std::shared_ptr<Backend> BackendRegistry::getBackend(const ExitCallProperties& properties) {
    return lookUp(properties, CreateAction::LOOKUP_ONLY, false).backend;
}

// Does not test the discovery limit; that is done in createBackend. Code that already holds guard_
// exclusively, such as the overflow handler, calls createDiscoveredBackendLocked directly.
std::shared_ptr<Backend> BackendRegistry::createDiscoveredBackend(const IdentifyingProperties& properties,
                                                                  const std::string& exitPointType,
                                                                  const std::string& exitPointSubType,
                                                                  const std::string& displayName,
                                                                  bool correlationEnabled, bool overflow) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    return createDiscoveredBackendLocked(properties, exitPointType, exitPointSubType, displayName, correlationEnabled,
                                         overflow);
}

std::size_t BackendRegistry::numDiscoveredBackends() const {
    const StripedSharedLock lock(guard_);
    return numDiscoveredBackendsLocked();
}

bool BackendRegistry::canRegisterBackends() const { return state_.enabled; }

bool BackendRegistry::hasUnRegisteredBackends() const {
    const StripedSharedLock lock(guard_);
    // While the agent is disabled the answer is false even with backends waiting, so nothing is
    // offered for registration.
    return canRegisterBackends() && !unregisteredBackends_.empty();
}

// Only the type CUSTOM with a subtype that adds something is generic: CUSTOM with "LDAP" is, while
// CUSTOM with an empty subtype or with "CUSTOM" again is not, nor is HTTP with any subtype.
bool BackendRegistry::isGenericExitType(const std::string& type, const std::string& subtype) {
    return type == kCustomType && !subtype.empty() && subtype != kCustomType;
}

// CUSTOM with subtype "LDAP" is shown as "LDAP", and HTTP with any subtype as "HTTP".
std::string BackendRegistry::getExitTypeName(const std::string& type, const std::string& subtype) {
    return isGenericExitType(type, subtype) ? subtype : type;
}

// Exclusive: the containers are read while no report can make a category container.
void BackendRegistry::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    // The list gets borrowed pointers: the registry and its backends go on owning the containers.
    // A cross-app container is destroyed when its last resolved backend is removed, so the caller
    // must not keep the list beyond that.
    containers.push_back(overflowMetrics_.get());
    for (const std::shared_ptr<Backend>& backend : backends_.get<Id>()) {
        for (const Backend::Category category :
             {Backend::Category::READ, Backend::Category::WRITE, Backend::Category::READ_WRITE, Backend::Category::MISC,
              Backend::Category::NONE}) {
            metrics::BackendMetrics* container = backend->metrics(category);
            // A category may have no container yet, and an empty one has nothing to report; both
            // are left out.
            if (container != nullptr && !container->empty()) {
                containers.push_back(container);
            }
        }
    }
    for (const auto& entry : crossAppOutboundMetrics_) {
        containers.push_back(entry.second.metrics.get());
    }
}

void BackendRegistry::addCrossAppMetricsForOutboundCalls(const Backend& backend) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    updateCrossAppMetricsForOutboundCalls(backend, true);
}

// Call this while the backend still carries its destination application and exit point name. They
// form the key, and without a destination the update returns early and leaves the count too high.
void BackendRegistry::removeCrossAppMetricsForOutboundCalls(const Backend& backend) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    updateCrossAppMetricsForOutboundCalls(backend, false);
}

// The exclusive hold waits out the lookups, whose BackendNamer refers to the rules without copying
// them. Backends in the table keep the identity they were created with; only later calls are
// identified by the new rules, and may then lead to new backends.
void BackendRegistry::updateBackendConfig(const BackendConfigs& configs) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    rules_.updateBackendConfig(configs);
}

metrics::MetricRegistry& BackendRegistry::metricRegistry() const { return *state_.metricRegistry; }

// Fills identifier in one of two ways. With naming rules, properties and correlation flag come
// from the rules, and the call's display name, if any, replaces the generated one. Without them
// only the display name is set, and identityOf takes the properties from the call. Reads rules_,
// so guard_ must be held at least shared.
bool BackendRegistry::identify(const ExitCallProperties& properties, BackendIdentifier& identifier) const {
    if (properties.applyNamingRules) {
        identifier =
            BackendNamer(properties.exitPointType, properties.properties, logger_, rules_.configs()).identifyBackend();
        // Tested before the call's own display name is put in, so a call that the rules cannot
        // identify gets no backend even if it brings a name.
        if (identifier.displayName.empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNotIdentified) %
                                                                    properties.exitPointType %
                                                                    properties.exitPointSubType % properties.properties;
            return false;
        }
        if (!properties.displayName.empty()) {
            identifier.displayName = properties.displayName;
        }
        return true;
    }
    // This way cannot fail: if the namer finds nothing either, the name stays empty and a later
    // call that has one fills it in. Of the namer's result only the name is used; its properties
    // and correlation flag are dropped.
    identifier.displayName =
        !properties.displayName.empty()
            ? properties.displayName
            : BackendNamer(properties.exitPointType, properties.properties, logger_, rules_.configs())
                  .identifyBackend()
                  .displayName;
    return true;
}

// Returns a reference into one of the two arguments, so the result must not outlive them. Without
// naming rules identifier.properties was never filled, and using it would give all such calls of
// one type the same identity.
const IdentifyingProperties& BackendRegistry::identityOf(const ExitCallProperties& properties,
                                                         const BackendIdentifier& identifier) {
    return properties.applyNamingRules ? identifier.properties : properties.properties;
}

// Returns a pointer to the table's own shared_ptr, or null. It is good only while the caller holds
// guard_, since nothing here takes a reference.
const std::shared_ptr<Backend>* BackendRegistry::find(const std::string& type, const std::string& subtype,
                                                      const IdentifyingProperties& properties) const {
    const Identity identity{type, subtype, properties};
    ThreadMemo<FoundBackendEntry>& memo = ThreadMemo<FoundBackendEntry>::ofThisThread();
    // The memo spares a thread that repeats its last call the hashing and the index search. The
    // identity is still compared in full, because the thread's next call may go to another
    // backend.
    if (const FoundBackendEntry* last =
            memo.find(instanceId_, tableChanges_,
                      [&identity](const FoundBackendEntry& kept) { return IdentityOf()(**kept.entry) == identity; })) {
        return last->entry;
    }
    const auto& index = backends_.get<TypeAndProperties>();
    const auto found = index.find(identity);
    if (found == index.end()) {
        return nullptr;
    }
    // Only hits are kept. A miss is searched for again each time, so a backend created in between
    // is found.
    memo.keep(instanceId_, tableChanges_, {&*found});
    return &*found;
}

// Lists the changes that need the exclusive hold: a missing display name that this call can
// supply, and the first attached call to a backend in state RESOLVED_NOT_CALLED. A display name
// already set is never a reason, so the first one stays.
bool BackendRegistry::needsChange(const Backend& backend, const std::string& displayName, bool attaching) {
    return (backend.displayName().empty() && !displayName.empty()) ||
           (attaching && backend.state() == Backend::RESOLVED_NOT_CALLED);
}

// Most exit calls find a backend that needs no change: they share the guard, and only the
// first call to a backend, or one that must change it, waits for the exclusive hold. A call
// that names itself is identified only on the exclusive way.
BackendAssociation BackendRegistry::lookUp(const ExitCallProperties& properties, CreateAction action, bool attaching) {
    BackendIdentifier identifier;
    {
        const StripedSharedLock lock(guard_);
        if (std::optional<BackendAssociation> association = lookUpShared(properties, action, attaching, identifier)) {
            return std::move(*association);
        }
    }
    // The shared hold ended with the block above; asking for the exclusive one while still holding
    // it would wait for itself. Another thread may have created the backend in the gap, so
    // lookUpLocked searches the table again.
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    if (namedByTheCall(properties)) {
        // The result can be ignored, because a call that names itself is always identified. For
        // other calls the identifier filled on the shared way is used again.
        identify(properties, identifier);
    }
    return lookUpLocked(properties, identifier, action, attaching);
}

// Has three outcomes: a backend that can be used as it is, a null backend where none can be had,
// and no value where the caller must go on under the exclusive hold. In the last case identifier
// is already filled, except for a call that names itself.
std::optional<BackendAssociation> BackendRegistry::lookUpShared(const ExitCallProperties& properties,
                                                                CreateAction action, bool attaching,
                                                                BackendIdentifier& identifier) {
    const bool named = namedByTheCall(properties);
    if (!named && !identify(properties, identifier)) {
        return BackendAssociation{nullptr, true};
    }
    const std::shared_ptr<Backend>* found =
        find(properties.exitPointType, properties.exitPointSubType, identityOf(properties, identifier));
    const std::string& displayName = named ? properties.displayName : identifier.displayName;
    if (found != nullptr && !needsChange(**found, displayName, attaching)) {
        (*found)->setCorrelationEnabled(identifier.correlationEnabled);
        // The second value is true when the backend is an overflow backend or correlation is off;
        // results without a backend carry true as well.
        return BackendAssociation{threadReference(*found), (*found)->isOverflow() || !identifier.correlationEnabled};
    }
    if (found == nullptr && action == CreateAction::LOOKUP_ONLY) {
        return BackendAssociation{nullptr, true};
    }
    return std::nullopt;
}

// Needs guard_ held exclusively, since it may insert into the table and change the backend's name
// and state. The result has a null backend only for LOOKUP_ONLY.
BackendAssociation BackendRegistry::lookUpLocked(const ExitCallProperties& properties,
                                                 const BackendIdentifier& identifier, CreateAction action,
                                                 bool attaching) {
    std::shared_ptr<Backend> backend;
    if (const std::shared_ptr<Backend>* found =
            find(properties.exitPointType, properties.exitPointSubType, identityOf(properties, identifier))) {
        // Copies the pointer out of the table, so the rest of the method does not depend on the
        // entry's address.
        backend = *found;
        backend->fillDisplayName(identifier.displayName);
        backend->setCorrelationEnabled(identifier.correlationEnabled);
    } else {
        backend = createBackend(action, properties, identifier);
        if (!backend) {
            return {nullptr, true};
        }
    }
    if (attaching && backend->state() == Backend::RESOLVED_NOT_CALLED) {
        backend->setStateAndUpdate(Backend::RESOLVED);
    }
    return {backend, backend->isOverflow() || !backend->correlationEnabled()};
}

// For code that already holds guard_ exclusively, as the overflow handler does; getBackend would
// ask for the guard a second time. LOOKUP_ONLY also stops a loop: creating at the limit would call
// notifyOverflow, which calls this method.
std::shared_ptr<Backend> BackendRegistry::getBackendLocked(const ExitCallProperties& properties) {
    BackendIdentifier identifier;
    if (!identify(properties, identifier)) {
        return nullptr;
    }
    return lookUpLocked(properties, identifier, CreateAction::LOOKUP_ONLY, false).backend;
}

std::shared_ptr<Backend> BackendRegistry::createBackend(CreateAction action, const ExitCallProperties& properties,
                                                        const BackendIdentifier& identifier) {
    if (action == CreateAction::LOOKUP_ONLY) {
        return nullptr;
    }
    const IdentifyingProperties& identity = identityOf(properties, identifier);
    // With a limit of 300, a count of 299 still allows one more backend and a count of 300 leads
    // to overflow. The value is read here each time, so a changed limit applies to the next
    // creation and removes no existing backend.
    if (numDiscoveredBackendsLocked() < maxDiscoveredBackends_.value()) {
        return createDiscoveredBackendLocked(identity, properties.exitPointType, properties.exitPointSubType,
                                             identifier.displayName, identifier.correlationEnabled, false);
    }
    return overflowHandler_.notifyOverflow(identity, properties.exitPointType, properties.exitPointSubType,
                                           identifier.displayName);
}

// The record carries the identity the controller registers the backend by; the backend reads
// its properties back from it, so both sides agree on one text form.
std::shared_ptr<Backend> BackendRegistry::createDiscoveredBackendLocked(const IdentifyingProperties& properties,
                                                                        const std::string& exitPointType,
                                                                        const std::string& exitPointSubType,
                                                                        const std::string& displayName,
                                                                        bool correlationEnabled, bool overflow) {
    // The identity pointer leads into the record, so it must be filled before the record is moved
    // into the backend.
    auto record = std::make_unique<Backend::Record>();
    auto* identity = record->mutable_resolutioninfo();
    identity->set_exitpointtype(exitPointType);
    identity->set_exitpointsubtype(exitPointSubType);
    for (const auto& property : properties) {
        auto* pair = identity->add_properties();
        pair->set_name(property.first);
        pair->set_value(property.second);
    }
    record->set_displayname(displayName);

    // Not made with make_shared: the count of the references its stripes hold would share a line
    // with the fields every exit call reads.
    const std::shared_ptr<Backend> created(new Backend(generateIndexId(), *this, std::move(record), overflow));
    created->shareProperties(properties);
    // The registry's reference holds the references exit calls take by stripe: every exit call
    // takes one and lets it go, and one count for all would be written by every calling thread.
    auto references = std::make_shared<const StripedReferences<Backend>>(created);
    // A plain pointer, because an owning one would make a cycle: the striped references already
    // keep the backend alive. It is good only as long as the handle made below owns them.
    created->setThreadReferences(references.get());
    // An aliasing shared_ptr: it points at the backend but owns the striped references, which in
    // turn hold the backend. Copies of it keep both alive.
    const std::shared_ptr<Backend> backend(std::move(references), created.get());
    const auto inserted = backends_.insert(backend);
    // An equal identity is already in the table: the existing entry is returned unchanged,
    // whatever name or flags were passed, and the new object is dropped. Its index id is used up,
    // so ids can have gaps.
    if (!inserted.second) {
        return *inserted.first;
    }
    // Ends what every thread's memo holds for this registry, as find compares this count. Any
    // other change to the table that could move or remove an entry needs the same step.
    ++tableChanges_;
    // Also puts the backend into the count that createBackend tests against the limit; overflow
    // backends are counted too.
    unregisteredBackends_.insert(backend->indexId());
    backend->setCorrelationEnabled(correlationEnabled);
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
        << boost::format(kCreated) % displayName % exitPointType % exitPointSubType % backend->properties();
    return backend;
}

// A plain increment, which relies on guard_ being held exclusively so that no two backends get the
// same id.
std::uint32_t BackendRegistry::generateIndexId() { return nextIndexId_++; }

// Expects the table's own pointer with guard_ held, because the striped references live only as
// long as that handle. A backend without them is shared through the handle itself.
std::shared_ptr<Backend> BackendRegistry::threadReference(const std::shared_ptr<Backend>& held) {
    const StripedReferences<Backend>* references = held->threadReferences();
    return references != nullptr ? references->reference() : held;
}

// A backend moving from unregistered to registered must leave the first set as it enters the
// second, or it would count twice against the limit.
std::size_t BackendRegistry::numDiscoveredBackendsLocked() const {
    return unregisteredBackends_.size() + registeredBackends_.size();
}

// Counts the resolved backends behind each pair of destination application and exit point name.
// Two backends for application 7 and "HTTP" bring the count to 1 and then 2; removing them brings
// it to 1 and then 0, where the entry and its container go.
void BackendRegistry::updateCrossAppMetricsForOutboundCalls(const Backend& backend, bool add) {
    if (!backend.isCrossAppResolved() || !backend.hasDestinationApplicationId()) {
        return;
    }
    const metrics::CrossAppMetricsKey key{backend.destinationApplicationId(), backend.exitPointName()};
    const auto found = crossAppOutboundMetrics_.find(key);
    if (found == crossAppOutboundMetrics_.end()) {
        if (!add) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                << boost::format(kNoUnregister) % key.otherAppId % key.exitPointName;
            return;
        }
        auto container =
            std::make_unique<metrics::CrossAppMetrics>(metricRegistry(), key.otherAppId, key.exitPointName, true);
        container->registerIfAllowed();
        crossAppOutboundMetrics_.emplace(key, CrossAppMetricsForOutboundCallsInfo{std::move(container), 1});
        return;
    }
    CrossAppMetricsForOutboundCallsInfo& info = found->second;
    if (add) {
        ++info.count;
        return;
    }
    // Entries start at 1 and are erased at 0, so the count is expected to be positive here; the
    // test keeps it from going below zero.
    if (info.count > 0) {
        --info.count;
    } else {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kZeroResolved) % key.otherAppId % key.exitPointName;
    }
    if (info.count == 0) {
        crossAppOutboundMetrics_.erase(found);
    }
}

// missingFormat must have places for exactly two values, the application id and the exit point
// name, as boost::format throws by default on a mismatch. The container returned is owned by the
// map, so the caller must hold guard_ while using it.
metrics::CrossAppMetrics* BackendRegistry::findCrossAppMetricsForOutboundCalls(std::int64_t otherAppId,
                                                                               const std::string& exitPointName,
                                                                               const char* missingFormat) const {
    const auto found = crossAppOutboundMetrics_.find(metrics::CrossAppMetricsKey{otherAppId, exitPointName});
    if (found == crossAppOutboundMetrics_.end()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(missingFormat) % otherAppId % exitPointName;
        return nullptr;
    }
    return found->second.metrics.get();
}

// Takes no guard itself; the caller's hold keeps removeCrossAppMetricsForOutboundCalls from
// destroying the container during the report. A failed call is reported twice, as a call with its
// time and as an error.
void BackendRegistry::reportCrossAppMetricsForOutboundCalls(std::int64_t otherAppId, const std::string& exitPointName,
                                                            std::int64_t timeTakenMs, bool isError) const {
    metrics::CrossAppMetrics* container = findCrossAppMetricsForOutboundCalls(otherAppId, exitPointName, kNoReport);
    if (container == nullptr) {
        return;
    }
    container->reportCall(timeTakenMs);
    if (isError) {
        container->reportErrors(1);
    }
}

// Reports many calls in one step under the same need for the caller's guard. The errors are among
// the calls, not added to them, and a count of 0 reports none.
void BackendRegistry::reportAggregatedCrossAppMetricsForOutboundCalls(std::int64_t otherAppId,
                                                                      const std::string& exitPointName,
                                                                      std::int64_t timeMs, std::int64_t callCount,
                                                                      std::int64_t errorCount) const {
    metrics::CrossAppMetrics* container =
        findCrossAppMetricsForOutboundCalls(otherAppId, exitPointName, kNoAggregatedReport);
    if (container == nullptr) {
        return;
    }
    container->reportCalls(timeMs, callCount);
    if (errorCount > 0) {
        container->reportErrors(errorCount);
    }
}

}  // namespace agent
}  // namespace vln
