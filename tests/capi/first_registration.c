/* A plain C application of the library: configures one node against the controller given on
 * the command line, waits for its first registration, reports a custom metric and ends.
 * Usage: first_registration <host> <port> <log directory> */
#include <stdio.h>
#include <stdlib.h>

#include "velanor.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <host> <port> <log directory>\n", argv[0]);
        return 2;
    }
    vln_config* cfg = vln_config_init();
    vln_config_set_app_name(cfg, "shop");
    vln_config_set_tier_name(cfg, "web");
    vln_config_set_node_name(cfg, "web-1");
    vln_config_set_controller_host(cfg, argv[1]);
    vln_config_set_controller_port(cfg, (uint16_t)atoi(argv[2]));
    vln_config_set_controller_account(cfg, "acme");
    vln_config_set_controller_access_key(cfg, "agent-access-key");
    vln_config_set_logging_log_dir(cfg, argv[3]);
    /* Long enough that only the controller's answer can end the wait within the test. */
    vln_config_set_init_timeout_ms(cfg, 600000);
    if (vln_sdk_init(cfg) != 0) {
        fprintf(stderr, "vln_sdk_init failed\n");
        return 1;
    }
    vln_custom_metric_add(NULL, "Custom Metrics|Orders|Placed", VLN_TIME_ROLLUP_TYPE_SUM,
                          VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE, VLN_HOLE_HANDLING_TYPE_RATE_COUNTER);
    vln_custom_metric_report(NULL, "Custom Metrics|Orders|Placed", 3);
    printf("initialised\n");
    vln_sdk_term();
    return 0;
}
