/*
 * Checks how the info point registry turns lists of configurations into metric containers, one per
 * distinct id. A test feeds a list to onInfoPointConfigsUpdated, then compares the ids read back
 * through collectMetricContainers, the registry's size and the captured log lines. The registry
 * belongs to the agent state in the fixture, so containers and log lines build up across the
 * updates within a test, and tests clear the log before the update whose lines they examine.
 */
#include <cstdint>
#include <initializer_list>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/metrics/InfoPointMetrics.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using InfoPointConfigs = InfoPointRegistry::InfoPointConfigs;

// The id sits three parents deep in the message. The mutable_parent calls create the missing
// levels on the way, so setting the id is enough to build the whole chain.
InfoPointConfigs configsOf(std::initializer_list<std::int64_t> ids) {
    InfoPointConfigs configs;
    for (const std::int64_t id : ids) {
        configs.Add()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    }
    return configs;
}

class InfoPointRegistryTest : public ::testing::Test {
protected:
    InfoPointRegistryTest() { state_.capturedLog().clear(); }

    // The downcast is unchecked and relies on the registry handing out only InfoPointMetrics. A
    // set would hide two containers with the same id, which is why tests of repeated ids look at
    // registry_.size() too.
    std::set<std::int64_t> ids() const {
        std::list<metrics::MetricContainer*> containers;
        registry_.collectMetricContainers(containers);
        std::set<std::int64_t> found;
        for (metrics::MetricContainer* container : containers) {
            found.insert(static_cast<metrics::InfoPointMetrics*>(container)->infoPointId());
        }
        return found;
    }
    std::vector<std::string> lines() { return state_.capturedLog().messages(); }

    test::TestAppAgentState state_;
    // Bound to a member of state_, so it has to be declared after it.
    InfoPointRegistry& registry_ = *state_.infoPointRegistry;
};

TEST_F(InfoPointRegistryTest, FollowsTheLatestListKeepingTheContainersOfIdsThatStay) {
    registry_.onInfoPointConfigsUpdated(configsOf({5, 7}));
    EXPECT_EQ((std::set<std::int64_t>{5, 7}), ids());
    metrics::InfoPointMetrics* seven = &registry_.getOrCreateInfoPointMetrics(7);
    EXPECT_EQ(1U, state_.capturedLog().count("Created info point with id 5"));
    EXPECT_EQ(1U, state_.capturedLog().count("Created info point with id 7"));

    state_.capturedLog().clear();
    registry_.onInfoPointConfigsUpdated(configsOf({7, 9}));
    EXPECT_EQ((std::set<std::int64_t>{7, 9}), ids());
    EXPECT_EQ(seven, &registry_.getOrCreateInfoPointMetrics(7));
    EXPECT_EQ((std::vector<std::string>{"Created info point with id 9",
                                        "Deleting 1 info points that were absent from latest config.",
                                        "Deleting info point with id 5"}),
              lines());

    state_.capturedLog().clear();
    // The repeated 9 neither adds a container nor logs a line, so an update that changes nothing
    // stays silent.
    registry_.onInfoPointConfigsUpdated(configsOf({7, 9, 9}));
    EXPECT_EQ(2U, registry_.size());
    EXPECT_TRUE(lines().empty());
}

TEST_F(InfoPointRegistryTest, AListBeyondTheLimitGetsContainersForItsFirst500IdsOnly) {
    InfoPointConfigs configs;
    // Queues 1200 configurations for 600 ids. Ids 1 to 500 fill the limit, and the 200 reported as
    // ignored are both configurations of each id from 501 to 600.
    for (std::int64_t id = 1; id <= 600; ++id) {
        configs.Add()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
        // A repeated id takes no second place.
        configs.Add()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    }
    registry_.onInfoPointConfigsUpdated(configs);
    EXPECT_EQ(InfoPointRegistry::kMaxInfoPoints, registry_.size());
    EXPECT_EQ(1U, ids().count(500));
    EXPECT_EQ(0U, ids().count(501));
    EXPECT_EQ(
        1U, state_.capturedLog().count("Ignoring 200 info point gatherer configs beyond the limit of 500 info points"));

    // The next list's first ids take the places; ids of the last list beyond them go.
    InfoPointConfigs next = configsOf({1000});
    // The list now holds 501 ids with 1000 in front, so the places go to 1000 and 1 to 499, and
    // 500 drops out although it had a container before.
    for (std::int64_t id = 1; id <= 500; ++id) {
        next.Add()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    }
    registry_.onInfoPointConfigsUpdated(next);
    EXPECT_EQ(InfoPointRegistry::kMaxInfoPoints, registry_.size());
    EXPECT_EQ(1U, ids().count(1000));
    EXPECT_EQ(0U, ids().count(500));
}

TEST_F(InfoPointRegistryTest, ConfigurationWithoutParentIsInformationPointZero) {
    InfoPointConfigs configs;
    // Reading an unset parent in protobuf yields a default message, whose id is 0.
    configs.Add();
    registry_.onInfoPointConfigsUpdated(configs);
    EXPECT_EQ(std::set<std::int64_t>{0}, ids());
}

TEST_F(InfoPointRegistryTest, EmptyListClearsWhatThereIsAndIsSilentOtherwise) {
    registry_.onInfoPointConfigsUpdated(configsOf({}));
    EXPECT_TRUE(lines().empty());

    registry_.onInfoPointConfigsUpdated(configsOf({1, 2, 3}));
    state_.capturedLog().clear();
    registry_.onInfoPointConfigsUpdated(configsOf({}));
    EXPECT_TRUE(registry_.empty());
    EXPECT_EQ((std::vector<std::string>{"Received empty info point gatherer configs. Clearing info points.",
                                        "Clearing 3 info points"}),
              lines());
}

TEST_F(InfoPointRegistryTest, ContainerIsNamedByItsIdAndSendsNothingUnreported) {
    metrics::InfoPointMetrics& point = registry_.getOrCreateInfoPointMetrics(7);
    EXPECT_EQ("BTM|IPs|IP:7|", point.generateMetricNamePrefix());
    test::MetricUploads uploads(*state_.metricRegistry);
    EXPECT_TRUE(uploads.pendingPaths().empty());
    EXPECT_TRUE(uploads.rollup(point).empty());

    // The metrics are queued for registration by the first reported call and not by creating the
    // container: no path is pending before it, three are after.
    point.reportCall(5);
    EXPECT_EQ((std::vector<std::string>{"BTM|IPs|IP:7|Average Response Time (ms)", "BTM|IPs|IP:7|Calls per Minute",
                                        "BTM|IPs|IP:7|Errors per Minute"}),
              uploads.pendingPaths());
}

}  // namespace
}  // namespace agent
}  // namespace vln
