#pragma once

#include <signal.h>

namespace vln {
namespace sdk {

// Keeps the signals a write of the library's can raise from the host: SIGPIPE (a pipe or socket
// whose reader went away) and SIGXFSZ (a file at the process's size limit), which end a process
// that leaves them at their default, though the host never wrote itself. A thread blocks both
// while it writes, so that such a write fails instead (EPIPE, EFBIG); the signal the write raised
// then waits on the thread and is taken back, so that it is not delivered once the thread's mask
// returns. The dispositions the host chose are never touched.

// Blocks both on the calling thread for the rest of its life: for the library's own writer
// threads, which write nothing else and so pay for no change of their mask at each write.
void holdWriteSignalsForGood();

// Holds both blocked on the calling thread for one write of the library's, unless the thread
// holds them for good, and restores the thread's mask when it goes.
class WriteSignalsHeld {
public:
    WriteSignalsHeld();
    ~WriteSignalsHeld();
    WriteSignalsHeld(const WriteSignalsHeld&) = delete;
    WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;

    // After the write failed with this error (errno, which stays as it is): takes back the signal
    // that raised, unless one was waiting on a host thread before, which is the host's.
    void writeFailed(int error);

private:
    bool changedMask_ = false;
    sigset_t previousMask_;
    sigset_t pendingBefore_;
};

}  // namespace sdk
}  // namespace vln
