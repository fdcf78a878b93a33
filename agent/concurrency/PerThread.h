#pragma once

#include <new>

namespace vln {
namespace agent {

// Asks for the stand-in of a PerThread object: one that keeps nothing and is never written.
struct AfterThreadEnd {};

// This thread's object of type T, made at its first call and destroyed at the thread's end, for
// objects whose destructor gives back what they hold (memory, entries that own some). A
// thread-local destructor that runs after that one, the host's or the library's own, may still
// call in: it gets null, or the stand-in. Whether the object is gone is a plain thread-local
// apart from it, constant-initialised and never destroyed, so it is valid whenever read: a flag
// inside the object would be read after the object's end, and its store in the destructor may be
// dropped by the compiler, as nothing may read the object after its end. One object and one flag
// per thread for each T and Tag.
template <typename T, typename Tag = T>
class PerThread {
public:
    PerThread() = delete;

    // This thread's object; null once the thread's end destroyed it.
    static T* ofThisThread() {
        if (gone_) {
            return nullptr;
        }
        thread_local Own own;
        return &own.object;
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
    struct Own {
        T object;
        // Set before the object's own destructor runs, so that whatever that reaches sees it gone.
        ~Own() { gone_ = true; }
    };

    [[gnu::noinline, gnu::cold]] static T& standIn() {
        alignas(T) static unsigned char storage[sizeof(T)];
        static T* const made = new (storage) T(AfterThreadEnd{});
        return *made;
    }

    static inline thread_local bool gone_ = false;
};

}  // namespace agent
}  // namespace vln
