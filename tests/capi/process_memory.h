/* What a C program of these tests reads of its own memory: the heap in use and the resident set. */
#ifndef VLN_TESTS_CAPI_PROCESS_MEMORY_H
#define VLN_TESTS_CAPI_PROCESS_MEMORY_H

#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VLN_ASAN 1
#endif
#ifdef VLN_ASAN
#include <sanitizer/allocator_interface.h>
#endif

/* The bytes the allocator has handed out and not had back: ASan's own count under ASan, whose
 * allocator glibc's mallinfo2 does not see. */
static size_t heap_in_use(void) {
#ifdef VLN_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

static size_t resident_bytes(void) {
    unsigned long size = 0;
    unsigned long resident = 0;
    FILE* statm = fopen("/proc/self/statm", "re");
    if (statm == NULL) {
        return 0;
    }
    if (fscanf(statm, "%lu %lu", &size, &resident) != 2) {
        resident = 0;
    }
    fclose(statm);
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

#endif
