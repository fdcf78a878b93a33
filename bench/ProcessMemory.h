#pragma once

// What a bench process holds: the resident set and the heap in use, in MiB.

#include <fstream>

#include <malloc.h>
#include <unistd.h>

namespace vln {
namespace bench {

inline double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the allocator has handed out and not had back.
inline double heapInUseMegabytes() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

}  // namespace bench
}  // namespace vln
