#pragma once

#include <pthread.h>

#include <functional>
#include <thread>

namespace vln {
namespace test {

// Runs body on a thread of its own and then, at that thread's end, late: from a pthread key's
// destructor in the thread's second round of key destructors, so after every thread-local
// destructor and after the library's own end steps, which run in the first round (a key the
// library set while body ran), as a host's cleanup of that kind would.
inline void runLateAtThreadEnd(const std::function<void()>& body, const std::function<void()>& late) {
    struct Rounds {
        pthread_key_t key;
        const std::function<void()>* late;
        int ran;
    };
    Rounds rounds{pthread_key_t{}, &late, 0};
    ::pthread_key_create(&rounds.key, [](void* value) {
        Rounds* const rounds = static_cast<Rounds*>(value);
        if (rounds->ran++ == 0) {
            ::pthread_setspecific(rounds->key, rounds);
            return;
        }
        (*rounds->late)();
    });
    std::thread([&body, &rounds] {
        ::pthread_setspecific(rounds.key, &rounds);
        body();
    }).join();
    ::pthread_key_delete(rounds.key);
}

}  // namespace test
}  // namespace vln
