#pragma once

#include <new>

#include "agent/concurrency/ThreadEnd.h"

namespace vln {
namespace agent {

// Asks for the stand-in of a PerThread object: one that keeps nothing and is never written.
struct AfterThreadEnd {};

// This thread's object of type T, made at its first call and destroyed at the thread's end (a
// ThreadEnd step, after the thread-local destructors of the host and the library, which may
// still use it), for objects whose destructor gives back what they hold (memory, entries that own
// some). A call after that, or one whose thread's end steps ran already before its first call,
// gets null, or the stand-in. The object, whether it is made or gone, and the step are one
// plain thread-local, constant-initialised and never destroyed, so valid whenever read and found
// with one look-up of the thread's storage. One object per thread for each T and Tag.
template <typename T, typename Tag = T>
class PerThread {
public:
    PerThread() = delete;

    // This thread's object; null once the thread's end destroyed it, or when it came too late.
    static T* ofThisThread() {
        Cell& cell = cell_;
        if (cell.state == kMade) {
            return cell.object();
        }
        return madeOrGone(cell);
    }

    // This thread's object, or once it is gone the stand-in, T(AfterThreadEnd{}): one object for
    // every thread whose own is gone, used by all of them at once and so never written, and never
    // destroyed, as threads the host left running may call in while the process's static objects
    // go.
    static T& ofThisThreadOrStandIn() {
        T* const own = ofThisThread();
        return own != nullptr ? *own : standIn();
    }

private:
    enum State : unsigned char { kNotMade, kMade, kGone };

    struct Cell {
        alignas(T) unsigned char storage[sizeof(T)];
        State state = kNotMade;
        ThreadEndStep atEnd{destroy};

        T* object() { return std::launder(reinterpret_cast<T*>(storage)); }
    };

    [[gnu::noinline]] static T* madeOrGone(Cell& cell) {
        if (cell.state == kGone || !ThreadEnd::add(cell.atEnd)) {
            cell.state = kGone;
            return nullptr;
        }
        new (cell.storage) T;
        cell.state = kMade;
        return cell.object();
    }

    // Marked gone before the object's own destructor runs, so that whatever that reaches sees it.
    static void destroy() noexcept {
        Cell& cell = cell_;
        const State state = cell.state;
        cell.state = kGone;
        if (state == kMade) {
            cell.object()->~T();
        }
    }

    [[gnu::noinline, gnu::cold]] static T& standIn() {
        alignas(T) static unsigned char storage[sizeof(T)];
        static T* const made = new (storage) T(AfterThreadEnd{});
        return *made;
    }

    static inline thread_local Cell cell_{};
};

}  // namespace agent
}  // namespace vln
