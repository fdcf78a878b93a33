#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace vln {
namespace test {

// The threads of this process. Under ThreadSanitizer the process's first new thread also
// starts the sanitizer's own background thread; one thread is started and joined before the
// first count, so that counts move only with the threads the code under test starts and stops.
inline std::size_t threadsOfThisProcess() {
    static const bool sanitizerThreadStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)sanitizerThreadStarted;
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace test
}  // namespace vln
