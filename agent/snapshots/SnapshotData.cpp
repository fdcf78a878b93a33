/*
 * Fills in the summary of a process snapshot from the agent's state and packs a request segment's
 * call graph as gzip bytes. The two jobs run separately: populateSnapshotData writes straight into
 * the caller's message, while SnapshotManager::compressSnapshotData serialises its wrapper, passes
 * the bytes through compressData and stores the result with its original length. They treat
 * failure differently: the first lets an exception out to its caller, the second logs it and the
 * segment goes on without its graph. Nothing is kept here between calls.
 */
#include "agent/snapshots/SnapshotData.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <boost/format.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/concurrency/ForkGate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/snapshots/SnapshotManager.h"

namespace vln {
namespace agent {

namespace {

namespace pb = com::orrisant::ee::dto::pb;

const char* const PROCESS_ID = "ProcessID";
const char* const kTriggeredByTransaction = "Triggered automatically by BT snapshot at: ";
const char* const kTriggeredByRequest = "Triggered by snapshot request at: ";
const char* const kNoLocalTime = "The wall clock cannot be taken to local time";
const char* const kGraphDropped = "Snapshot %1% is sent without its call graph, which could not be compressed: %2%";
const char* const kGraphTooLarge = "call graph of %1% bytes exceeds the largest length a snapshot carries";

constexpr std::size_t kCompressorBufferBytes = 4096;
constexpr int kMillisPerSecond = 1000;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "2021-Jul-04 13:05:09": the date and time as the controller shows them, in the local zone.
std::string localTimeText(std::int64_t wallMillis) {
    // Whole seconds only: 1625404509999 ms becomes 1625404509 s, and the remaining 999 ms are
    // dropped.
    const std::time_t seconds = static_cast<std::time_t>(wallMillis / kMillisPerSecond);
    std::tm local{};
    {
        // localtime_r takes the C library's time-zone lock, which the C library does not ready
        // for fork: inside the gate, a fork never leaves it held to a child, where each log
        // line's time stamp takes it.
        const ForkGate gate;
        if (!gate.passed() || localtime_r(&seconds, &local) == nullptr) {
            throw std::runtime_error(kNoLocalTime);
        }
    }
    // tm_mon indexes the twelve entries of kMonths below, so a value outside 0 to 11 must not get
    // past this point.
    if (local.tm_mon < 0 || local.tm_mon >= 12) {
        throw std::runtime_error(kNoLocalTime);
    }
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 6 print as 2021 and Jul.
    return (boost::format("%04d-%s-%02d %02d:%02d:%02d") % (local.tm_year + 1900) % kMonths[local.tm_mon] %
            local.tm_mday % local.tm_hour % local.tm_min % local.tm_sec)
        .str();
}

}  // namespace

namespace snapshot {

std::string compressData(const std::string& bytes) {
    namespace io = boost::iostreams;
    io::gzip_params params(io::gzip::best_compression, io::gzip::deflated, io::gzip::default_window_bits,
                           io::gzip::default_mem_level, io::gzip::default_strategy);
    io::filtering_istream compressed;
    // The chain is read from its far end: the compressor goes in first and the source last,
    // because pushing a device completes the chain. The copy below then pulls the bytes through
    // the compressor until the source runs out, which also writes the gzip trailer.
    compressed.push(io::gzip_compressor(params, kCompressorBufferBytes));
    compressed.push(io::array_source(bytes.data(), bytes.size()));
    std::string result;
    io::copy(compressed, io::back_inserter(result));
    return result;
}

void populateSnapshotData(const AppAgentState& state, pb::ProcessSnapshotData& processSnapshot) {
    auto& summary = *processSnapshot.mutable_processsnapshotdatasummary();
    // The request id must be read before it is overwritten with -1 below. A second call on the
    // same message would therefore always name a transaction as the trigger, and would append a
    // second process id property.
    const char* const trigger = summary.snapshotrequestid() < 0 ? kTriggeredByTransaction : kTriggeredByRequest;
    summary.set_summary(trigger + localTimeText(state.clock.wallMillis()));
    summary.set_applicationid(state.agentIdentity->applicationId);
    summary.set_applicationcomponentid(state.agentIdentity->componentId);
    summary.set_applicationcomponentnodeid(state.agentIdentity->nodeId);
    summary.set_snapshotrequestid(-1);
    // Data counts as present in either form, compressed bytes or a plain graph. The flag is only
    // ever raised here; a value set earlier is not cleared.
    if (processSnapshot.has_snapshotdata() &&
        (processSnapshot.snapshotdata().compressed() || processSnapshot.snapshotdata().has_callgraph())) {
        summary.set_hasdeepdivedata(true);
    }
    if (processSnapshot.has_allocationdata() &&
        (processSnapshot.allocationdata().compressed() || processSnapshot.allocationdata().has_allocationgraph())) {
        summary.set_hasdeepdiveallocationdata(true);
    }
    summary.set_serverstarttime(summary.localstarttime() + state.getTimeSkew());
    auto& processId = *processSnapshot.add_transactionproperties();
    processId.set_name(PROCESS_ID);
    processId.set_value(state.osInfo->processId);
}

}  // namespace snapshot

// Runs at the end of a request, which may be inside a destructor: nothing may escape. A snapshot
// whose graph cannot be built is still worth its timings and errors.
void SnapshotManager::compressSnapshotData(pb::RequestSegmentData& rsd,
                                           const pb::DotnetTransactionSnapshotDataWrapper& wrapper) const {
    try {
        // ByteSizeLong also caches the sizes of nested messages, which the serialising call below
        // relies on, so the wrapper must not change between the two.
        const std::size_t size = wrapper.ByteSizeLong();
        // The original length travels as a signed 32-bit number; this limit, 2147483647 bytes,
        // keeps the cast further down from changing the value.
        if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error((boost::format(kGraphTooLarge) % size).str());
        }
        std::string serialised(size, '\0');
        wrapper.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(serialised.data()));
        // Compression finishes before rsd is touched, so a failure up to here leaves no
        // half-filled snapshot data in the segment.
        std::string compressed = snapshot::compressData(serialised);
        auto& snapshotData = *rsd.mutable_snapshotdata();
        snapshotData.set_compresseddata(std::move(compressed));
        snapshotData.set_iscompressed(true);
        snapshotData.set_originallength(static_cast<std::int32_t>(size));
    } catch (const std::exception& e) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kGraphDropped) % rsd.requestguid() % e.what();
    }
}

}  // namespace agent
}  // namespace vln
