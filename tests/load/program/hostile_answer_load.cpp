// An application under a hostile controller, in a process of its own so that its memory is the
// agent's: once the controller's answer has switched the agent on, it begins and ends 1,000
// business transactions of distinct names a second for a minute of manual time, then prints its
// memory and exits with 0 when that stayed within the bounds given: the peak of its resident
// memory, from its start (the answer's receipt and parse included), and the heap's growth
// under the load.
// Usage: hostile_answer_load <host> <port> <log directory> <max peak resident kB> <max heap growth kB>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/ManualTime.h"
#include "velanor.h"

namespace {

constexpr int kLoadSeconds = 60;
constexpr int kTransactionsPerSecond = 1000;
constexpr std::size_t kHostBlockBytes = 8 << 20;

// A line of /proc/self/status, in kB; 0 when missing.
long statusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <host> <port> <log directory> <max peak resident kB> <max heap growth kB>\n",
                     argv[0]);
        return 2;
    }
    const long maxPeakResidentKb = std::strtol(argv[4], nullptr, 10);
    const long long maxHeapGrowthKb = std::strtoll(argv[5], nullptr, 10);
    // A host has freed a large block long before the answer comes: from then on the allocator
    // serves blocks of a megabyte from its arenas and keeps what the parse frees, unless the
    // agent hands such blocks back itself.
    void* hostBlock = std::malloc(kHostBlockBytes);
    // Kept from the optimiser, which may drop a block nothing reads.
    asm volatile("" : : "r"(hostBlock) : "memory");
    std::free(hostBlock);
    vln::test::ManualTime time;
    vln::sdk::getGlobalContext().setAgentFactory(
        [&time](const vln::sdk::ControllerInfo& controllerInfo, const vln::sdk::AgentInfo& agentInfo,
                const vln::sdk::AgentConfig& agentConfig, const vln::sdk::LoggingConfig& loggingConfig,
                vln::sdk::AgentInitializationWatcher& watcher, bool flush) -> std::unique_ptr<vln::sdk::IAgent> {
            return std::make_unique<vln::sdk::NativeAgent>(controllerInfo, agentInfo, agentConfig, loggingConfig,
                                                           watcher, flush, time.timeSource());
        });
    vln_config* config = vln_config_init();
    vln_config_set_app_name(config, "shop");
    vln_config_set_tier_name(config, "web");
    vln_config_set_node_name(config, "web-1");
    vln_config_set_controller_host(config, argv[1]);
    vln_config_set_controller_port(config, static_cast<unsigned short>(std::atoi(argv[2])));
    vln_config_set_controller_account(config, "acme");
    vln_config_set_controller_access_key(config, "agent-access-key");
    vln_config_set_logging_log_dir(config, argv[3]);
    vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_INFO);
    if (vln_sdk_init(config) != 0) {
        return 3;
    }
    time.advance(std::chrono::milliseconds(30));
    if (!vln::sdk::getGlobalContext().waitUntilReady(30000)) {
        return 4;
    }
    // The heap is first read after the first second: by then the worker that applied the answer
    // has let go of it. The clock stops short of the next poll at 60 s, whose 28 MB answer would
    // be parsed on a worker while the memory is read.
    long long heapBefore = 0;
    long residentBefore = 0;
    for (int second = 0; second < kLoadSeconds; ++second) {
        for (int i = 0; i < kTransactionsPerSecond; ++i) {
            const std::string name = "order-" + std::to_string(second * kTransactionsPerSecond + i);
            vln_bt_end(vln_bt_begin(name.c_str(), nullptr));
        }
        if (second == 0) {
            heapBefore = vln::test::liveHeapBytes();
            residentBefore = statusKb("VmRSS");
        }
        if (second + 1 < kLoadSeconds) {
            time.advance(std::chrono::seconds(1));
        }
    }
    const long long heapGrowthKb = (vln::test::liveHeapBytes() - heapBefore) / 1024;
    const long resident = statusKb("VmRSS");
    const long peak = statusKb("VmHWM");
    std::printf("VmRSS after the first second %ld kB, after %ld kB; VmHWM %ld kB; heap growth %lld kB\n",
                residentBefore, resident, peak, heapGrowthKb);
    std::fflush(stdout);
    vln_sdk_term();
    return peak <= maxPeakResidentKb && heapGrowthKb <= maxHeapGrowthKb ? 0 : 1;
}
