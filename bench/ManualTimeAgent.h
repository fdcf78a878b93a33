#pragma once

// Starts a real agent on manual time for a bench that runs it against the tests' controller
// stand-in, with the database that tests/support/OrderRequest.h calls declared.

#include <chrono>
#include <string>

#include "bench/StandInAgentConfig.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/ManualTime.h"
#include "velanor.h"

namespace vln {
namespace bench {

// Null once the stand-in has switched the agent on; otherwise why it did not start (the SDK is
// then stopped again).
inline const char* startOrderAgentOnManualTime(test::ManualTime& time, test::ControllerStandIn& standIn,
                                               const std::string& logDirectory, vln_config_log_level level,
                                               int initWaitMillis) {
    sdk::getGlobalContext().setAgentFactory(sdk::nativeAgentFactory(time.timeSource()));
    vln_config* config = standInAgentConfig(standIn, logDirectory, level);
    vln_config_set_init_timeout_ms(config, 0);
    if (vln_sdk_init(config) != 0) {
        return "the SDK did not start";
    }
    time.advance(std::chrono::milliseconds(30));
    if (!sdk::getGlobalContext().waitUntilReady(initWaitMillis)) {
        vln_sdk_term();
        return "the agent was not switched on";
    }
    vln_backend_declare("DB", "orders-db");
    vln_backend_set_identifying_property("orders-db", "HOST", "db1");
    vln_backend_add("orders-db");
    return nullptr;
}

}  // namespace bench
}  // namespace vln
