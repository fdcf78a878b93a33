#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vln {
namespace test {

// What ask(thread index) returns on each of that many threads, every thread kept alive until
// all have asked: a number leased per live thread goes back when its thread ends, and the next
// thread to ask would get it again.
inline std::vector<std::size_t> askedByThreadsAliveTogether(std::size_t threads,
                                                            const std::function<std::size_t(std::size_t)>& ask) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> answers;
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const std::size_t answer = ask(t);
            std::unique_lock<std::mutex> lock(mutex);
            answers.push_back(answer);
            changed.notify_all();
            changed.wait(lock, [&] { return answers.size() == threads; });
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    return answers;
}

}  // namespace test
}  // namespace vln
