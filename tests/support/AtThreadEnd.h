#pragma once

#include <functional>
#include <thread>

namespace vln {
namespace test {

// Runs body on a thread of its own and then, at that thread's end, late: from the destructor of
// a thread-local made before body ran, so destroyed after every thread-local that body made (the
// library's among them), as a host's would be.
inline void runLateAtThreadEnd(const std::function<void()>& body, const std::function<void()>& late) {
    struct Late {
        const std::function<void()>* late = nullptr;
        ~Late() {
            if (late != nullptr) {
                (*late)();
            }
        }
    };
    std::thread([&body, &late] {
        thread_local Late atEnd;
        atEnd.late = &late;
        body();
    }).join();
}

}  // namespace test
}  // namespace vln
