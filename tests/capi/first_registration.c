/* A plain C application of the library: configures one node against the controller given on
 * the command line, waits for its first registration, reports a custom metric and ends.
 * Usage: first_registration <host> <port> <log directory> */
#include <stdio.h>

#include "node_config.h"
#include "velanor.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <host> <port> <log directory>\n", argv[0]);
        return 2;
    }
    if (vln_sdk_init(configure_node(argv[1], argv[2], argv[3])) != 0) {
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
