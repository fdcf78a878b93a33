/* The node the C programs of these tests start: application "shop", tier "web", node "web-1"
 * of account "acme", on the controller and with the log directory given on the command line. */
#ifndef VLN_TESTS_CAPI_NODE_CONFIG_H
#define VLN_TESTS_CAPI_NODE_CONFIG_H

#include <stdlib.h>

#include "velanor.h"

static vln_config* configure_node(const char* host, const char* port, const char* log_dir) {
    vln_config* cfg = vln_config_init();
    vln_config_set_app_name(cfg, "shop");
    vln_config_set_tier_name(cfg, "web");
    vln_config_set_node_name(cfg, "web-1");
    vln_config_set_controller_host(cfg, host);
    vln_config_set_controller_port(cfg, (uint16_t)atoi(port));
    vln_config_set_controller_account(cfg, "acme");
    vln_config_set_controller_access_key(cfg, "agent-access-key");
    vln_config_set_logging_log_dir(cfg, log_dir);
    /* Long enough that only the controller's answer can end the init wait within a test. */
    vln_config_set_init_timeout_ms(cfg, 600000);
    return cfg;
}

#endif
