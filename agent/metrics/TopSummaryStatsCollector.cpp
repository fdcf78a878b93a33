/*
 * Gathers exit calls that reach a time threshold and, on each drain, turns the entries with the
 * highest averages into upload items. Reports merge into entries held per exit point type and
 * keyed by destination and display name. A drain ranks each type separately, fills the list,
 * empties the statistics and sets the next window's start, all under one hold of the mutex, so no
 * report falls between two windows.
 */
#include "agent/metrics/TopSummaryStatsCollector.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "agent/core/AgentState.h"
#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {

namespace {

using com::orrisant::ee::dto::pb::TopSummaryStatsItem;
using com::orrisant::ee::dto::pb::TopSummaryStatsItemList;
using com::orrisant::ee::dto::pb::TransactionFlowItemIdentifier;

const char* const kUnresolvedComponentPrefix = "{[UNRESOLVED][";
const char* const kApplicationPrefix = "App";
const char* const kApplicationEntityType = "APPLICATION";

// Start times are rounded down to a multiple of this.
constexpr std::int64_t kWindowMillis = 300000;
// Limits the ids kept by one entry, not by the whole window.
constexpr std::size_t kMaxSnapshotIds = 1000;
constexpr int kMaxItemsPerExitPointType = 10;
constexpr std::int64_t kDatabaseThresholdMillis = 10;
constexpr std::int64_t kDefaultThresholdMillis = 50;

// The names must match exactly, case included. A database call of 10 ms is kept and one of 9 ms
// dropped; for other types the limit lies between 50 and 49 ms.
std::int64_t thresholdMillis(const std::string& exitPointName) {
    if (exitPointName == "DB" || exitPointName == "JDBC" || exitPointName == "ADODOTNET") {
        return kDatabaseThresholdMillis;
    }
    return kDefaultThresholdMillis;
}

// Compares averages without dividing; the products are exact, so entries with large totals
// still order by their real averages.
bool lowerAverage(const TopSummaryStatsCollector::StatsEntry* a, const TopSummaryStatsCollector::StatsEntry* b) {
    // Cross-multiplying keeps the order of the averages only while both counts are positive, which
    // is why reportCall turns away counts of 0 or less. For 300 ms over 2 calls against 400 ms
    // over 4, it compares 300 * 4 = 1200 with 400 * 2 = 800, so the first ranks higher, as 150 ms
    // does over 100 ms. The 128-bit type holds any product of two 64-bit values.
    return static_cast<__int128>(a->totalTime) * b->count < static_cast<__int128>(b->totalTime) * a->count;
}

// The item's time and count fields are 32-bit: out-of-range values saturate instead of
// wrapping into nonsense such as a negative count.
std::int32_t saturatedInt32(std::int64_t value) {
    // A count of 3000000000 is sent as 2147483647.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Reads a number the way strtol does: leading blanks and a sign allowed, stops at the first
// non-digit, 0 when there are no digits.
std::int64_t readNumber(const std::string& text, std::size_t offset) {
    // An offset may lie beyond the terminating null: a bare "App" has size 3 but is read from
    // offset 4. Without this check the pointer would leave the string.
    if (offset >= text.size()) {
        return 0;
    }
    return std::strtoll(text.c_str() + offset, nullptr, 10);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Sorts the destination into one of three forms by its beginning. The prefixes are tested first
// because the last branch takes everything else as a plain component id, and text without leading
// digits would give id 0 there.
void fillToIdentifier(TransactionFlowItemIdentifier& identifier, const std::string& destination) {
    // Never destroyed: the exit-time term's last upload may run after the static objects built
    // since the first one are gone.
    static const std::string& applicationPrefix = *new std::string(kApplicationPrefix);
    static const std::string& unresolvedPrefix = *new std::string(kUnresolvedComponentPrefix);
    if (startsWith(destination, applicationPrefix)) {
        auto& entity = *identifier.mutable_entitydefinition();
        entity.set_entitytype(kApplicationEntityType);
        // The extra 1 skips the single character between the prefix and the id.
        entity.set_entityid(readNumber(destination, applicationPrefix.size() + 1));
    } else if (startsWith(destination, unresolvedPrefix)) {
        // The id follows the prefix directly and reading stops at the first non-digit, so
        // "{[UNRESOLVED][42]" gives 42.
        identifier.set_unresolvedbackendcallid(readNumber(destination, unresolvedPrefix.size()));
        identifier.set_componentidentifier(false);
    } else {
        identifier.set_componentid(readNumber(destination, 0));
        identifier.set_componentidentifier(true);
    }
}

}  // namespace

TopSummaryStatsCollector::TopSummaryStatsCollector(const AgentState& state) : state_(state) { updateStartTime(); }

TopSummaryStatsCollector::~TopSummaryStatsCollector() = default;

void TopSummaryStatsCollector::reportCall(const std::optional<std::string>& snapshotId,
                                          const std::string& exitPointName, const std::string& displayName,
                                          const std::string& destination, std::int64_t count, std::int64_t timeMillis) {
    // Tested before the lock and before stats_ is touched, so dropped calls cost no waiting and
    // create no exit point type. A window with only such calls keeps exitPointTypeCount at 0.
    if (count <= 0 || timeMillis < thresholdMillis(exitPointName)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    EntryMap& entries = stats_[exitPointName];
    // Both parts form the key: one destination reported under two display names makes two entries,
    // which are ranked separately.
    auto found = entries.find(EntryKey(destination, displayName));
    if (found == entries.end()) {
        StatsEntry entry;
        entry.destination = destination;
        entry.displayName = displayName;
        if (snapshotId) {
            entry.snapshotIds.insert(*snapshotId);
        }
        entry.count = count;
        // The first report sets both extremes, so a later time can move only one of them, and the
        // else-if below misses nothing.
        entry.minTime = timeMillis;
        entry.maxTime = timeMillis;
        entry.totalTime = timeMillis;
        entries.emplace(EntryKey(destination, displayName), std::move(entry));
        return;
    }
    StatsEntry& entry = found->second;
    entry.count = metrics::wrappingAdd(entry.count, count);
    entry.totalTime = metrics::wrappingAdd(entry.totalTime, timeMillis);
    if (timeMillis > entry.maxTime) {
        entry.maxTime = timeMillis;
    } else if (timeMillis < entry.minTime) {
        entry.minTime = timeMillis;
    }
    // Once the entry holds 1000 ids, further ones are ignored while its counts and times keep
    // growing. Repeated ids take no extra room in the set.
    if (snapshotId && entry.snapshotIds.size() < kMaxSnapshotIds) {
        entry.snapshotIds.insert(*snapshotId);
    }
}

void TopSummaryStatsCollector::getAndResetTopSummaryStats(TopSummaryStatsItemList& list) {
    const std::lock_guard<std::mutex> lock(mutex_);
    list.clear_topsummarystatsitemlist();
    const std::int64_t componentId = state_.agentIdentity->componentId;
    // Points into stats_, so the entries must stay unchanged until the ranking is done; the mutex
    // and the late clear ensure this.
    std::vector<const StatsEntry*> heap;
    for (const auto& [exitPointName, entries] : stats_) {
        heap.clear();
        for (const auto& keyAndEntry : entries) {
            heap.push_back(&keyAndEntry.second);
        }
        // A heap puts the highest average in front without sorting every entry, since at most ten
        // per type are taken.
        std::make_heap(heap.begin(), heap.end(), lowerAverage);
        // The limit applies to each exit point type, so three types can yield up to 30 items. Of
        // 12 entries in one type, the two with the lowest averages are discarded with the window.
        for (int taken = 0; taken < kMaxItemsPerExitPointType && !heap.empty(); ++taken) {
            populateTopSummaryStatsItem(*list.add_topsummarystatsitemlist(), componentId, exitPointName, *heap.front(),
                                        startTime_);
            // Moves the front entry to the back, where pop_back removes it, and brings the next
            // highest average to the front.
            std::pop_heap(heap.begin(), heap.end(), lowerAverage);
            heap.pop_back();
        }
    }
    stats_.clear();
    updateStartTime();
}

std::size_t TopSummaryStatsCollector::exitPointTypeCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stats_.size();
}

std::int64_t TopSummaryStatsCollector::startTime() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return startTime_;
}

void TopSummaryStatsCollector::populateTopSummaryStatsItem(TopSummaryStatsItem& item, std::int64_t componentId,
                                                           const std::string& exitPointName, const StatsEntry& entry,
                                                           std::int64_t startTime) {
    // The caller passes an item just added to the list. Only the largest, smallest and count
    // values are clamped; the total is passed on as it is.
    item.set_type(exitPointName);
    item.set_rolluptype(0);
    item.set_fromcomponentid(componentId);
    item.set_starttime(startTime);
    item.set_detailstring(entry.displayName);
    item.set_maxtime(saturatedInt32(entry.maxTime));
    item.set_mintime(saturatedInt32(entry.minTime));
    item.set_totaltime(entry.totalTime);
    item.set_count(saturatedInt32(entry.count));
    fillToIdentifier(*item.mutable_toidentifier(), entry.destination);
    for (const std::string& snapshotId : entry.snapshotIds) {
        item.add_snapshotids(snapshotId);
    }
}

void TopSummaryStatsCollector::updateStartTime() {
    // Integer division drops the remainder: 1000000 / 300000 is 3, giving a start of 900000. The
    // start is therefore a window boundary, which can lie before the moment of the last drain.
    startTime_ = state_.getAdjustedTimestamp() / kWindowMillis * kWindowMillis;
}

}  // namespace agent
}  // namespace vln
