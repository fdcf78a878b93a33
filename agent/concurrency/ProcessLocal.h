#pragma once

#include <atomic>

namespace vln {
namespace agent {

namespace process_local_detail {

// What a forked child must not inherit: each object made by a ProcessLocal links itself here,
// once, so that the child's handler (registered with pthread_atfork when the library loads) can
// set every one of them aside.
class Link {
public:
    constexpr Link() = default;

protected:
    // Joins the list of the process at the first object made; safe from any thread.
    void linkOnce() noexcept;

    std::atomic<void*> current_{nullptr};

private:
    friend void setParentsObjectsAside() noexcept;

    // The parent's object in a forked child: never used nor destroyed there, only kept reachable,
    // so that leak checks do not take it for lost.
    std::atomic<void*> parents_{nullptr};
    std::atomic<bool> linked_{false};
    Link* next_ = nullptr;
};

void setParentsObjectsAside() noexcept;

}  // namespace process_local_detail

// One object per process, made on first use by Make and never destroyed: threads the host leaves
// running may reach it while the process's static objects go. A forked child has only the thread
// that called fork; its parent's other threads, which may have been using the parent's object or
// holding its locks at that instant, do not exist there. So the child leaves the parent's object
// as it is (never locks, stops, joins or destroys anything of it, which would wait for threads it
// does not have) and makes an object of its own at its first use, as a new process would. Taking
// the object's locks around fork instead would hold every fork up behind whatever the library's
// threads are doing under them (a term with flush waits up to the final runs' minute), and could
// not reach the locks of the libraries below. Constant-initialised, so it may be a namespace-scope
// object that other static objects use during start-up.
template <typename T, T* (*Make)()>
class ProcessLocal : private process_local_detail::Link {
public:
    constexpr ProcessLocal() = default;

    T& get() {
        void* const made = current_.load(std::memory_order_acquire);
        return made != nullptr ? *static_cast<T*>(made) : make();
    }

    // Whether object is the one of this process (made here, not inherited).
    bool isCurrent(const T* object) const { return current_.load(std::memory_order_acquire) == object; }

private:
    T& make() {
        linkOnce();
        T* const made = Make();
        void* expected = nullptr;
        if (current_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            return *made;
        }
        // Another thread's first use came first; this one was never seen by anybody.
        delete made;
        return *static_cast<T*>(expected);
    }
};

}  // namespace agent
}  // namespace vln
