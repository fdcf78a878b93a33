// The heap an agent keeps for each application text of the longest length it accepts: a custom
// metric path, a custom event with every text at its bound, and a declared backend with its name
// and identifying property at theirs. Each bench makes kRetainedTextCalls calls with distinct
// texts against a real agent that the controller stand-in switched on, and counts the growth of
// the allocator's bytes in use (mallinfo2) per call, before anything is uploaded. The figures do
// not depend on the build's optimisation.
#include <malloc.h>

#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/StandInAgentConfig.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

// Below the events an agent takes per time window (100 by default).
constexpr int kRetainedTextCalls = 50;
constexpr int kRetainedTextInitWaitMillis = 20000;

// The stand-in and the agent it switched on, made once for the whole run.
class RetainedTextAgent {
public:
    RetainedTextAgent() {
        vln_config* config = vln::bench::standInAgentConfig(standIn_, logDirectory_.path(), VLN_LOG_LEVEL_WARN);
        vln_config_set_init_timeout_ms(config, kRetainedTextInitWaitMillis);
        ready_ = vln_sdk_init(config) == 0;
    }
    ~RetainedTextAgent() { vln_sdk_term(); }
    RetainedTextAgent(const RetainedTextAgent&) = delete;
    RetainedTextAgent& operator=(const RetainedTextAgent&) = delete;

    bool ready() const { return ready_; }

private:
    vln::test::ControllerStandIn standIn_;
    vln::test::TempDirectory logDirectory_;
    bool ready_ = false;
};

bool retainedTextAgentReady() {
    static RetainedTextAgent agent;
    return agent.ready();
}

double retainedHeap() { return static_cast<double>(mallinfo2().uordblks); }

// kRetainedTextCalls texts of exactly bytes bytes each, after the prefix, distinct by number.
std::vector<std::string> distinctTexts(const std::string& prefix, std::size_t bytes, int run) {
    std::vector<std::string> texts;
    for (int i = 0; i < kRetainedTextCalls; ++i) {
        std::string text = prefix + std::to_string(run * 1000 + i) + "-";
        text.resize(bytes, 'x');
        texts.push_back(std::move(text));
    }
    return texts;
}

// Runs call once for each of kRetainedTextCalls distinct texts of that length, made before,
// and reports the heap growth per call.
template <typename Call>
void measureRetainedHeap(benchmark::State& state, const std::string& prefix, std::size_t bytes, Call call) {
    if (!retainedTextAgentReady()) {
        state.SkipWithError("the agent was not switched on");
        return;
    }
    double perCall = 0;
    int run = 0;
    for (auto _ : state) {
        const std::vector<std::string> texts = distinctTexts(prefix, bytes, run++);
        const double before = retainedHeap();
        for (const std::string& text : texts) {
            call(text);
        }
        perCall = (retainedHeap() - before) / kRetainedTextCalls;
    }
    state.counters["heap_bytes_per_call"] = perCall;
}

void BM_CustomMetricPathHeap(benchmark::State& state) {
    measureRetainedHeap(state, "Custom Metrics|", VLN_MAX_METRIC_PATH_BYTES, [](const std::string& path) {
        vln_custom_metric_add(nullptr, path.c_str(), VLN_TIME_ROLLUP_TYPE_AVERAGE, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                              VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    });
}
BENCHMARK(BM_CustomMetricPathHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each event: its sub type and summary, one detail and one property, every text at the bound.
void BM_CustomEventHeap(benchmark::State& state) {
    measureRetainedHeap(state, "", VLN_MAX_EVENT_TEXT_BYTES, [](const std::string& text) {
        const char* const t = text.c_str();
        vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, t, t);
        vln_custom_event_add_detail(event, t, t);
        vln_custom_event_add_property(event, t, t);
        vln_custom_event_end(event);
    });
}
BENCHMARK(BM_CustomEventHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeclaredBackendHeap(benchmark::State& state) {
    const std::string value(VLN_MAX_BACKEND_PROPERTY_BYTES, 'v');
    measureRetainedHeap(state, "", VLN_MAX_BACKEND_NAME_BYTES, [&value](const std::string& name) {
        vln_backend_declare("HTTP", name.c_str());
        vln_backend_set_identifying_property(name.c_str(), "HOST", value.c_str());
        vln_backend_add(name.c_str());
    });
}
BENCHMARK(BM_DeclaredBackendHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
