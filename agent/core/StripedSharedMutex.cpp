#include "agent/core/StripedSharedMutex.h"

#include <system_error>

#include "agent/core/ThreadNumber.h"

namespace vln {
namespace agent {

namespace {

void check(int result, char const* what) {
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), what);
    }
}

}  // namespace

StripedSharedMutex::StripedSharedMutex() {
    pthread_rwlockattr_t attributes;
    check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    check(pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
          "pthread_rwlockattr_setkind_np");
    for (Stripe& stripe : stripes_) {
        check(pthread_rwlock_init(&stripe.lock, &attributes), "pthread_rwlock_init");
    }
    pthread_rwlockattr_destroy(&attributes);
}

StripedSharedMutex::~StripedSharedMutex() {
    for (Stripe& stripe : stripes_) {
        pthread_rwlock_destroy(&stripe.lock);
    }
}

void StripedSharedMutex::lock() {
    for (std::size_t locked = 0; locked < kStripes; ++locked) {
        const int result = pthread_rwlock_wrlock(&stripes_[locked].lock);
        if (result != 0) {
            while (locked > 0) {
                pthread_rwlock_unlock(&stripes_[--locked].lock);
            }
            check(result, "pthread_rwlock_wrlock");
        }
    }
}

void StripedSharedMutex::unlock() {
    for (auto stripe = stripes_.rbegin(); stripe != stripes_.rend(); ++stripe) {
        pthread_rwlock_unlock(&stripe->lock);
    }
}

std::size_t StripedSharedMutex::lockShared() {
    const std::size_t stripe = threadNumber() % kStripes;
    // Fails only when the readers of one stripe would overflow its count.
    check(pthread_rwlock_rdlock(&stripes_[stripe].lock), "pthread_rwlock_rdlock");
    return stripe;
}

void StripedSharedMutex::unlockShared(std::size_t stripe) { pthread_rwlock_unlock(&stripes_[stripe].lock); }

}  // namespace agent
}  // namespace vln
