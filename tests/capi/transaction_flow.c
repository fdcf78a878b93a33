/* A plain C application's request: it begins a business transaction on the node the controller
 * given on the command line has registered, calls a declared backend through an exit call,
 * prints the correlation header it would attach to the outgoing request, hands the exit call
 * over by GUID and ends both. Each failed step ends the program with its own status.
 * Usage: transaction_flow <host> <port> <log directory> */
#include <stdio.h>

#include "node_config.h"
#include "velanor.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <host> <port> <log directory>\n", argv[0]);
        return 2;
    }
    /* Transactions begin only once the controller has answered: the init wait ends then. */
    if (vln_sdk_init(configure_node(argv[1], argv[2], argv[3])) != 0) {
        return 1;
    }
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");

    vln_bt_handle bt = vln_bt_begin("checkout", NULL);
    if (bt == NULL) {
        return 3;
    }
    vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
    if (call == NULL) {
        return 4;
    }
    printf("header=%s\n", vln_exitcall_get_correlation_header(call));
    vln_exitcall_store(call, "inventory-call");
    if (vln_exitcall_get("inventory-call") != call) {
        return 5;
    }
    vln_exitcall_end(call);
    if (vln_exitcall_get("inventory-call") != NULL) {
        return 6;
    }
    printf("ended=%s\n", vln_exitcall_get_correlation_header(call));
    vln_bt_end(bt);
    vln_sdk_term();
    return 0;
}
