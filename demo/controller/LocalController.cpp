/*
 * Answers an agent's HTTP requests from maps kept in memory and records what agents report. A
 * request passes the credential check, then the mutex is taken and the path picks a handler, which
 * parses a protobuf body, updates the maps and prints a line. A configuration poll has to come
 * first, since it creates the node whose id the data requests carry in their path. Ids for all
 * kinds of objects come from one counter that starts at 1, and entries are never erased, which
 * keeps the stored node pointers valid. The summary reads the same maps under the same mutex.
 */
#include "demo/controller/LocalController.h"

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"

#include <chrono>
#include <sstream>
#include <utility>

namespace vln::demo {

namespace {

namespace pb = velanor::pb::Agent;
using test::RecordedRequest;
using test::StandInResponse;

// Both path prefixes end in a slash, so what follows them begins with the instance id.
constexpr char kInstancePrefix[] = "/controller/instance/";
constexpr char kMetricRegistrationPrefix[] = "/controller/rest/v1/appagent/";
constexpr char kAgentUserPrefix[] = "orrisant-agent@";

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "/controller/instance/<id>/<kind>" -> (id, kind); empty texts when the path is not of that form.
std::pair<std::string, std::string> instanceAndKind(const std::string& path) {
    // The array size counts the terminating zero, hence the minus one. The caller has already
    // matched the prefix, so the path is long enough for substr.
    // "/controller/instance/7/metrics_PB_2" gives ("7", "metrics_PB_2").
    std::string const rest = path.substr(sizeof kInstancePrefix - 1);
    std::size_t const slash = rest.find('/');
    if (slash == std::string::npos) {
        return {};
    }
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

// Text that is no number, or one too large for the type, makes stoll throw and becomes -1. Ids
// start at 1, so -1 matches no node and the lookup simply fails.
std::int64_t idOf(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

StandInResponse badRequest() { return StandInResponse::withStatus(400); }

// Works for any response message that has both a controller timestamp and a success flag;
// responses without the timestamp set their flag themselves.
template <typename Message>
Message successful() {
    Message message;
    message.set_controllertimestamp(nowMillis());
    message.set_issuccess(true);
    return message;
}

}  // namespace

LocalController::LocalController(std::vector<AgentAccount> accounts, std::FILE* out)
    : accounts_(std::move(accounts)), out_(out) {}

// Reads only the account list, which is const after construction, so it can run before the mutex
// is taken.
bool LocalController::authorised(const RecordedRequest& request) const {
    const std::optional<std::string> credentials = request.basicCredentials();
    if (!credentials) {
        return false;
    }
    for (const AgentAccount& account : accounts_) {
        // The whole "user@account:key" text is compared at once. An account with several keys
        // appears as several entries, and a match with one of them is enough.
        if (*credentials == kAgentUserPrefix + account.account + ":" + account.accessKey) {
            return true;
        }
    }
    return false;
}

// The mutex is held for the whole dispatch, so the handlers must not lock it again: it is not
// recursive, and a handler that called summary would hang or worse.
StandInResponse LocalController::answer(const RecordedRequest& request) {
    if (!authorised(request)) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "refused %s %s: unknown account or access key\n", request.method.c_str(),
                     request.path().c_str());
        std::fflush(out_);
        return StandInResponse::withStatus(401);
    }
    std::string const path = request.path();
    std::lock_guard<std::mutex> lock(mutex_);
    // A path under neither prefix keeps this answer, so requests the controller has no handler for
    // still succeed once the credentials match.
    StandInResponse response = StandInResponse::ok();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (path.rfind(kMetricRegistrationPrefix, 0) == 0) {
        response = metricRegistration(request);
    } else if (path.rfind(kInstancePrefix, 0) == 0) {
        const auto [instance, kind] = instanceAndKind(path);
        Node* node = nodeOfInstance(instance);
        // Tested before the null check because this is the one request a node may send before it
        // is known. The other kinds need a registered node and get 404 without one.
        if (kind == "applicationConfiguration_PB_2") {
            response = configuration(request, instance);
        } else if (node == nullptr) {
            response = StandInResponse::withStatus(404);
        } else if (kind == "metrics_PB_2") {
            response = metricData(request, *node);
        } else if (kind == "events_PB_2") {
            response = eventData(request, *node);
        } else if (kind == "btregistration_PB_2") {
            response = objectsRegistration(request, *node);
        } else if (kind == "snapshotdata_PB_2") {
            response = snapshotData(request, *node);
        } else if (kind == "topsummarystats_PB_2") {
            // The body is neither parsed nor recorded; the agent only gets its success answer.
            response = StandInResponse::protobuf(successful<pb::TopSummaryStatsResponse>());
        } else {
            response = StandInResponse::withStatus(404);
        }
    }
    // Handlers print without flushing, so one flush here makes their lines visible at once even
    // when the output is a pipe or a file.
    std::fflush(out_);
    return response;
}

LocalController::Node* LocalController::nodeOfInstance(const std::string& instance) {
    const auto found = nodesByInstance_.find(idOf(instance));
    return found == nodesByInstance_.end() ? nullptr : found->second;
}

// Registers a node on its first poll and hands back the same ids on later ones. A known instance
// id settles the identity alone, and the names in the body are then ignored. Otherwise the three
// names decide, so an agent that restarts with the same names gets its old ids and counters back.
StandInResponse LocalController::configuration(const RecordedRequest& request, const std::string& instance) {
    pb::AgentConfigRequest configRequest;
    if (!request.parseBody(configRequest)) {
        return badRequest();
    }
    Node* node = nodeOfInstance(instance);
    if (node == nullptr) {
        const std::string& application = configRequest.applicationname();
        const std::string& tier = configRequest.componentname();
        const std::string& name = configRequest.componentnodename();
        // Checked before anything is inserted, so an incomplete request leaves no half-registered
        // application or tier behind.
        if (application.empty() || tier.empty() || name.empty()) {
            return badRequest();
        }
        // The 0 only holds the place until nextId fills it in; an existing entry keeps its id and
        // uses up no number. On a fresh controller the first poll gives application 1, tier 2 and
        // node 3, and a second node polling next in that tier gets 4.
        auto [appEntry, newApplication] = applications_.try_emplace(application, 0);
        if (newApplication) {
            appEntry->second = nextId();
            std::fprintf(out_, "application \"%s\" registered with id %lld\n", application.c_str(),
                         static_cast<long long>(appEntry->second));
        }
        // The application is part of the key, so tiers of the same name in two applications get
        // separate ids.
        auto [tierEntry, newTier] = tiers_.try_emplace({application, tier}, 0);
        if (newTier) {
            tierEntry->second = nextId();
            std::fprintf(out_, "tier \"%s\" of \"%s\" registered with id %lld\n", tier.c_str(), application.c_str(),
                         static_cast<long long>(tierEntry->second));
        }
        auto [nodeEntry, newNode] = nodes_.try_emplace({application, tier, name});
        node = &nodeEntry->second;
        if (newNode) {
            node->application = application;
            node->tier = tier;
            node->name = name;
            node->applicationId = appEntry->second;
            node->tierId = tierEntry->second;
            node->nodeId = nextId();
            node->instanceId = node->nodeId;
            // Points into the nodes_ map. Later insertions into a std::map do not move its
            // elements, so the pointer holds as long as the node is not erased.
            nodesByInstance_[node->instanceId] = node;
            std::fprintf(out_, "node \"%s\" of tier \"%s\" registered with id %lld\n", name.c_str(), tier.c_str(),
                         static_cast<long long>(node->nodeId));
        }
    }
    ++node->configurationPolls;
    pb::AgentConfigResponse answer;
    answer.set_issuccess(true);
    answer.set_applicationid(node->applicationId);
    answer.set_componentid(node->tierId);
    answer.set_componentnodeid(node->nodeId);
    // The machine id field carries the instance id, the number under which nodeOfInstance finds
    // this node again.
    answer.set_machineid(node->instanceId);
    return StandInResponse::protobuf(answer);
}

// The instance id is the text up to the next slash, or all the rest when there is none. An unknown
// node gets 400 here, as does a body that does not parse.
StandInResponse LocalController::metricRegistration(const RecordedRequest& request) {
    std::string const rest = request.path().substr(sizeof kMetricRegistrationPrefix - 1);
    Node* node = nodeOfInstance(rest.substr(0, rest.find('/')));
    pb::MetricRegistrationRequest registration;
    if (node == nullptr || !request.parseBody(registration)) {
        return badRequest();
    }
    pb::MetricRegistrationResponse answer;
    for (const auto& metric : registration.metricstoregister()) {
        // Metrics are keyed by node, unlike transactions and backends, which are keyed by tier.
        // Two nodes reporting the same metric name therefore get two ids.
        auto [entry, added] = metricIds_.try_emplace({node->nodeId, metric.name()}, 0);
        if (added) {
            entry->second = nextId();
            // The rollup type is stored only when the metric is new; registering it again with
            // another type changes nothing.
            metricNames_[entry->second] = {metric.name(), metric.timerolluptype() == "AVERAGE"};
        }
        // Metrics known from earlier requests are listed too, so the agent gets an id for each
        // name it asked about.
        auto* registered = answer.add_registeredmetrics();
        registered->set_name(metric.name());
        registered->set_id(entry->second);
    }
    std::fprintf(out_, "%s: %d metrics registered\n", node->name.c_str(), registration.metricstoregister_size());
    answer.set_issuccess(true);
    return StandInResponse::protobuf(answer);
}

StandInResponse LocalController::metricData(const RecordedRequest& request, Node& node) {
    pb::MetricDataRequest upload;
    if (!request.parseBody(upload)) {
        return badRequest();
    }
    ++node.metricUploads;
    for (const auto& metric : upload.data()) {
        const auto name = metricNames_.find(metric.metricid());
        // A metric id that was never registered, or a count of zero, falls back to the plain sum,
        // which also rules out a division by zero. For an average metric, a sum of 10 over a count
        // of 4 is stored as 2, because latest values are whole numbers.
        const bool average = name != metricNames_.end() && name->second.average && metric.count() > 0;
        // Each value replaces the one before, so only the last upload counts for the summary.
        node.latestValues[metric.metricid()] = average ? metric.sum() / metric.count() : metric.sum();
    }
    std::fprintf(out_, "%s: metric upload with %d values\n", node.name.c_str(), upload.data_size());
    return StandInResponse::protobuf(successful<pb::MetricDataResponse>());
}

StandInResponse LocalController::eventData(const RecordedRequest& request, Node& node) {
    pb::EventDataRequest upload;
    if (!request.parseBody(upload)) {
        return badRequest();
    }
    for (const auto& event : upload.events().agentedlist()) {
        ++node.events;
        std::fprintf(out_, "%s: event %s: %s\n", node.name.c_str(), event.type().c_str(), event.summary().c_str());
    }
    return StandInResponse::protobuf(successful<pb::EventDataResponse>());
}

// Gives ids to transactions, backends and diagnostics, each keyed by tier and name. Nodes of one
// tier thus share ids, and registering again returns the id given before.
StandInResponse LocalController::objectsRegistration(const RecordedRequest& request, Node& node) {
    pb::Objects::RegistrationRequest registration;
    if (!request.parseBody(registration)) {
        return badRequest();
    }
    pb::Objects::RegistrationResponse answer;
    answer.set_issuccess(true);
    answer.set_btregistrationattempted(true);
    for (const auto& transaction : registration.transactionstoregister()) {
        auto [entry, added] = transactions_.try_emplace({node.tierId, transaction.internalname()}, 0);
        if (added) {
            entry->second = nextId();
            // Remembers which tier owns the id; snapshotData needs it to recognise transactions
            // continued elsewhere.
            transactionTiers_[entry->second] = node.tierId;
            std::fprintf(out_, "%s: transaction \"%s\" (%s) registered with id %lld\n", node.tier.c_str(),
                         transaction.internalname().c_str(), transaction.entrypointtype().c_str(),
                         static_cast<long long>(entry->second));
        }
        auto* registered = answer.add_registeredtransactions();
        *registered = transaction;
        // The id belongs four parent messages deep. It must be set after the copy above, which
        // would otherwise overwrite it.
        registered->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(entry->second);
    }
    for (const auto& backend : registration.backendstoregister()) {
        auto [entry, added] = backends_.try_emplace({node.tierId, backend.displayname()}, 0);
        if (added) {
            entry->second = nextId();
            std::fprintf(out_, "%s: backend \"%s\" (%s) registered with id %lld\n", node.tier.c_str(),
                         backend.displayname().c_str(), backend.resolutioninfo().exitpointtype().c_str(),
                         static_cast<long long>(entry->second));
        }
        auto* registered = answer.add_registeredbackends();
        *registered = backend;
        registered->mutable_parent()->set_id(entry->second);
    }
    // Lives for one request only and points at groups inside the answer. Protobuf keeps the
    // address of a repeated message when more are added, so the pointers stay good.
    std::map<std::string, pb::Objects::RegisteredApplicationDiagnosticDataGroup*> groups;
    for (const auto& diagnostic : registration.addstoregister()) {
        pb::Objects::ApplicationDiagnosticDataType type;
        // An entry with an unknown type name is skipped without an id, and the request still
        // succeeds.
        if (!pb::Objects::ApplicationDiagnosticDataType_Parse(diagnostic.diagnostictype(), &type)) {
            continue;
        }
        auto [entry, added] = diagnostics_.try_emplace({node.tierId, diagnostic.key()}, 0);
        if (added) {
            entry->second = nextId();
            std::fprintf(out_, "%s: diagnostic %s \"%s\" registered with id %lld\n", node.tier.c_str(),
                         diagnostic.diagnostictype().c_str(), diagnostic.key().c_str(),
                         static_cast<long long>(entry->second));
        }
        // The first use of a type inserts a null pointer, which tells the code below to open a
        // group. Entries of types A, B and A yield two groups, the first holding two entries.
        auto& group = groups[diagnostic.diagnostictype()];
        if (group == nullptr) {
            group = answer.add_applicationdiagnosticdatagroups();
            group->set_type(type);
        }
        auto* registered = group->add_applicationdiagnosticdatas();
        registered->set_id(entry->second);
        registered->set_name(diagnostic.key());
    }
    return StandInResponse::protobuf(answer);
}

StandInResponse LocalController::snapshotData(const RecordedRequest& request, Node& node) {
    pb::SnapshotDataRequest upload;
    if (!request.parseBody(upload)) {
        return badRequest();
    }
    for (const auto& segment : upload.rsds()) {
        ++node.snapshots;
        // A transaction registered by another tier continues here from that tier's call.
        const auto owner = transactionTiers_.find(segment.businesstransactionid());
        // An id no tier has registered does not count as continuing. If tier 2 registered
        // transaction 4, a snapshot of it from tier 6 is continuing and one from tier 2 is not.
        const bool continuing = owner != transactionTiers_.end() && owner->second != node.tierId;
        node.continuingSnapshots += continuing ? 1 : 0;
        std::fprintf(out_, "%s: snapshot of transaction %lld%s, request %s\n", node.name.c_str(),
                     static_cast<long long>(segment.businesstransactionid()), continuing ? " (continuing)" : "",
                     segment.requestguid().c_str());
    }
    return StandInResponse::protobuf(successful<pb::SnapshotDataResponse>());
}

// Takes the mutex, so it may run while server threads are still answering.
std::string LocalController::summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream text;
    text << "What the local controller saw:\n";
    for (const auto& [key, node] : nodes_) {
        text << "application \"" << node.application << "\" (id " << node.applicationId << "), tier \"" << node.tier
             << "\" (id " << node.tierId << "), node \"" << node.name << "\" (id " << node.nodeId << ")\n";
        text << "  configuration polls: " << node.configurationPolls << ", metric uploads: " << node.metricUploads
             << ", events: " << node.events << ", snapshots: " << node.snapshots << " (" << node.continuingSnapshots
             << " of transactions continued from another tier)\n";
        // Transactions and backends belong to the tier, so two nodes of one tier both list them.
        for (const auto& [transaction, id] : transactions_) {
            if (transaction.first == node.tierId) {
                text << "  transaction \"" << transaction.second << "\" id " << id << "\n";
            }
        }
        for (const auto& [backend, id] : backends_) {
            if (backend.first == node.tierId) {
                text << "  backend \"" << backend.second << "\" id " << id << "\n";
            }
        }
        for (const auto& [metricId, value] : node.latestValues) {
            const auto name = metricNames_.find(metricId);
            // Values uploaded under an id that was never registered have no name and are left out.
            if (name != metricNames_.end()) {
                text << "  metric " << name->second.path << " = " << value << "\n";
            }
        }
    }
    return text.str();
}

}  // namespace vln::demo
