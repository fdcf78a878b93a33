/* A C application that loads the library at run time, as a host of plug-ins does: each cycle
 * dlopens it by its path, initialises it against the controller given, with the SDK log on
 * standard error, runs transactions with an exit call, terms it (or not, "none") and dlcloses
 * it; then main returns. With "stalled", standard error is a full pipe nobody reads until the
 * last dlclose has returned, when it is read to its end (standard error becoming /dev/null);
 * with "normal" it is left as it is. Whatever the library left behind must neither crash the
 * exit nor keep it waiting: the program exits with 0 when every step held. A run that hangs
 * ends by SIGALRM. Prints "cycles=<n> first_ms=<ms> total_ms=<ms> rss_first_kb=<kB>
 * rss_last_kb=<kB> threads_first=<n> threads_last=<n>", the figures after the first and the
 * last cycle.
 * Usage: unload_library <library> <host> <port> <cycles> <term|none> <normal|stalled> */
#define _GNU_SOURCE /* pipe2 */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "stalled_pipe.h"
#include "velanor.h"

enum {
    kTransactions = 5,
    kRunWatchdogSeconds = 240,
    /* Long enough that only the controller's answer ends the init wait within a run. */
    kInitWaitMs = 60000,
};

/* The functions of the library this program calls, looked up in the loaded library: the program
 * does not link it. */
struct library {
    void* handle;
    __typeof__(vln_config_init)* config_init;
    __typeof__(vln_config_set_app_name)* set_app_name;
    __typeof__(vln_config_set_tier_name)* set_tier_name;
    __typeof__(vln_config_set_node_name)* set_node_name;
    __typeof__(vln_config_set_controller_host)* set_controller_host;
    __typeof__(vln_config_set_controller_port)* set_controller_port;
    __typeof__(vln_config_set_controller_account)* set_controller_account;
    __typeof__(vln_config_set_controller_access_key)* set_controller_access_key;
    __typeof__(vln_config_set_logging_log_dir)* set_logging_log_dir;
    __typeof__(vln_config_set_init_timeout_ms)* set_init_timeout_ms;
    __typeof__(vln_config_set_flush_metrics_on_shutdown)* set_flush_metrics_on_shutdown;
    __typeof__(vln_sdk_init)* sdk_init;
    __typeof__(vln_sdk_term)* sdk_term;
    __typeof__(vln_backend_declare)* backend_declare;
    __typeof__(vln_backend_set_identifying_property)* backend_set_identifying_property;
    __typeof__(vln_backend_add)* backend_add;
    __typeof__(vln_bt_begin)* bt_begin;
    __typeof__(vln_bt_end)* bt_end;
    __typeof__(vln_exitcall_begin)* exitcall_begin;
    __typeof__(vln_exitcall_end)* exitcall_end;
};

#define LOOK_UP(lib, member, name) ((lib)->member = (__typeof__(name)*)dlsym((lib)->handle, #name)) != NULL

/* Loads the library and looks its functions up; 0 when all were found. */
static int load(struct library* lib, const char* path) {
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) {
        printf("dlopen: %s\n", dlerror());
        return -1;
    }
    const int found = LOOK_UP(lib, config_init, vln_config_init) &&
                      LOOK_UP(lib, set_app_name, vln_config_set_app_name) &&
                      LOOK_UP(lib, set_tier_name, vln_config_set_tier_name) &&
                      LOOK_UP(lib, set_node_name, vln_config_set_node_name) &&
                      LOOK_UP(lib, set_controller_host, vln_config_set_controller_host) &&
                      LOOK_UP(lib, set_controller_port, vln_config_set_controller_port) &&
                      LOOK_UP(lib, set_controller_account, vln_config_set_controller_account) &&
                      LOOK_UP(lib, set_controller_access_key, vln_config_set_controller_access_key) &&
                      LOOK_UP(lib, set_logging_log_dir, vln_config_set_logging_log_dir) &&
                      LOOK_UP(lib, set_init_timeout_ms, vln_config_set_init_timeout_ms) &&
                      LOOK_UP(lib, set_flush_metrics_on_shutdown, vln_config_set_flush_metrics_on_shutdown) &&
                      LOOK_UP(lib, sdk_init, vln_sdk_init) && LOOK_UP(lib, sdk_term, vln_sdk_term) &&
                      LOOK_UP(lib, backend_declare, vln_backend_declare) &&
                      LOOK_UP(lib, backend_set_identifying_property, vln_backend_set_identifying_property) &&
                      LOOK_UP(lib, backend_add, vln_backend_add) && LOOK_UP(lib, bt_begin, vln_bt_begin) &&
                      LOOK_UP(lib, bt_end, vln_bt_end) && LOOK_UP(lib, exitcall_begin, vln_exitcall_begin) &&
                      LOOK_UP(lib, exitcall_end, vln_exitcall_end);
    if (!found) {
        printf("dlsym: %s\n", dlerror());
        return -1;
    }
    return 0;
}

/* Starts the SDK as node "web-1" of tier "web", application "shop", logging to standard error,
 * and runs transactions with an exit call each; 0 when every transaction and exit call began. */
static int run_agent(const struct library* lib, const char* host, const char* port) {
    vln_config* cfg = lib->config_init();
    lib->set_app_name(cfg, "shop");
    lib->set_tier_name(cfg, "web");
    lib->set_node_name(cfg, "web-1");
    lib->set_controller_host(cfg, host);
    lib->set_controller_port(cfg, (uint16_t)atoi(port));
    lib->set_controller_account(cfg, "acme");
    lib->set_controller_access_key(cfg, "agent-access-key");
    lib->set_logging_log_dir(cfg, "__console__");
    lib->set_init_timeout_ms(cfg, kInitWaitMs);
    lib->set_flush_metrics_on_shutdown(cfg, 0);
    if (lib->sdk_init(cfg) != 0) {
        printf("vln_sdk_init failed\n");
        return -1;
    }
    lib->backend_declare("HTTP", "inventory");
    lib->backend_set_identifying_property("inventory", "HOST", "inventory.example");
    lib->backend_add("inventory");
    for (int i = 0; i < kTransactions; ++i) {
        vln_bt_handle bt = lib->bt_begin("checkout", NULL);
        vln_exitcall_handle call = bt != NULL ? lib->exitcall_begin(bt, "inventory") : NULL;
        if (call == NULL) {
            printf("transaction %d: %s\n", i, bt == NULL ? "vln_bt_begin failed" : "vln_exitcall_begin failed");
            return -1;
        }
        lib->exitcall_end(call);
        lib->bt_end(bt);
    }
    return 0;
}

static void* read_to_end(void* stalled) {
    char text[4096];
    while (read(((const struct stalled_pipe*)stalled)->readEnd, text, sizeof text) > 0) {
    }
    return NULL;
}

static long milliseconds_since(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

static long resident_kb(void) {
    FILE* status = fopen("/proc/self/status", "re");
    long kb = -1;
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = atol(line + 6);
        }
    }
    if (status != NULL) {
        fclose(status);
    }
    return kb;
}

static int thread_count(void) {
    DIR* tasks = opendir("/proc/self/task");
    int count = 0;
    for (struct dirent* entry; tasks != NULL && (entry = readdir(tasks)) != NULL;) {
        count += entry->d_name[0] != '.';
    }
    if (tasks != NULL) {
        closedir(tasks);
    }
    return count;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        printf("usage: %s <library> <host> <port> <cycles> <term|none> <normal|stalled>\n", argv[0]);
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    const int cycles = atoi(argv[4]);
    const int term = strcmp(argv[5], "term") == 0;
    const int stalled = strcmp(argv[6], "stalled") == 0;
    struct stalled_pipe pipe;
    if (stalled && stall_standard_error(&pipe) != 0) {
        return 2;
    }

    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    long firstMs = 0;
    long firstRssKb = 0;
    int firstThreads = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        struct library lib;
        if (load(&lib, argv[1]) != 0) {
            return 3;
        }
        if (run_agent(&lib, argv[2], argv[3]) != 0) {
            printf("cycle %d failed\n", cycle);
            return 4;
        }
        if (term) {
            lib.sdk_term();
        }
        if (dlclose(lib.handle) != 0) {
            printf("dlclose: %s\n", dlerror());
            return 5;
        }
        if (cycle == 0) {
            firstMs = milliseconds_since(&started);
            firstRssKb = resident_kb();
            firstThreads = thread_count();
        }
    }
    const long totalMs = milliseconds_since(&started);

    if (stalled) {
        pthread_t reader;
        if (pthread_create(&reader, NULL, read_to_end, &pipe) != 0 || release_standard_error(&pipe) != 0) {
            return 6;
        }
        pthread_join(reader, NULL);
    }
    printf("cycles=%d first_ms=%ld total_ms=%ld rss_first_kb=%ld rss_last_kb=%ld threads_first=%d threads_last=%d\n",
           cycles, firstMs, totalMs, firstRssKb, resident_kb(), firstThreads, thread_count());
    fflush(stdout);
    return 0;
}
