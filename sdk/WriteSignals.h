#pragma once

#include <signal.h>

namespace vln {
namespace sdk {

// Keeps the signals a write of the library's can raise from the host while it lives: SIGPIPE (a
// pipe or socket whose reader went away) and SIGXFSZ (a file at the process's size limit), which
// end a process that leaves them at their default, though the host never wrote itself. Both are
// blocked on the calling thread, so that such a write fails instead (EPIPE, EFBIG); at the end,
// one the thread's writes raised, which waits on the thread since it is blocked, is taken back
// before the thread's own mask returns. One already waiting before is left as it was: it is not
// the library's. Serves the library's writer threads and the host threads that write a notice or
// the last lines of a sink alike, without touching the dispositions the host chose.
class WriteSignalsHeld {
public:
    WriteSignalsHeld();
    ~WriteSignalsHeld();
    WriteSignalsHeld(const WriteSignalsHeld&) = delete;
    WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;

private:
    sigset_t previousMask_;
    sigset_t pendingBefore_;
};

}  // namespace sdk
}  // namespace vln
