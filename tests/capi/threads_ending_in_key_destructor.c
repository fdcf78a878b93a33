/* A C application whose short-lived threads make a request in the destructor of a pthread key:
 * the C library runs that after the thread's C++ thread-local destructors. With "exit" that is
 * each thread's only call into the library; with "life" a thread makes one request while it runs
 * and another from the destructor. Threads run a few at a time, in batches; after each batch the
 * program prints the heap in use, the resident set and the batch's milliseconds:
 *   batch=<n> heap=<bytes> rss=<bytes> ms=<milliseconds>
 * A request begins a business transaction with an exit call, reads the exit call's correlation
 * header and ends both; a begin with an empty name follows, which the library refuses in a log.
 * With "refusal" a thread's only call, from the destructor, is that refused begin.
 * Usage: threads_ending_in_key_destructor <host> <port> <log directory> <exit|life|refusal>
 *        <batches> <threads per batch> */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "node_config.h"
#include "process_memory.h"
#include "velanor.h"

enum { kThreadsAtOnce = 4 };

static pthread_key_t callAtEnd;

static void request(void) {
    vln_bt_handle bt = vln_bt_begin("checkout", NULL);
    vln_exitcall_handle call = vln_exitcall_begin(bt, "inventory");
    if (vln_exitcall_get_correlation_header(call) == NULL) {
        abort();
    }
    vln_exitcall_end(call);
    vln_bt_end(bt);
    vln_bt_begin("", NULL);
}

static void request_at_end(void* unused) {
    (void)unused;
    request();
}

static void refusal_at_end(void* unused) {
    (void)unused;
    vln_bt_begin("", NULL);
}

static void* run_exit_only(void* unused) {
    (void)unused;
    pthread_setspecific(callAtEnd, &callAtEnd);
    return NULL;
}

static void* run_life_and_exit(void* unused) {
    (void)unused;
    request();
    pthread_setspecific(callAtEnd, &callAtEnd);
    return NULL;
}

static double now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <exit|life|refusal> <batches> <threads per batch>\n",
                argv[0]);
        return 2;
    }
    void* (*const run)(void*) = strcmp(argv[4], "life") == 0 ? run_life_and_exit : run_exit_only;
    void (*const atEnd)(void*) = strcmp(argv[4], "refusal") == 0 ? refusal_at_end : request_at_end;
    const long batches = atol(argv[5]);
    const long perBatch = atol(argv[6]);
    if (vln_sdk_init(configure_node(argv[1], argv[2], argv[3])) != 0) {
        return 1;
    }
    vln_backend_declare("HTTP", "inventory");
    vln_backend_set_identifying_property("inventory", "HOST", "inventory.example");
    vln_backend_add("inventory");
    if (pthread_key_create(&callAtEnd, atEnd) != 0) {
        return 3;
    }
    for (long batch = 0; batch < batches; ++batch) {
        const double start = now_ms();
        for (long started = 0; started < perBatch; started += kThreadsAtOnce) {
            pthread_t threads[kThreadsAtOnce];
            for (int i = 0; i < kThreadsAtOnce; ++i) {
                if (pthread_create(&threads[i], NULL, run, NULL) != 0) {
                    return 4;
                }
            }
            for (int i = 0; i < kThreadsAtOnce; ++i) {
                pthread_join(threads[i], NULL);
            }
        }
        malloc_trim(0);
        printf("batch=%ld heap=%zu rss=%zu ms=%.1f\n", batch, heap_in_use(), resident_bytes(), now_ms() - start);
        fflush(stdout);
    }
    vln_sdk_term();
    return 0;
}
