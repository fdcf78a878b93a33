#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace vln {
namespace test {

// Runs body(thread index) on that many threads released together, so that they meet in the
// code under test, and waits for all of them.
inline void runConcurrently(int threads, const std::function<void(int)>& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    running.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    go = true;
    for (std::thread& thread : running) {
        thread.join();
    }
}

}  // namespace test
}  // namespace vln
