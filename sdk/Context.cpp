/*
 * Runs the SDK's agents from init to reset: an optional default agent and named tenant agents,
 * built through a factory, alongside the logger, the backends and the GUID registries. Tenants
 * added before init wait in a pending map until init creates them. Changes to the agents take
 * `changeMutex_` first and `lock_` exclusively after it; lookups take `lock_` shared or read the
 * values publishAgents stores. Agents taken out of service move into a Retired, which waits for
 * other calls in flight before it destroys them.
 */
#include "sdk/Context.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "agent/core/AesCounterStream.h"
#include "agent/core/NullLogger.h"
#include "agent/core/ProtobufLogRoute.h"
#include "agent/resolver/NameLookups.h"
#include "sdk/CallBoundary.h"
#include "sdk/CallsInFlight.h"
#include "sdk/LogSinks.h"
#include "velanor.h"

namespace vln {
namespace sdk {

namespace {

const char* const kSdkVersion = VLN_VERSION_STRING;
const char* const kDefaultAgentType = "NATIVE_SDK";
const char* const kDefaultOverflowEntryPointType = "WEB";

const char* const kInitializing = "Initializing Velanor Native SDK %1%";
const char* const kInvalidControllerInfo = "Controller info or default agent info are invalid -- cannot initialize SDK";
const char* const kPlatformEndpoint = "Platform endpoint configuration: %1%";
const char* const kCreatingDefaultAgent = "Creating default agent tenant: %1%";
const char* const kCreatingTenant = "Creating agent tenant %1% with: %2%";
const char* const kAddingContext = "Adding app context %1% with %2%";
const char* const kPostponing = "Postponing creating agent for context %1% until SDK is initialized";
const char* const kTenantExists = "Cannot start tenant %1%: agent already exists";
const char* const kTenantControllerInvalid = "ControllerInfo fom AgentInfo is not valid";
const char* const kTenantInfoInvalid = "Cannot start tenant %1%: invalid info: %2%";
const char* const kCreateFailedInvalid = "Creating agent failed because on invalid configuration: %1%.";
const char* const kCreateFailedException = "Creating agent failed with exception: %1%.";
const char* const kContextCreateFailed = "Creating agent failed.";
const char* const kStoppingTenant = "Stopping agent tenant: %1%";
const char* const kRemovingTenant = "Removing agent tenant: %1%";
const char* const kWaitingForever = "%1%: waiting forever for %2% agents";
const char* const kWaitingFor = "%1%: waiting %2%ms for %3% agents";
const char* const kContextExceptionDuringLogging = "Exception during logging: ";
const char* const kWaitUntilReadyName = "waitUntilReady";
const char* const kPlatformEndpointDescription = "platform endpoint configuration";
const char* const kDefaultDescriptionPrefix = "default ";

// What an application context will talk to, as its "Adding app context" line names it. Written
// only when the line is, like every other log form passed to a message.
struct EndpointDescription {
    // Null when the tenant brings no controller of its own and uses the platform's. Not owned, so
    // the record must outlive the log line.
    const ControllerInfo* own;
};

std::ostream& operator<<(std::ostream& os, const EndpointDescription& endpoint) {
    if (endpoint.own != nullptr) {
        return os << kPlatformEndpointDescription << " " << *endpoint.own;
    }
    return os << kDefaultDescriptionPrefix << kPlatformEndpointDescription;
}

// Asks only for the three texts without which no agent is attempted; ports, proxy and analytics
// play no part. Used for the platform's controller and for a tenant's own.
bool controllerComplete(const ControllerInfo& info) {
    return !info.host.empty() && !info.account.empty() && !info.accessKey.empty();
}

// Decides whether a tenant's info can go to the factory as it stands or must first be completed
// from the default agent's.
bool allTextsSet(const AgentInfo& info) {
    return !info.app.empty() && !info.tier.empty() && !info.node.empty() && !info.agentType.empty() &&
           !info.overflowEntryPointType.empty();
}

std::string orDefault(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

Context::Context(std::unique_ptr<agent::Logger> logger, AgentFactory agentFactory, SdkLoggerFactory loggerFactory)
    : agentFactory_(std::move(agentFactory)),
      loggerFactory_(std::move(loggerFactory)),
      logger_(std::move(logger)),
      agentType_(kDefaultAgentType),
      overflowEntryPointType_(kDefaultOverflowEntryPointType) {}

Context::~Context() {
    // The route was installed with a reference to this logger, so it comes out while the logger
    // still exists.
    agent::removeProtobufLogRoute(*logger_.load());
    exitCallGuidStore_.clear();
    btGuidStore_.clear();
}

bool Context::init(const Config& config) {
    // On the host thread, before any agent's thread: no thread's first GUID then takes OpenSSL's
    // global locks, which a child forked while a worker held one would wait on for ever.
    agent::AesCounterStream::prepare();
    // Declared ahead of both locks and therefore destroyed after them. Its destructor waits for
    // other calls, and one of those may itself be waiting for `lock_`; waiting with the lock held
    // would block both.
    Retired retired;
    const std::lock_guard<std::mutex> change(changeMutex_);
    const std::lock_guard<agent::StripedSharedMutex> lock(lock_);
    // A second init succeeds without looking at its configuration; a new one takes effect only
    // after reset.
    if (initialized_) {
        return true;
    }

    agent::removeProtobufLogRoute(*logger_.load());
    std::shared_ptr<agent::Logger> logger = loggerFactory_(config.loggingConfig);
    if (!logger) {
        // log and shouldLog use the logger without a null check, so a failed creation puts a
        // NullLogger in place rather than nothing.
        logger_.exchange(std::make_shared<agent::NullLogger>());
        return false;
    }
    logger_.exchange(logger);
    agent::installProtobufLogRoute(*logger);
    writeMessage(*this, LogLevel::INFO, kInitializing, kSdkVersion);

    // Stored before the checks below because createAgent reads its agent, logging and flush
    // settings from `config_`. After a failed init the values stay, but `initialized_` is still
    // false, so the next init overwrites them.
    config_.agentInfo = config.agentInfo;
    config_.agentConfig = config.agentConfig;
    config_.controllerInfo = config.controllerInfo;
    config_.initTimeoutMs = config.initTimeoutMs;
    config_.loggingConfig = config.loggingConfig;
    config_.flushMetricsOnShutdown = config.flushMetricsOnShutdown;
    config_.agentInfo.agentType = agentType();
    config_.agentInfo.overflowEntryPointType = overflowEntryPointType();

    if (!controllerComplete(config_.controllerInfo)) {
        writeMessage(*this, LogLevel::ERROR, kInvalidControllerInfo);
        return false;
    }
    writeMessage(*this, LogLevel::INFO, kPlatformEndpoint, config_.controllerInfo);

    // Without valid info there is no default agent, yet init goes on and can succeed with tenants
    // alone. A valid info whose agent cannot be created does fail init, and the pending tenants
    // are then kept for the next try.
    if (config_.agentInfo.valid()) {
        writeMessage(*this, LogLevel::INFO, kCreatingDefaultAgent, config_.agentInfo);
        auto agent = createAgent(config_.controllerInfo, config_.agentInfo);
        if (!agent) {
            return false;
        }
        // Does nothing when there is no predecessor. If there is one, it moves to `retired`, since
        // the assignment below would otherwise destroy it at once, under the locks.
        retireAgent(defaultAgent_, retired);
        defaultAgent_ = std::move(agent);
    }

    // A tenant that cannot be created is logged but does not fail init. The map is emptied all the
    // same, so that tenant has to be added again.
    for (const auto& pending : pendingTenants_) {
        writeMessage(*this, LogLevel::INFO, kCreatingTenant, pending.first, pending.second);
        createAgentUnsynchronized(pending.first, pending.second);
    }
    pendingTenants_.clear();
    // Must come before publishAgents, which publishes nothing while this is false.
    initialized_ = true;
    publishAgents();
    return true;
}

void Context::reset() {
    // Outlives the agents it retires and the logger: their logs end within one deadline in all.
    const LogEndWindow logEnd;
    Retired retired;
    const std::lock_guard<std::mutex> change(changeMutex_);
    const std::lock_guard<agent::StripedSharedMutex> lock(lock_);
    // Term waits for no name server: the lookups under way return at once, and the exchanges
    // they were for fail as for a name nobody answered. With flush on shutdown the final runs
    // still look their names up, each within its time-out.
    std::optional<agent::resolver::LookupsClosed> lookupsClosed;
    if (!config_.flushMetricsOnShutdown) {
        lookupsClosed.emplace();
    }
    initialized_ = false;
    // All agents stop while they are still owned and the real logger is in place; they are
    // destroyed only after the locks are released.
    stopAllAgents();
    // getBackend hands out plain pointers, so the backends retire with the agents and outlast the
    // calls that may still use them.
    retired.backends = backends_.takeAll();
    btGuidStore_.clear();
    exitCallGuidStore_.clear();
    retireAgent(defaultAgent_, retired);
    // Each pointer is moved out and leaves a null in the map. The clear below follows under the
    // same exclusive lock, so no tenant lookup meets one.
    for (auto& tenant : tenantAgents_) {
        retireAgent(tenant.second, retired);
    }
    tenantAgents_.clear();
    // With `initialized_` false this withdraws the default agent and the tenant flag, which stops
    // the lookups that do not take `lock_`.
    publishAgents();
    pendingTenants_.clear();
    // Agents that became ready before termination must not satisfy a wait for new ones.
    readinessWatcher_.reset();
    // Has to precede the change to the NullLogger, or these last counts would not reach the log.
    writeHeldBack(repeatedRefusals_.forgetAll());
    agent::removeProtobufLogRoute(*logger_.load());
    logger_.exchange(std::make_shared<agent::NullLogger>());
}

bool Context::waitUntilReady(std::int64_t timeoutMs) const {
    // Held for the whole wait, so the agents counted below stay in the map; addTenant, reset and
    // the final step of removeTenant wait until this returns.
    agent::StripedSharedLock lock(lock_);
    if (!initialized_ || timeoutMs == 0) {
        return false;
    }
    // Two tenants and a default agent make 3. A negative time-out waits without limit and then
    // gives true, while 0 has already returned false without waiting.
    const auto count = static_cast<std::uint32_t>(tenantAgents_.size() + (defaultAgent_ ? 1 : 0));
    if (timeoutMs < 0) {
        writeMessage(*this, LogLevel::DEBUG, kWaitingForever, kWaitUntilReadyName, count);
        readinessWatcher_.waitUntilReady(count);
        return true;
    }
    writeMessage(*this, LogLevel::DEBUG, kWaitingFor, kWaitUntilReadyName, timeoutMs, count);
    return readinessWatcher_.waitUntilReady(count, timeoutMs);
}

// Takes no lock: the pointer is null until init publishes it and again after reset. A caller
// counted among the calls in flight can go on using it, because a retired agent is destroyed only
// after the wait for them.
IAgent* Context::getDefaultAgent() { return defaultAgentInReach_.load(); }

IAgent* Context::getAgent(const std::string& name) {
    agent::StripedSharedLock lock(lock_);
    if (!initialized_) {
        return nullptr;
    }
    const auto found = tenantAgents_.find(name);
    return found == tenantAgents_.end() ? nullptr : found->second.get();
}

// Asks the default agent first, without `lock_`, and turns to the tenants only if some are
// published, so a program with just a default agent does not take the lock here. `find` must
// return something that tests false when the agent does not know the handle; a default-made Found
// is the answer for a null or unknown handle.
template <typename Found, typename Find>
Found Context::findInAgents(const void* handle, Find find) {
    if (handle == nullptr) {
        return Found();
    }
    IAgent* const defaultAgent = defaultAgentInReach_.load();
    if (defaultAgent != nullptr) {
        Found found = find(*defaultAgent);
        if (found) {
            return found;
        }
    }
    if (!tenantAgentsInReach_.load()) {
        return Found();
    }
    return findInTenantAgents<Found>(find);
}

template <typename Found, typename Find>
Found Context::findInTenantAgents(const Find& find) {
    agent::StripedSharedLock lock(lock_);
    // Checked again under the lock, because the tenant flag was read without it and a reset may
    // have come in between.
    if (!initialized_) {
        return Found();
    }
    for (const auto& tenant : tenantAgents_) {
        Found found = find(*tenant.second);
        if (found) {
            return found;
        }
    }
    return Found();
}

IAgent* Context::getAgentForBusinessTransaction(vln_bt_handle handle) {
    return findInAgents<IAgent*>(
        handle, [handle](IAgent& agent) { return agent.hasBusinessTransaction(handle) ? &agent : nullptr; });
}

IAgent* Context::getAgentForExitCall(vln_exitcall_handle handle) {
    return findInAgents<IAgent*>(handle,
                                 [handle](IAgent& agent) { return agent.hasExitCall(handle) ? &agent : nullptr; });
}

// Searches by trying the hold itself instead of asking hasBusinessTransaction first, so nothing
// can happen between finding the handle and holding it. A failed try must give a HeldHandle that
// tests false, or the search would stop at the wrong agent.
HeldHandle Context::holdBusinessTransaction(vln_bt_handle handle) {
    return findInAgents<HeldHandle>(
        handle, [handle](IAgent& agent) { return HeldHandle(agent, agent.holdBusinessTransaction(handle)); });
}

HeldHandle Context::holdExitCall(vln_exitcall_handle handle) {
    return findInAgents<HeldHandle>(handle,
                                    [handle](IAgent& agent) { return HeldHandle(agent, agent.holdExitCall(handle)); });
}

// The search does the ending: each agent is asked to end the handle until one reports success.
// False means that the handle was null or that no agent ended it.
bool Context::endBusinessTransaction(vln_bt_handle handle) {
    return findInAgents<IAgent*>(handle, [this, handle](IAgent& agent) {
               return agent.endBusinessTransaction(*this, handle) ? &agent : nullptr;
           }) != nullptr;
}

IAgent* Context::getAgentForEvent(vln_event_handle handle) {
    return findInAgents<IAgent*>(handle, [handle](IAgent& agent) { return agent.hasEvent(handle) ? &agent : nullptr; });
}

// An empty name stands for the default agent. Either way the result is null before init.
IAgent* Context::getAgentForContext(const std::string& name) {
    return name.empty() ? getDefaultAgent() : getAgent(name);
}

// Looks at created agents only, so a tenant postponed by addTenant does not exist here until init
// has created it.
bool Context::doesTenantExist(const std::string& name) const {
    agent::StripedSharedLock lock(lock_);
    return tenantAgents_.count(name) == 1;
}

// Before init, true means only that the info was stored; whether the agent can be created shows
// later. After init, the result tells whether the agent was created.
bool Context::addTenant(const std::string& name, const AgentInfo& info) {
    const std::lock_guard<std::mutex> change(changeMutex_);
    const std::lock_guard<agent::StripedSharedMutex> lock(lock_);
    writeMessage(*this, LogLevel::INFO, kAddingContext, name, EndpointDescription{info.controllerInfo.get()});

    if (initialized_) {
        writeMessage(*this, LogLevel::INFO, kCreatingTenant, name, info);
        const bool created = createAgentUnsynchronized(name, info) != nullptr;
        publishAgents();
        return created;
    }

    writeMessage(*this, LogLevel::INFO, kPostponing, name);
    // Adding the same name twice before init keeps the second info. After init a second add is
    // refused and the running agent stays.
    pendingTenants_[name] = info;
    return true;
}

void Context::removeTenant(const std::string& name) {
    Retired retired;
    // Lookups go on while the agent stops; no other change can touch the map meanwhile.
    const std::lock_guard<std::mutex> change(changeMutex_);
    const auto found = tenantAgents_.find(name);
    if (found == tenantAgents_.end()) {
        return;
    }
    writeMessage(*this, LogLevel::DEBUG, kStoppingTenant, found->second->agentInfo());
    found->second->stop();
    writeMessage(*this, LogLevel::DEBUG, kRemovingTenant, found->second->agentInfo());

    // Taken only now, since stopping may last a while and lookups should not wait for it. The
    // iterator is still good because `changeMutex_` has been held since the find.
    const std::lock_guard<agent::StripedSharedMutex> exclusive(lock_);
    retireAgent(found->second, retired);
    tenantAgents_.erase(found);
    // Removing the last tenant clears the tenant flag, and findInAgents then returns without
    // taking `lock_` again.
    publishAgents();
}

// Returns a copy, as a reference would be read after the mutex is released. The mutex is separate
// because init calls this while it holds `changeMutex_` and `lock_`.
std::string Context::agentType() const {
    std::lock_guard<std::mutex> lock(agentTypesMutex_);
    return agentType_;
}

// init copies the type into `config_.agentInfo`, where tenants get their default. A change made
// after that reaches them only with the next init.
void Context::setAgentType(const std::string& type) {
    std::lock_guard<std::mutex> lock(agentTypesMutex_);
    agentType_ = type;
}

std::string Context::overflowEntryPointType() const {
    std::lock_guard<std::mutex> lock(agentTypesMutex_);
    return overflowEntryPointType_;
}

void Context::setOverflowEntryPointType(const std::string& type) {
    std::lock_guard<std::mutex> lock(agentTypesMutex_);
    overflowEntryPointType_ = type;
}

IBackend* Context::getBackend(std::string_view name) const { return backends_.get(name); }

bool Context::createBackend(const std::string& type, const std::string& name) { return backends_.create(type, name); }

// Inserts first and tells the transaction second, so whichever comes last, this call or the end of
// the transaction, takes the entry out. A GUID already in use gives false and keeps its first
// handle. True can also mean that the entry was added and removed again at once.
bool Context::storeBusinessTransactionInGuidRegistry(IBusinessTransaction* transaction, const std::string& guid) {
    if (!btGuidStore_.insertIfAbsent(guid, transaction->handle())) {
        return false;
    }
    // A transaction that ended meanwhile removed its GUIDs before this one came.
    if (!transaction->setGlobalRegistryGuid(guid)) {
        btGuidStore_.erase(guid);
    }
    return true;
}

vln_bt_handle Context::getBusinessTransactionFromGuidRegistry(const std::string& guid) const {
    return btGuidStore_.find(guid);
}

void Context::removeBusinessTransactionFromGuidRegistry(const std::string& guid) { btGuidStore_.erase(guid); }

bool Context::storeExitCallInGuidRegistry(IExitCall* exitCall, const std::string& guid) {
    if (!exitCallGuidStore_.insertIfAbsent(guid, exitCall->handle())) {
        return false;
    }
    // As for transactions: an exit call that no longer accepts the GUID must not leave its entry
    // behind in the registry.
    if (!exitCall->setGlobalRegistryGuid(guid)) {
        exitCallGuidStore_.erase(guid);
    }
    return true;
}

vln_exitcall_handle Context::getExitCallFromGuidRegistry(const std::string& guid) const {
    return exitCallGuidStore_.find(guid);
}

void Context::removeExitCallFromGuidRegistry(const std::string& guid) { exitCallGuidStore_.erase(guid); }

// Must not take `lock_` or `changeMutex_`, and neither must log: init, reset and addTenant write
// messages while holding both.
bool Context::shouldLog(const std::string& channel, LogLevel level) const {
    return logger_.load()->shouldLog(channel, agent::DEFAULT_LOG_COMPONENT_NAME, level);
}

bool Context::admitRepeatedRefusal(const char* pattern, const char* function, LogLevel level, std::uint64_t& heldBack) {
    return repeatedRefusals_.admit(pattern, function, level, heldBack);
}

void Context::writeHeldBackRefusals() { writeHeldBack(repeatedRefusals_.takeHeldBack()); }

void Context::writeHeldBack(const std::vector<RepeatedRefusals::HeldBack>& heldBack) const {
    for (const RepeatedRefusals::HeldBack& refusals : heldBack) {
        // Written at the level of the refusals counted, so the count passes the same level filter
        // as they do.
        writeMessage(*this, refusals.level, agent::RepeatedLineLimit::kHeldBack, refusals.count, refusals.refusal);
    }
}

void Context::log(const std::string& channel, LogLevel level, const std::string& message) const {
    logger_.load()->log(channel, agent::DEFAULT_LOG_COMPONENT_NAME, level, message);
}

void Context::handleException(const char* text) const {
    // Goes to the standard log stream because the logger is what has just failed.
    std::clog << kContextExceptionDuringLogging << text << std::endl;
}

void Context::setAgentFactory(AgentFactory factory) {
    // Both locks keep the factory from being replaced while init or addTenant is calling it.
    // Agents that already exist are not affected.
    const std::lock_guard<std::mutex> change(changeMutex_);
    const std::lock_guard<agent::StripedSharedMutex> lock(lock_);
    agentFactory_ = std::move(factory);
}

// Turns every exception from the factory into a log line and a null, so callers test only the
// pointer. invalid_argument is caught ahead of std::exception, its base, or its own message would
// not be reached.
std::unique_ptr<IAgent> Context::createAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo) {
    try {
        return agentFactory_(controllerInfo, agentInfo, config_.agentConfig, config_.loggingConfig, readinessWatcher_,
                             config_.flushMetricsOnShutdown);
    } catch (const std::invalid_argument& e) {
        writeMessage(*this, LogLevel::ERROR, kCreateFailedInvalid, e.what());
    } catch (const std::exception& e) {
        writeMessage(*this, LogLevel::ERROR, kCreateFailedException, e.what());
    } catch (...) {
        writeMessage(*this, LogLevel::ERROR, kContextCreateFailed);
    }
    return nullptr;
}

// The caller holds both locks and calls publishAgents afterwards. The map changes only on success;
// every refusal returns null and leaves it as it was.
IAgent* Context::createAgentUnsynchronized(const std::string& name, const AgentInfo& info) {
    if (tenantAgents_.count(name) == 1) {
        writeMessage(*this, LogLevel::DEBUG, kTenantExists, name);
        return nullptr;
    }

    const ControllerInfo* controllerInfo = &config_.controllerInfo;
    // A tenant's own controller is taken whole or refused; gaps in it are not filled from the
    // platform's.
    if (info.controllerInfo) {
        if (!controllerComplete(*info.controllerInfo)) {
            writeMessage(*this, LogLevel::ERROR, kTenantControllerInvalid);
            return nullptr;
        }
        controllerInfo = info.controllerInfo.get();
    }

    std::unique_ptr<IAgent> agent;
    if (allTextsSet(info)) {
        agent = createAgent(*controllerInfo, info);
    } else {
        AgentInfo completed;
        completed.app = orDefault(info.app, config_.agentInfo.app);
        completed.tier = orDefault(info.tier, config_.agentInfo.tier);
        completed.agentType = orDefault(info.agentType, config_.agentInfo.agentType);
        completed.overflowEntryPointType =
            orDefault(info.overflowEntryPointType, config_.agentInfo.overflowEntryPointType);
        // The node alone is not borrowed from the default agent. With defaults shop, web and n1, a
        // tenant giving only tier cart and node n2 becomes shop, cart, n2; without a node it stays
        // empty for valid() to judge.
        completed.node = info.node;
        if (!completed.valid()) {
            writeMessage(*this, LogLevel::ERROR, kTenantInfoInvalid, name, info);
            return nullptr;
        }
        agent = createAgent(*controllerInfo, completed);
    }

    if (!agent) {
        return nullptr;
    }
    // Fetched before the move empties `agent`; the object itself stays where it is. The emplace
    // does insert, as the name was found free under the same locks.
    IAgent* created = agent.get();
    tenantAgents_.emplace(name, std::move(agent));
    return created;
}

// Call with `lock_` held exclusively after any change to `initialized_`, `defaultAgent_` or the
// tenant map, and before a retired agent is destroyed; otherwise lookups could follow a stale
// pointer.
void Context::publishAgents() {
    defaultAgentInReach_.store(initialized_ ? defaultAgent_.get() : nullptr);
    tenantAgentsInReach_.store(initialized_ && !tenantAgents_.empty());
}

void Context::stopAllAgents() {
    if (defaultAgent_) {
        defaultAgent_->stop();
    }
    for (const auto& tenant : tenantAgents_) {
        tenant.second->stop();
    }
}

void Context::retireAgent(std::unique_ptr<IAgent>& agent, Retired& retired) {
    if (agent) {
        // Comes before the move, after which `agent` is null and the watcher could not be told
        // which one left.
        readinessWatcher_.agentRemoved(agent.get());
        retired.agents.push_back(std::move(agent));
    }
}

Context::Retired::~Retired() {
    // The body runs before the members are destroyed, so the wait comes first and the agents and
    // backends go after it. With nothing retired, as when removeTenant finds no such name, there
    // is no wait.
    if (!agents.empty() || !backends.empty()) {
        CallsInFlight::waitForOthers();
    }
}

}  // namespace sdk
}  // namespace vln
