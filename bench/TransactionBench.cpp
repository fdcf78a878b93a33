// The hot path of an instrumented application, through the C interface of a real agent that the
// controller stand-in of the tests has switched on: a business transaction's begin and end, and
// an exit call's begin, correlation header and end, on 1 to 8 threads at once, all threads under
// one transaction name (they share its container) or each under a name of its own. No snapshot is
// taken. A last bench holds many requests open, each with an exit call, and counts the heap each
// one keeps. The stand-in does not register transactions, and the agent logs one INFO line for each
// request of a transaction the controller has not registered yet, so the agent logs from WARN:
// the bench times the path, not that line.

#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::test::ControllerStandIn;
using vln::test::StandInResponse;

const char* const kFirstConfigPath = "/controller/instance/0/applicationConfiguration_PB_2";
const char* const kConfigPath = "/controller/instance/44/applicationConfiguration_PB_2";
const char* const kBackend = "inventory";
const char* const kTransaction = "checkout";
constexpr int kInitWaitMillis = 20000;
// Exit calls are counted one by one; a transaction takes this many before the next begins, so
// that no context collects calls without end.
constexpr int kExitCallsPerTransaction = 32;
constexpr int kOpenTransactions = 100000;
// The runs for callgrind make this many calls, whatever the time they take, so that counts of two
// builds cover the same work: a count per call also spreads the first call's setup over the run.
constexpr int kCountedIterations = 20000;

// The stand-in and the agent it switched on, made once for the whole run. The agent stops before
// the stand-in and its log directory go.
class EnabledAgent {
public:
    EnabledAgent() {
        standIn_.respond(kFirstConfigPath, StandInResponse::protobuf(vln::test::registrationAnswer()));
        standIn_.respond(kConfigPath, StandInResponse::protobuf(vln::test::registrationAnswer()));
        vln_config* config = vln_config_init();
        vln_config_set_app_name(config, "shop");
        vln_config_set_tier_name(config, "web");
        vln_config_set_node_name(config, "web-1");
        vln_config_set_controller_host(config, standIn_.host().c_str());
        vln_config_set_controller_port(config, standIn_.port());
        vln_config_set_controller_account(config, "acme");
        vln_config_set_controller_access_key(config, "agent-access-key");
        vln_config_set_logging_log_dir(config, logDirectory_.path().c_str());
        vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_WARN);
        vln_config_set_init_timeout_ms(config, kInitWaitMillis);
        ready_ = vln_sdk_init(config) == 0;
        vln_backend_declare("HTTP", kBackend);
        vln_backend_set_identifying_property(kBackend, "HOST", "inventory.internal");
        ready_ = ready_ && vln_backend_add(kBackend) == 0;
    }

    ~EnabledAgent() { vln_sdk_term(); }

    bool ready() const { return ready_; }

private:
    ControllerStandIn standIn_;
    vln::test::TempDirectory logDirectory_;
    bool ready_ = false;
};

// Null when the agent did not come up or refused a transaction.
vln_bt_handle beginTransaction(const char* name) {
    static const EnabledAgent agent;
    return agent.ready() ? vln_bt_begin(name, nullptr) : nullptr;
}

// The transaction name of a bench's thread: the one shared name, or one of the thread's own.
std::string transactionName(const benchmark::State& state, bool namePerThread) {
    return namePerThread ? std::string(kTransaction) + "-" + std::to_string(state.thread_index())
                         : std::string(kTransaction);
}

void BM_TransactionBeginEnd(benchmark::State& state, bool namePerThread) {
    const std::string name = transactionName(state, namePerThread);
    vln_bt_handle first = beginTransaction(name.c_str());
    if (first == nullptr) {
        state.SkipWithError("the agent refused the transaction");
        return;
    }
    vln_bt_end(first);
    for (auto _ : state) {
        vln_bt_handle bt = vln_bt_begin(name.c_str(), nullptr);
        benchmark::DoNotOptimize(bt);
        vln_bt_end(bt);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TransactionBeginEnd, SameName, false)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TransactionBeginEnd, NamePerThread, true)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TransactionBeginEnd, Counted, false)->Iterations(kCountedIterations);

// One exit call with its outgoing header; every kExitCallsPerTransaction-th iteration also ends
// the transaction and begins the next, which adds a share of BM_TransactionBeginEnd.
void BM_ExitCallWithHeader(benchmark::State& state, bool namePerThread) {
    const std::string name = transactionName(state, namePerThread);
    vln_bt_handle bt = beginTransaction(name.c_str());
    if (bt == nullptr) {
        state.SkipWithError("the agent refused the transaction");
        return;
    }
    vln_exitcall_handle probe = vln_exitcall_begin(bt, kBackend);
    if (probe == nullptr) {
        vln_bt_end(bt);
        state.SkipWithError("the agent refused the exit call");
        return;
    }
    vln_exitcall_end(probe);
    int calls = 0;
    for (auto _ : state) {
        vln_exitcall_handle exitCall = vln_exitcall_begin(bt, kBackend);
        benchmark::DoNotOptimize(vln_exitcall_get_correlation_header(exitCall));
        vln_exitcall_end(exitCall);
        if (++calls == kExitCallsPerTransaction) {
            calls = 0;
            vln_bt_end(bt);
            bt = vln_bt_begin(name.c_str(), nullptr);
        }
    }
    vln_bt_end(bt);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ExitCallWithHeader, SameName, false)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExitCallWithHeader, NamePerThread, true)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExitCallWithHeader, Counted, false)->Iterations(kCountedIterations);

// What the allocator has handed out and not had back.
double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// kOpenTransactions requests open at once, each with one exit call begun; the counter is the heap
// each keeps, measured after they are all open and before any ends.
void BM_OpenTransactionHeap(benchmark::State& state) {
    vln_bt_handle probe = beginTransaction(kTransaction);
    if (probe == nullptr) {
        state.SkipWithError("the agent refused the transaction");
        return;
    }
    vln_bt_end(probe);
    std::vector<vln_bt_handle> transactions(kOpenTransactions);
    std::vector<vln_exitcall_handle> exitCalls(kOpenTransactions);
    double perTransaction = 0;
    for (auto _ : state) {
        const double before = heapInUse();
        for (int i = 0; i < kOpenTransactions; ++i) {
            transactions[i] = vln_bt_begin(kTransaction, nullptr);
            exitCalls[i] = vln_exitcall_begin(transactions[i], kBackend);
        }
        perTransaction = (heapInUse() - before) / kOpenTransactions;
        for (int i = 0; i < kOpenTransactions; ++i) {
            vln_exitcall_end(exitCalls[i]);
            vln_bt_end(transactions[i]);
        }
    }
    state.counters["heap_bytes_per_open_transaction"] = perTransaction;
}
BENCHMARK(BM_OpenTransactionHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
