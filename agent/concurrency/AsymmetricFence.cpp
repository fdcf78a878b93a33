#include "agent/concurrency/AsymmetricFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vln {
namespace agent {
namespace asymmetric_fence {

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// The expedited barrier of the process, once registered; the global one, which needs no
// registration, stands behind it (a child process after fork starts unregistered).
bool registerBarrier() {
    if (kThreadSanitizer) {
        return false;
    }
    const long supported = membarrier(MEMBARRIER_CMD_QUERY);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        (supported & MEMBARRIER_CMD_GLOBAL) == 0) {
        return false;
    }
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool available() noexcept {
    static const bool registered = registerBarrier();
    return registered;
}

void heavy() noexcept {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    membarrier(MEMBARRIER_CMD_GLOBAL);
}

}  // namespace asymmetric_fence
}  // namespace agent
}  // namespace vln
