// Hot-path costs of the SDK layer: every call on a handle looks it up in its registry.

#include <vector>

#include <benchmark/benchmark.h>

#include "agent/concurrency/ConcurrentPointerSet.h"

namespace {

struct Handle {
    int value = 0;
};

class Registry {
public:
    explicit Registry(int size) {
        for (int i = 0; i < size; ++i) {
            handles.push_back(set.add([] { return new Handle; }));
        }
    }

    vln::agent::ConcurrentPointerSet<Handle> set;
    std::vector<Handle*> handles;
};

// One shared registry per size, so that the threaded runs contend on the same lock.
Registry& registryOf(int size) {
    static Registry small(16);
    static Registry large(4096);
    return size == 16 ? small : large;
}

void BM_PointerSetLockLiveHandle(benchmark::State& state) {
    Registry& registry = registryOf(static_cast<int>(state.range(0)));
    std::size_t next = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        auto held = registry.set.lock(registry.handles[next % registry.handles.size()]);
        benchmark::DoNotOptimize(held);
        ++next;
    }
}
BENCHMARK(BM_PointerSetLockLiveHandle)->Arg(16)->Arg(4096)->ThreadRange(1, 4);

void BM_PointerSetLockUnknownHandle(benchmark::State& state) {
    Registry& registry = registryOf(static_cast<int>(state.range(0)));
    Handle stranger;
    for (auto _ : state) {
        auto held = registry.set.lock(&stranger);
        benchmark::DoNotOptimize(held);
    }
}
BENCHMARK(BM_PointerSetLockUnknownHandle)->Arg(16)->Arg(4096);

// A transaction's life in the registry: add at begin, lock per call, remove at end.
void BM_PointerSetAddLockRemove(benchmark::State& state) {
    vln::agent::ConcurrentPointerSet<Handle> set;
    for (auto _ : state) {
        Handle* handle = set.add([] { return new Handle; });
        benchmark::DoNotOptimize(set.lock(handle));
        set.remove(handle);
    }
}
BENCHMARK(BM_PointerSetAddLockRemove);

}  // namespace
