/* A C application that forks while one of its threads is inside the deletion of an old SDK log
 * file, which rotation and retention do with the folder's retention locked: the log's writer
 * (<writer>), or a host thread in vln_sdk_term, whose sink's end hands its last file over
 * (<term>). The program's own unlink and unlinkat stand for the C library's (the library's calls
 * reach them first) and hold the thread inside until the child ended. The child starts the SDK
 * logging into the parent's folder: with <agent> and its agent (vln_sdk_init as node
 * "web-child"), with <log> without application names, so with its SDK log alone. A child that has
 * not ended a minute after its fork hung: it is killed.
 * Prints "child=<time in ms, or -1 failed, -2 hung>" and exits with 0 when the child ended with 0.
 * Usage: fork_in_log_retention <host> <port> <log directory> <writer|term> <agent|log> */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fork_watch.h"
#include "node_config.h"
#include "velanor.h"

enum {
    kCallers = 4,
    /* Small files, two kept: nearly every rotation deletes one. */
    kFileBytes = 4096,
    kFilesKept = 2,
    /* A child's init takes a fraction of a second on an idle machine, and seconds on two cores
     * loaded with sanitized test programs (over 5 s seen): only a minute is a hang. */
    kChildHangMs = 60000,
    /* A thread should reach a deletion within this; else the run fails. */
    kReachMs = 20000,
};

/* Exit status of a child whose init failed. */
enum { kInitFailed = 5 };

static const char* logDirectory;
static pid_t parent;
/* The deletions seen in the log folder; whether a thread that deletes there is held inside, and
 * which (0: any but the main thread); whether one is inside; whether it may go on. */
static atomic_int deletions;
static atomic_int holding;
static pthread_t heldThread;
static atomic_int holdAnyOther;
static pthread_t mainThread;
static atomic_int inside;
static atomic_int released;
static atomic_int stopCalling;
static atomic_int termMayStart;
static int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process. */
int __lsan_is_turned_off(void) { return inChild; }

static const struct timespec kPause = {0, 1000000};

static void hold_if_wanted(const char* path) {
    if (getpid() != parent || strncmp(path, logDirectory, strlen(logDirectory)) != 0) {
        return;
    }
    atomic_fetch_add(&deletions, 1);
    if (!atomic_load(&holding)) {
        return;
    }
    const pthread_t self = pthread_self();
    const int wanted = atomic_load(&holdAnyOther) ? !pthread_equal(self, mainThread) : pthread_equal(self, heldThread);
    if (!wanted) {
        return;
    }
    atomic_store(&inside, 1);
    while (!atomic_load(&released)) {
        nanosleep(&kPause, NULL);
    }
}

int unlink(const char* path) {
    hold_if_wanted(path);
    return (int)syscall(SYS_unlink, path);
}

int unlinkat(int directory, const char* path, int flags) {
    hold_if_wanted(path);
    return (int)syscall(SYS_unlinkat, directory, path, flags);
}

static void* call_until_stopped(void* unused) {
    (void)unused;
    while (!atomic_load(&stopCalling)) {
        vln_bt_end(vln_bt_begin("checkout", NULL));
    }
    return NULL;
}

static void* terminate(void* unused) {
    (void)unused;
    while (!atomic_load(&termMayStart)) {
        nanosleep(&kPause, NULL);
    }
    vln_sdk_term();
    return NULL;
}

static int await_flag(atomic_int* flag, int value) {
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    while (atomic_load(flag) < value) {
        if (elapsed_ms(&started) > kReachMs) {
            return 0;
        }
        nanosleep(&kPause, NULL);
    }
    return 1;
}

static vln_config* configure(char** argv, int withAgent) {
    vln_config* cfg = withAgent ? configure_node(argv[1], argv[2], logDirectory) : vln_config_init();
    if (!withAgent) {
        vln_config_set_controller_host(cfg, argv[1]);
        vln_config_set_controller_port(cfg, (uint16_t)atoi(argv[2]));
        vln_config_set_controller_account(cfg, "acme");
        vln_config_set_controller_access_key(cfg, "agent-access-key");
        vln_config_set_logging_log_dir(cfg, logDirectory);
    }
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    vln_config_set_logging_max_file_size_bytes(cfg, kFileBytes);
    vln_config_set_logging_max_num_files(cfg, kFilesKept);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    return cfg;
}

int main(int argc, char** argv) {
    if (argc != 6 || (strcmp(argv[4], "writer") != 0 && strcmp(argv[4], "term") != 0) ||
        (strcmp(argv[5], "agent") != 0 && strcmp(argv[5], "log") != 0)) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <writer|term> <agent|log>\n", argv[0]);
        return 2;
    }
    const int inTerm = strcmp(argv[4], "term") == 0;
    logDirectory = argv[3];
    parent = getpid();
    mainThread = pthread_self();
    if (vln_sdk_init(configure(argv, 1)) != 0) {
        return 1;
    }
    atomic_store(&holdAnyOther, !inTerm);
    atomic_store(&holding, !inTerm);
    pthread_t callers[kCallers];
    for (int i = 0; i < kCallers; ++i) {
        if (pthread_create(&callers[i], NULL, call_until_stopped, NULL) != 0) {
            return 3;
        }
    }
    /* For term: files enough that the last one's hand-over deletes one. */
    const int reached = await_flag(inTerm ? &deletions : &inside, inTerm ? 4 : 1);
    atomic_store(&stopCalling, 1);
    for (int i = 0; i < kCallers; ++i) {
        pthread_join(callers[i], NULL);
    }
    pthread_t terminating;
    if (inTerm && reached) {
        if (pthread_create(&terminating, NULL, terminate, NULL) != 0) {
            return 3;
        }
        heldThread = terminating;
        atomic_store(&holding, 1);
        atomic_store(&termMayStart, 1);
    }
    if (!reached || !await_flag(&inside, 1)) {
        printf("no thread reached a deletion in the log folder\n");
        return 1;
    }
    fflush(NULL);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t pid = fork();
    if (pid == 0) {
        inChild = 1;
        const int withAgent = strcmp(argv[5], "agent") == 0;
        vln_config* cfg = configure(argv, withAgent);
        if (withAgent) {
            vln_config_set_node_name(cfg, "web-child");
        }
        _exit(vln_sdk_init(cfg) == 0 ? 0 : kInitFailed);
    }
    const long outcome = pid < 0 ? kChildFailed : await_child(pid, 0, kChildHangMs);
    atomic_store(&released, 1);
    if (inTerm) {
        pthread_join(terminating, NULL);
    } else {
        vln_sdk_term();
    }
    printf("child=%ld\n", outcome < 0 ? outcome : 0L);
    fflush(NULL);
    return outcome >= 0 ? 0 : 1;
}
