#pragma once

// The configuration of node "shop/web/web-1" for a bench that runs a real agent against the
// tests' controller stand-in, which it programs to register the node.

#include <string>

#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "velanor.h"

namespace vln {
namespace bench {

inline vln_config* standInAgentConfig(test::ControllerStandIn& standIn, const std::string& logDirectory,
                                      vln_config_log_level level) {
    const auto registered = test::StandInResponse::protobuf(test::registrationAnswer());
    standIn.respond("/controller/instance/0/applicationConfiguration_PB_2", registered);
    standIn.respond("/controller/instance/44/applicationConfiguration_PB_2", registered);
    vln_config* config = vln_config_init();
    vln_config_set_app_name(config, "shop");
    vln_config_set_tier_name(config, "web");
    vln_config_set_node_name(config, "web-1");
    vln_config_set_controller_host(config, standIn.host().c_str());
    vln_config_set_controller_port(config, standIn.port());
    vln_config_set_controller_account(config, "acme");
    vln_config_set_controller_access_key(config, "agent-access-key");
    vln_config_set_logging_log_dir(config, logDirectory.c_str());
    vln_config_set_logging_min_level(config, level);
    return config;
}

}  // namespace bench
}  // namespace vln
