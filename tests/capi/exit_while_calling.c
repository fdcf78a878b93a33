/* A C application that returns from main while four of its threads still call the library:
 * each begins a business transaction, an exit call in it, and ends both, in a loop that never
 * stops. The library's own exit-time term then runs while they call, and they go on calling
 * through the destruction of the process's static objects. The process must exit with 0.
 * With a calling time of 0 main returns as soon as the callers are started, before the agent's
 * first exchange, so that the exit-time term makes it; with a longer one the callers have been
 * calling for that long, and the first exchange may come first, the term then making the next.
 * Usage: exit_while_calling <host> <port> <log directory> <https 0|1> <flush 0|1> <calling ms> */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "node_config.h"
#include "velanor.h"

enum { kCallers = 4, kRoundsBeforeExit = 200 };

static atomic_int roundsDone;

static void* call_forever(void* unused) {
    (void)unused;
    for (;;) {
        vln_bt_handle bt = vln_bt_begin("checkout", NULL);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
        vln_exitcall_end(call);
        vln_bt_end(bt);
        atomic_fetch_add(&roundsDone, 1);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <https 0|1> <flush 0|1> <calling ms>\n", argv[0]);
        return 2;
    }
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_init_timeout_ms(cfg, 0);
    vln_config_set_controller_use_ssl(cfg, atoi(argv[4]));
    vln_config_set_flush_metrics_on_shutdown(cfg, atoi(argv[5]));
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");

    for (int i = 0; i < kCallers; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, call_forever, NULL) != 0) {
            return 3;
        }
        pthread_detach(thread);
    }
    const long callingMs = atol(argv[6]);
    if (callingMs == 0) {
        return 0;
    }
    /* The callers are inside their loops when main returns. */
    const struct timespec pause = {0, 1000000};
    while (atomic_load(&roundsDone) < kRoundsBeforeExit) {
        nanosleep(&pause, NULL);
    }
    const struct timespec calling = {callingMs / 1000, (callingMs % 1000) * 1000000};
    nanosleep(&calling, NULL);
    return 0;
}
