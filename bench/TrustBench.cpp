// The cost of the controller's trust with a large default trust file: the time and the process's
// CPU from init to the first registration, and the CPU of the next exchange, the file holding the
// machine's bundle, N self-signed CAs more and the stand-in's CA (release build; one run a size).

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/StandInAgentConfig.h"
#include "sdk/Context.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/SelfSignedCas.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextOf.h"

namespace {

constexpr int kRegistrationBoundMs = 90000;

double processCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_TrustOfALargeDefaultFile(benchmark::State& state) {
    const vln::test::TestCertificates certificates;
    vln::test::ControllerStandIn standIn{certificates.server()};
    vln::test::answerAsTheController(standIn);
    const std::string bundle = certificates.directory() + "/bundle.pem";
    std::ofstream(bundle) << vln::test::readFile("/etc/ssl/certs/ca-certificates.crt")
                          << vln::test::selfSignedCas(static_cast<int>(state.range(0)))
                          << vln::test::readFile(certificates.caFile());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const vln::test::TempDirectory logs;
    for (auto _ : state) {
        vln_config* const config = vln::bench::standInAgentConfig(standIn, logs.path(), VLN_LOG_LEVEL_INFO);
        vln_config_set_controller_use_ssl(config, 1);
        vln_config_set_init_timeout_ms(config, 0);
        const auto start = std::chrono::steady_clock::now();
        const double cpuAtInit = processCpuSeconds();
        vln_sdk_init(config);
        const bool registered = vln::sdk::getGlobalContext().waitUntilReady(kRegistrationBoundMs);
        state.counters["first_registration_s"] =
            registered ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
        state.counters["cpu_s_to_registration"] = processCpuSeconds() - cpuAtInit;
        // The next exchange: the registration of a transaction's name.
        const double cpuBefore = processCpuSeconds();
        const std::size_t before = standIn.requestCount();
        vln_bt_end(vln_bt_begin("checkout", nullptr));
        const bool exchanged = registered && standIn.waitForRequests(before + 1, std::chrono::seconds(60));
        state.counters["cpu_ms_next_exchange"] = exchanged ? (processCpuSeconds() - cpuBefore) * 1000 : -1;
        vln_sdk_term();
    }
    ::unsetenv("SSL_CERT_FILE");
}
BENCHMARK(BM_TrustOfALargeDefaultFile)->Arg(0)->Arg(5000)->Arg(10000)->Iterations(1)->UseRealTime();

}  // namespace
