/* A C application whose sixteen threads begin and end transactions without pause, its SDK log
 * at the level given, in files of at most <file bytes> (0: the default), while the main thread
 * forks. With <init> each child starts an agent of its own (vln_sdk_init as node "web-child", at
 * the same level and file size, its log in <log directory>/<n> with <own>, or in the parent's
 * folder with <parent>, as prefork workers do) and ends with _exit as soon as that returned; with
 * <_exit> it makes one call, refused, and ends at once. A child that has not ended a minute after its fork hung: it is
 * killed and counted, and the run goes on. A fork that has not returned after 10 s ends the run at once. Prints
 * "forks=<n> hung=<n> failed=<n> worst_init_ms=<ms> median_init_ms=<ms>" (the times of the children's vln_sdk_init, 0
 * for <_exit>) and exits with 0 when every child ended with 0. Usage: fork_init_under_load <host> <port> <log
 * directory> <INFO|TRACE> <init|_exit> <forks> <own|parent> <file bytes> */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fork_watch.h"
#include "node_config.h"
#include "velanor.h"

enum {
    kCallers = 16,
    kMostForks = 2000,
    /* A child's init takes a fraction of a second on an idle machine, and seconds on two cores
     * loaded with sanitized test programs (over 5 s seen): only a minute is a hang. */
    kChildHangMs = 60000,
    kChildrenAtOnce = 4,
    /* Few files, so that the small ones of a busy log are deleted at almost every rotation. */
    kLogFiles = 3,
    /* The whole run, should anything else hang. */
    kRunWatchdogSeconds = 1200,
};

/* Exit statuses of a child that did not do what it should. */
enum { kNotRefused = 4, kInitFailed = 5 };

static pthread_t callers[kCallers];
static atomic_int stopCalling;
static atomic_int roundsDone;
static int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop. The parent is checked as usual. */
int __lsan_is_turned_off(void) { return inChild; }

static void* call_until_stopped(void* unused) {
    (void)unused;
    while (!atomic_load(&stopCalling)) {
        vln_bt_end(vln_bt_begin("checkout", NULL));
        atomic_fetch_add(&roundsDone, 1);
    }
    return NULL;
}

static int level_of(const char* name, vln_config_log_level* level) {
    if (strcmp(name, "INFO") == 0) {
        *level = VLN_LOG_LEVEL_INFO;
        return 1;
    }
    if (strcmp(name, "TRACE") == 0) {
        *level = VLN_LOG_LEVEL_TRACE;
        return 1;
    }
    return 0;
}

/* The parent's log folder, which the children share with <parent>. */
static char parentLogs[4096];

static void configure_log_files(vln_config* cfg, const char* fileBytes) {
    const long bytes = atol(fileBytes);
    if (bytes > 0) {
        vln_config_set_logging_max_file_size_bytes(cfg, (uint32_t)bytes);
        vln_config_set_logging_max_num_files(cfg, kLogFiles);
    }
}

/* Writes the time its init took, in microseconds, to its entry of the parent's table. */
static void run_child(int index, char** argv, vln_config_log_level level, long* initTimes) {
    inChild = 1;
    if (vln_bt_begin("checkout", NULL) != NULL) {
        _exit(kNotRefused);
    }
    if (strcmp(argv[5], "init") != 0) {
        _exit(0);
    }
    char directory[4096];
    if (strcmp(argv[7], "parent") == 0) {
        snprintf(directory, sizeof directory, "%s", parentLogs);
    } else {
        make_child_log_directory(directory, sizeof directory, argv[3], index);
    }
    vln_config* cfg = configure_node(argv[1], argv[2], directory);
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_logging_min_level(cfg, level);
    configure_log_files(cfg, argv[8]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const int initialised = vln_sdk_init(cfg) == 0;
    initTimes[index] = microseconds_since(&started);
    _exit(initialised ? 0 : kInitFailed);
}

int main(int argc, char** argv) {
    vln_config_log_level level;
    if (argc != 9 || !level_of(argv[4], &level) || (strcmp(argv[7], "own") != 0 && strcmp(argv[7], "parent") != 0)) {
        fprintf(stderr,
                "usage: %s <host> <port> <log directory> <INFO|TRACE> <init|_exit> <forks, at most 2000> <own|parent> "
                "<file bytes>\n",
                argv[0]);
        return 2;
    }
    const int forks = atoi(argv[6]);
    if (forks < 1 || forks > kMostForks) {
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    /* Shared with the children, which write their init times there. */
    long* initTimes = mmap(NULL, sizeof(long) * kMostForks, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (initTimes == MAP_FAILED) {
        return 2;
    }
    snprintf(parentLogs, sizeof parentLogs, "%s/parent", argv[3]);
    if (mkdir(parentLogs, 0700) != 0) {
        return 2;
    }
    vln_config* cfg = configure_node(argv[1], argv[2], parentLogs);
    vln_config_set_logging_min_level(cfg, level);
    configure_log_files(cfg, argv[8]);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    for (int i = 0; i < kCallers; ++i) {
        if (pthread_create(&callers[i], NULL, call_until_stopped, NULL) != 0) {
            return 3;
        }
    }
    const struct timespec pause = {0, 1000000};
    while (atomic_load(&roundsDone) < 100) {
        nanosleep(&pause, NULL);
    }
    static atomic_long forkStartedAt;
    pthread_t watchdog;
    if (pthread_create(&watchdog, NULL, watch_forks, &forkStartedAt) != 0) {
        return 3;
    }

    /* Up to kChildrenAtOnce children run while the parent forks the next ones. */
    static pid_t running[kChildrenAtOnce];
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < forks + kChildrenAtOnce; ++i) {
        const int slot = i % kChildrenAtOnce;
        if (i >= kChildrenAtOnce && running[slot] > 0) {
            const long outcome = await_child(running[slot], i - kChildrenAtOnce, kChildHangMs);
            hung += outcome == kChildHung;
            failed += outcome == kChildFailed;
        }
        if (i >= forks) {
            continue;
        }
        fflush(NULL);
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        atomic_store(&forkStartedAt, started.tv_sec * 1000 + started.tv_nsec / 1000000);
        const pid_t pid = fork();
        if (pid == 0) {
            run_child(i, argv, level, initTimes);
        }
        atomic_store(&forkStartedAt, 0);
        running[slot] = pid;
        if (pid < 0) {
            printf("fork %d failed: errno %d\n", i, errno);
            ++failed;
        }
    }
    atomic_store(&stopCalling, 1);
    for (int i = 0; i < kCallers; ++i) {
        pthread_join(callers[i], NULL);
    }
    vln_sdk_term();
    qsort(initTimes, forks, sizeof initTimes[0], by_value);
    printf("forks=%d hung=%d failed=%d worst_init_ms=%.1f median_init_ms=%.2f\n", forks, hung, failed,
           initTimes[forks - 1] / 1000.0, initTimes[forks / 2] / 1000.0);
    return hung == 0 && failed == 0 ? 0 : 1;
}
