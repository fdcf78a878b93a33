#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "TransactionMonitor.pb.h"
#include "agent/snapshots/SnapshotData.h"

namespace {

namespace pb = com::orrisant::ee::dto::pb;

// A call graph at the default element limit: a root with 50 frames of 99 leaves each, named as
// an application's frames are.
pb::DotnetTransactionSnapshotDataWrapper fullCallGraph() {
    pb::DotnetTransactionSnapshotDataWrapper wrapper;
    auto& graph = *wrapper.mutable_cgwrapper();
    auto addElement = [&graph](std::int32_t index, std::int32_t children) {
        auto* entry = graph.add_callelementwrappers();
        auto& element = *entry->mutable_callelement();
        element.set_type("CPP");
        element.add_names("src/orders/OrderService.cpp");
        element.set_classname("orders::OrderService");
        element.set_methodname("handle" + std::to_string(index % 37));
        element.set_linenumber(100 + index % 400);
        element.set_timespentinmillisec(index % 17);
        entry->set_numofchildren(children == 0 ? -1 : children);
    };
    addElement(0, 50);
    for (std::int32_t frame = 1; frame <= 50; ++frame) {
        addElement(frame, 99);
    }
    for (std::int32_t leaf = 51; leaf < 5000; ++leaf) {
        addElement(leaf, 0);
    }
    return wrapper;
}

// What the end of a snapshotting transaction does with its graph: serialise it once to its exact
// size and gzip it at the highest level.
void BM_SerialiseAndCompressCallGraphOf5000Elements(benchmark::State& state) {
    const pb::DotnetTransactionSnapshotDataWrapper wrapper = fullCallGraph();
    for (auto _ : state) {
        std::string serialised(wrapper.ByteSizeLong(), '\0');
        wrapper.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(serialised.data()));
        benchmark::DoNotOptimize(vln::agent::snapshot::compressData(serialised));
    }
}
BENCHMARK(BM_SerialiseAndCompressCallGraphOf5000Elements)->Unit(benchmark::kMicrosecond);

}  // namespace
