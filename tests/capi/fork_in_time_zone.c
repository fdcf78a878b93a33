/* A C application that forks while the library's own threads (HTTP workers, the HTTP library's
 * io threads and timers, the scheduler) work, checking that none of them is inside the C
 * library's time-zone functions at a fork. The C library's time-zone lock is internal, and no
 * fork readies it: a child forked while another thread held it waits for it for ever at its
 * first log line. This program defines the functions that take that lock (the libraries it
 * loads bind to the program's definitions first; the calls the C library makes within itself,
 * strftime's, are not seen), and each one runs the C library's own under a
 * mutex of the program that stands for that lock, held 20 ms longer on every thread but the
 * program's own, so that a fork finds it held whenever such a thread calls outside the library's
 * fork gate. The main thread starts and ends an agent <rounds> times, each start waiting for the
 * controller's answers over HTTP, while a second thread forks from the second round on; each child finds the stand-in
 * lock free, then with <init> initialises an agent of its own (vln_sdk_init returns), and ends
 * with _exit.
 * A child that has not ended a minute after its fork hung: it is killed and counted.
 * Prints "rounds=<n> forks=<n> held=<n> hung=<n> failed=<n> library_calls=<n>" (rounds whose
 * init returned; held: children that found the stand-in lock held by a thread they do not have;
 * library_calls: the time-zone calls of the library's threads in the parent) and exits with 0
 * when every round started and no child found the lock held, hung or failed.
 * With a CA file, the agents reach the controller over HTTPS, trusting that file.
 * Usage: fork_in_time_zone <host> <port> <log directory> <rounds> <init|_exit> [<CA file>] */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fork_watch.h"
#include "node_config.h"
#include "velanor.h"

enum {
    kMostRounds = 100,
    /* A child's init takes a fraction of a second on an idle machine, and seconds on two cores
     * loaded with sanitized test programs (over 5 s seen): only a minute is a hang. */
    kChildHangMs = 60000,
    kRunWatchdogSeconds = 600,
};

/* Exit statuses of a child that did not do what it should. */
enum { kTimeZoneHeld = 6, kInitFailed = 5 };

/* Stands for the C library's time-zone lock: held across each call of the functions below. */
static pthread_mutex_t timeZoneLock = PTHREAD_MUTEX_INITIALIZER;
/* Set on the program's own threads, which never hold the lock longer than the call. */
static _Thread_local int programThread;
static atomic_long libraryCalls;
static atomic_int inChild;

/* LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
 * threads for live ones it failed to stop. The parent is checked as usual. */
int __lsan_is_turned_off(void) { return atomic_load(&inChild); }

static void* real_function(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        abort();
    }
    return function;
}

static void enter_time_zone(void) {
    pthread_mutex_lock(&timeZoneLock);
    if (!programThread) {
        atomic_fetch_add(&libraryCalls, 1);
        const struct timespec hold = {0, 20000000};
        nanosleep(&hold, NULL);
    }
}

static void leave_time_zone(void) { pthread_mutex_unlock(&timeZoneLock); }

#define VLN_TIME_ZONE_CALL(result_type, name, parameters, arguments) \
    result_type name parameters {                                    \
        static result_type(*real) parameters;                        \
        if (real == NULL) {                                          \
            real = (result_type(*) parameters)real_function(#name);  \
        }                                                            \
        enter_time_zone();                                           \
        result_type answer = real arguments;                         \
        leave_time_zone();                                           \
        return answer;                                               \
    }

VLN_TIME_ZONE_CALL(struct tm*, gmtime_r, (const time_t* time, struct tm* result), (time, result))
VLN_TIME_ZONE_CALL(struct tm*, localtime_r, (const time_t* time, struct tm* result), (time, result))
VLN_TIME_ZONE_CALL(struct tm*, gmtime, (const time_t* time), (time))
VLN_TIME_ZONE_CALL(struct tm*, localtime, (const time_t* time), (time))
VLN_TIME_ZONE_CALL(time_t, mktime, (struct tm * time), (time))
VLN_TIME_ZONE_CALL(time_t, timelocal, (struct tm * time), (time))
VLN_TIME_ZONE_CALL(char*, ctime, (const time_t* time), (time))
VLN_TIME_ZONE_CALL(char*, ctime_r, (const time_t* time, char* text), (time, text))

void tzset(void) {
    static void (*real)(void);
    if (real == NULL) {
        real = (void (*)(void))real_function("tzset");
    }
    enter_time_zone();
    real();
    leave_time_zone();
}

static const char* host;
static const char* port;
static const char* logDirectory;
static const char* caFile;
static int childInits;
static atomic_int stopForking;
static atomic_long forkStartedAt;
static int forks;
static int held;
static int hung;
static int failed;

static vln_config* configure(const char* directory) {
    vln_config* cfg = configure_node(host, port, directory);
    if (caFile != NULL) {
        vln_config_set_controller_use_ssl(cfg, 1);
        vln_config_set_controller_certificate_file(cfg, caFile);
    }
    return cfg;
}

static void run_child(int index) {
    atomic_store(&inChild, 1);
    /* The C library's lock in this state would keep the init below waiting for ever. */
    if (pthread_mutex_trylock(&timeZoneLock) != 0) {
        _exit(kTimeZoneHeld);
    }
    pthread_mutex_unlock(&timeZoneLock);
    if (!childInits) {
        _exit(0);
    }
    char directory[4096];
    make_child_log_directory(directory, sizeof directory, logDirectory, index);
    vln_config* cfg = configure(directory);
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    _exit(vln_sdk_init(cfg) == 0 ? 0 : kInitFailed);
}

static void* fork_until_stopped(void* unused) {
    (void)unused;
    programThread = 1;
    while (!atomic_load(&stopForking)) {
        const pid_t pid = watched_fork(&forkStartedAt);
        if (pid == 0) {
            run_child(forks);
        }
        if (pid < 0) {
            ++failed;
            continue;
        }
        struct timespec waitStarted;
        clock_gettime(CLOCK_MONOTONIC, &waitStarted);
        const struct timespec pause = {0, 1000000};
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && elapsed_ms(&waitStarted) <= kChildHangMs) {
            nanosleep(&pause, NULL);
        }
        if (ended == 0) {
            fprintf(stderr, "child %d (pid %d) did not end within %d ms\n", forks, (int)pid, kChildHangMs);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ++hung;
        } else if (ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == kTimeZoneHeld) {
            ++held;
        } else if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "child %d ended with status %d\n", forks, status);
            ++failed;
        }
        ++forks;
    }
    return NULL;
}

int main(int argc, char** argv) {
    programThread = 1;
    if ((argc != 6 && argc != 7) || (strcmp(argv[5], "init") != 0 && strcmp(argv[5], "_exit") != 0)) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <rounds, 2 to 100> <init|_exit> [<CA file>]\n",
                argv[0]);
        return 2;
    }
    host = argv[1];
    port = argv[2];
    logDirectory = argv[3];
    childInits = strcmp(argv[5], "init") == 0;
    caFile = argc == 7 ? argv[6] : NULL;
    const int rounds = atoi(argv[4]);
    if (rounds < 2 || rounds > kMostRounds) {
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    char parentLogs[4096];
    snprintf(parentLogs, sizeof parentLogs, "%s/parent", logDirectory);
    if (mkdir(parentLogs, 0700) != 0) {
        return 2;
    }
    /* The first round runs before the forks start: the library's first calls make its
     * process-wide objects, and a child forked while the parent's thread was making one waits at
     * that object's initialisation guard (docs/architecture.md, the runtimes' locks), which is not what this
     * program checks. */
    pthread_t watchdog;
    pthread_t forker;
    int started = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round == 1 && (pthread_create(&watchdog, NULL, watch_forks, &forkStartedAt) != 0 ||
                           pthread_create(&forker, NULL, fork_until_stopped, NULL) != 0)) {
            return 3;
        }
        vln_config* cfg = configure(parentLogs);
        vln_config_set_flush_metrics_on_shutdown(cfg, 0);
        started += vln_sdk_init(cfg) == 0;
        vln_sdk_term();
    }
    atomic_store(&stopForking, 1);
    pthread_join(forker, NULL);
    printf("rounds=%d forks=%d held=%d hung=%d failed=%d library_calls=%ld\n", started, forks, held, hung, failed,
           atomic_load(&libraryCalls));
    return started == rounds && held == 0 && hung == 0 && failed == 0 ? 0 : 1;
}
