#include "sdk/WriteSignals.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vln {
namespace sdk {
namespace {

// Whether the calling thread holds the signals for good. Trivially destroyed: no thread-end work.
thread_local bool heldForGood = false;

sigset_t writeSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    return signals;
}

}  // namespace

void holdWriteSignalsForGood() {
    if (heldForGood) {
        return;
    }
    const sigset_t signals = writeSignals();
    heldForGood = pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

WriteSignalsHeld::WriteSignalsHeld() {
    if (heldForGood) {
        return;
    }
    const sigset_t signals = writeSignals();
    changedMask_ = pthread_sigmask(SIG_BLOCK, &signals, &previousMask_) == 0;
    sigpending(&pendingBefore_);
}

WriteSignalsHeld::~WriteSignalsHeld() {
    if (changedMask_) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        errno = error;
    }
}

void WriteSignalsHeld::writeFailed(int error) {
    const int signal = error == EPIPE ? SIGPIPE : error == EFBIG ? SIGXFSZ : 0;
    if (signal == 0 || (changedMask_ && sigismember(&pendingBefore_, signal) == 1)) {
        return;
    }
    // The write raised it on this thread, which sigtimedwait serves before the process as a
    // whole.
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, signal);
    const timespec now{0, 0};
    sigtimedwait(&raised, nullptr, &now);
    errno = error;
}

}  // namespace sdk
}  // namespace vln
