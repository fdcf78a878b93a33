/* A C application whose log folder refuses every delete, as one with the append-only attribute
 * or a share without the right to delete does: the program's own unlink and unlinkat stand for
 * the C library's (the library's calls reach them first), count the deletes asked in the log
 * folder and refuse them with EPERM. The SDK log's files rotate at every line (1 byte each, three
 * kept) while the main thread begins and ends transactions at TRACE, until the folder holds
 * more than <rotations> files, then vln_sdk_term runs.
 * Prints "files=<files in the folder> deletes=<deletes asked> notes=<lines saying the folder's files
 * cannot be deleted> term=<ms>" and exits with 0, or 1 when the files did not come within a
 * minute.
 * Usage: refused_log_deletes <host> <port> <log directory> <rotations> */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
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

enum { kFilesKept = 3, kCallsBetweenCounts = 50, kLongestRunMs = 60000 };

static const char* logDirectory;
static atomic_long deletes;

static int refused(const char* path) {
    if (strncmp(path, logDirectory, strlen(logDirectory)) != 0) {
        return 0;
    }
    atomic_fetch_add(&deletes, 1);
    errno = EPERM;
    return 1;
}

int unlink(const char* path) { return refused(path) ? -1 : (int)syscall(SYS_unlink, path); }

int unlinkat(int directory, const char* path, int flags) {
    return refused(path) ? -1 : (int)syscall(SYS_unlinkat, directory, path, flags);
}

static int files_in_folder(void) {
    DIR* folder = opendir(logDirectory);
    int count = 0;
    for (struct dirent* entry; folder != NULL && (entry = readdir(folder)) != NULL;) {
        count += entry->d_name[0] != '.';
    }
    if (folder != NULL) {
        closedir(folder);
    }
    return count;
}

/* The lines of the folder's files that say their files cannot be deleted. */
static int notes_in_folder(void) {
    DIR* folder = opendir(logDirectory);
    int notes = 0;
    char path[4096];
    char line[4096];
    for (struct dirent* entry; folder != NULL && (entry = readdir(folder)) != NULL;) {
        snprintf(path, sizeof path, "%s/%s", logDirectory, entry->d_name);
        FILE* file = entry->d_name[0] != '.' ? fopen(path, "r") : NULL;
        while (file != NULL && fgets(line, sizeof line, file) != NULL) {
            notes += strstr(line, "cannot be deleted") != NULL;
        }
        if (file != NULL) {
            fclose(file);
        }
    }
    if (folder != NULL) {
        closedir(folder);
    }
    return notes;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <host> <port> <log directory> <rotations>\n", argv[0]);
        return 2;
    }
    logDirectory = argv[3];
    const int rotations = atoi(argv[4]);
    vln_config* cfg = configure_node(argv[1], argv[2], logDirectory);
    vln_config_set_logging_min_level(cfg, VLN_LOG_LEVEL_TRACE);
    vln_config_set_logging_max_file_size_bytes(cfg, 1);
    vln_config_set_logging_max_num_files(cfg, kFilesKept);
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        return 1;
    }
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    int files = 0;
    while ((files = files_in_folder()) <= rotations && elapsed_ms(&started) < kLongestRunMs) {
        for (int i = 0; i < kCallsBetweenCounts; ++i) {
            vln_bt_end(vln_bt_begin("checkout", NULL));
        }
    }
    struct timespec termStarted;
    clock_gettime(CLOCK_MONOTONIC, &termStarted);
    vln_sdk_term();
    const long termMs = elapsed_ms(&termStarted);
    printf("files=%d deletes=%ld notes=%d term=%ld\n", files, atomic_load(&deletes), notes_in_folder(), termMs);
    return files > rotations ? 0 : 1;
}
