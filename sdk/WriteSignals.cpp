#include "sdk/WriteSignals.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vln {
namespace sdk {
namespace {

const int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

sigset_t writeSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kWriteSignals) {
        sigaddset(&signals, signal);
    }
    return signals;
}

}  // namespace

WriteSignalsHeld::WriteSignalsHeld() {
    const sigset_t signals = writeSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &previousMask_);
    sigpending(&pendingBefore_);
}

// The write's error stays in errno for the caller to read after this goes.
WriteSignalsHeld::~WriteSignalsHeld() {
    const int error = errno;
    sigset_t pending;
    sigpending(&pending);
    for (const int signal : kWriteSignals) {
        if (sigismember(&pending, signal) == 1 && sigismember(&pendingBefore_, signal) != 1) {
            // A signal a write raised waits on the writing thread, which sigtimedwait takes before
            // any the process as a whole has waiting.
            sigset_t raised;
            sigemptyset(&raised);
            sigaddset(&raised, signal);
            const timespec now{0, 0};
            sigtimedwait(&raised, nullptr, &now);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    errno = error;
}

}  // namespace sdk
}  // namespace vln
