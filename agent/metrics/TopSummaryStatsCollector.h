#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/functional/hash.hpp>

#include "TransactionMonitor.pb.h"

namespace vln {
namespace agent {

class AgentState;

// Statistics of the slower exit calls of one five-minute window, grouped by exit point type and
// by the backend called; each drain hands the controller, per exit point type, the backends
// with the highest average call time.
//
// Thread safety: transactions end on many application threads at once (under the shared
// agent lock), so every report, the drain and the reads below hold the collector's mutex, a
// leaf lock: nothing is called out while it is held.
class TopSummaryStatsCollector {
public:
    struct StatsEntry {
        std::string destination;
        std::string displayName;
        std::set<std::string> snapshotIds;
        std::int64_t count = 0;
        std::int64_t minTime = 0;
        std::int64_t maxTime = 0;
        std::int64_t totalTime = 0;
    };

    // Reads the state's controller-adjusted time and tier id afresh at every use.
    explicit TopSummaryStatsCollector(const AgentState& state);
    TopSummaryStatsCollector(const TopSummaryStatsCollector&) = delete;
    TopSummaryStatsCollector& operator=(const TopSummaryStatsCollector&) = delete;
    virtual ~TopSummaryStatsCollector();

    void reportCall(const std::optional<std::string>& snapshotId, const std::string& exitPointName,
                    const std::string& displayName, const std::string& destination, std::int64_t count,
                    std::int64_t timeMillis);

    // Replaces the list's items by the worst entries of the window, then starts a new window.
    void getAndResetTopSummaryStats(com::orrisant::ee::dto::pb::TopSummaryStatsItemList& list);

    static void populateTopSummaryStatsItem(com::orrisant::ee::dto::pb::TopSummaryStatsItem& item,
                                            std::int64_t componentId, const std::string& exitPointName,
                                            const StatsEntry& entry, std::int64_t startTime);

    // The owner skips the upload while this is 0.
    std::size_t exitPointTypeCount() const;
    std::int64_t startTime() const;

private:
    using EntryKey = std::pair<std::string, std::string>;
    using EntryMap = std::unordered_map<EntryKey, StatsEntry, boost::hash<EntryKey>>;

    // Called with mutex_ held, or from the constructor.
    void updateStartTime();

    const AgentState& state_;
    // Guards startTime_ and stats_, the window's entries.
    mutable std::mutex mutex_;
    std::int64_t startTime_ = 0;
    std::map<std::string, EntryMap> stats_;
};

}  // namespace agent
}  // namespace vln
