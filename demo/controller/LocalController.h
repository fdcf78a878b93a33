#pragma once

#include "tests/support/ControllerStandIn.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vln::demo {

// The credentials one agent may present: account name and access key.
struct AgentAccount {
    std::string account;
    std::string accessKey;
};

// A controller small enough to run on a developer's machine: it answers every request kind
// of the agent with a valid body, hands out ids for what agents register, and prints what it
// learns as it goes (applications, tiers and nodes, transactions and backends with their
// ids, metric uploads, events, snapshots). Answers are computed on the servers' threads;
// one mutex guards everything learned.
class LocalController {
public:
    LocalController(std::vector<AgentAccount> accounts, std::FILE* out);

    // The answer to one request of an agent; 401 when the Basic credentials are not those
    // of a known account.
    test::StandInResponse answer(const test::RecordedRequest& request);

    // What the controller saw, per tier: nodes, transactions, backends, latest metric values,
    // events and snapshots.
    std::string summary() const;

private:
    struct Node {
        std::string application;
        std::string tier;
        std::string name;
        std::int64_t applicationId = 0;
        std::int64_t tierId = 0;
        std::int64_t nodeId = 0;
        std::int64_t instanceId = 0;
        std::size_t configurationPolls = 0;
        std::size_t metricUploads = 0;
        std::size_t events = 0;
        std::size_t snapshots = 0;
        std::size_t continuingSnapshots = 0;
        std::map<std::int64_t, std::int64_t> latestValues;  // metric id -> last value (average or sum)
    };

    bool authorised(const test::RecordedRequest& request) const;
    test::StandInResponse configuration(const test::RecordedRequest& request, const std::string& instance);
    test::StandInResponse metricRegistration(const test::RecordedRequest& request);
    test::StandInResponse metricData(const test::RecordedRequest& request, Node& node);
    test::StandInResponse eventData(const test::RecordedRequest& request, Node& node);
    test::StandInResponse objectsRegistration(const test::RecordedRequest& request, Node& node);
    test::StandInResponse snapshotData(const test::RecordedRequest& request, Node& node);
    Node* nodeOfInstance(const std::string& instance);
    std::int64_t nextId() { return ++lastId_; }

    const std::vector<AgentAccount> accounts_;
    std::FILE* const out_;

    mutable std::mutex mutex_;
    std::int64_t lastId_ = 0;
    std::map<std::string, std::int64_t> applications_;                         // name -> id
    std::map<std::pair<std::string, std::string>, std::int64_t> tiers_;        // (app, tier) -> id
    std::map<std::tuple<std::string, std::string, std::string>, Node> nodes_;  // (app, tier, node)
    std::map<std::int64_t, Node*> nodesByInstance_;
    struct MetricName {
        std::string path;
        bool average = false;  // rolled up over time as an average rather than a sum
    };
    std::map<std::int64_t, MetricName> metricNames_;
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> metricIds_;
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> transactions_;  // (tier, name) -> id
    std::map<std::int64_t, std::int64_t> transactionTiers_;                      // id -> tier
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> backends_;      // (tier, name) -> id
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> diagnostics_;   // (tier, key) -> id
};

}  // namespace vln::demo
