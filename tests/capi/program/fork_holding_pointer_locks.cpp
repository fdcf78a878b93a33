// A C++ application one of whose threads holds every mutex of the C++ runtime's pool for atomic
// operations on shared pointers (std::atomic_load and std::atomic_store on a std::shared_ptr take
// one of them, chosen by the pointer's address) while the main thread forks: the child inherits
// them held for ever, with no thread to release them. The child starts an agent (vln_sdk_init as
// node "web-child", its logs in <log directory>/child), calls it, terms and waits until its logs
// hold the agent's start and the term (5 s at most). A child that has not ended 20 s after the fork is killed
// and fails the run.
// Prints "child=<status>" and exits with 0 when the child ended with 0.
// Usage: fork_holding_pointer_locks <host> <port> <log directory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/capi/node_config.h"
#include "velanor.h"

namespace {

constexpr auto kChildHang = std::chrono::seconds(20);
constexpr auto kLogWait = std::chrono::seconds(5);

// Exit statuses of a child that did not do what it should.
enum { kInitFailed = 5, kNoLog = 7, kNoDirectory = 8 };

int inChild = 0;

// The pool's size and how it picks a mutex, as the C++ runtime of gcc 12 (libstdc++) has them.
constexpr std::size_t kPoolMutexes = 16;

std::size_t poolMutexOf(const void* address) { return std::_Hash_impl::hash(address) & (kPoolMutexes - 1); }

// Holds each of the pool's mutexes, through addresses that pick each of them once, until told
// to let go.
class PoolHolder {
public:
    PoolHolder() : thread_([this] { hold(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~PoolHolder() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PoolHolder(const PoolHolder&) = delete;
    PoolHolder& operator=(const PoolHolder&) = delete;

private:
    void hold() {
        static const std::array<char, 4096> addresses{};
        std::array<std::optional<std::_Sp_locker>, kPoolMutexes> held;
        std::size_t taken = 0;
        for (const char& address : addresses) {
            std::optional<std::_Sp_locker>& slot = held[poolMutexOf(&address)];
            if (!slot) {
                slot.emplace(&address);
                ++taken;
            }
            if (taken == kPoolMutexes) {
                break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return release_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool release_ = false;
    std::thread thread_;
};

bool fileHolds(const std::string& path, const std::string& text) {
    std::ifstream file(path);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

[[noreturn]] void runChild(char** argv) {
    inChild = 1;
    const std::string directory = std::string(argv[3]) + "/child";
    if (mkdir(directory.c_str(), 0700) != 0) {
        _exit(kNoDirectory);
    }
    vln_config* cfg = configure_node(argv[1], argv[2], directory.c_str());
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    vln_config_set_init_timeout_ms(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        _exit(kInitFailed);
    }
    vln_bt_end(vln_bt_begin("child-checkout", nullptr));
    vln_sdk_term();
    const std::string sdkLog = directory + "/sdk.0.log";
    const std::string agentLog = directory + "/shop-web-web-child.0.log";
    const auto deadline = std::chrono::steady_clock::now() + kLogWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileHolds(agentLog, "Starting Velanor Agent") && fileHolds(sdkLog, "Terminating Velanor Native SDK")) {
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(kNoLog);
}

// The child's exit status, or -1 when it did not exit normally or was killed past the bound.
int awaitChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kChildHang;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
// threads for live ones it failed to stop. The parent is checked as usual.
extern "C" int __lsan_is_turned_off() { return inChild; }

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <host> <port> <log directory>\n", argv[0]);
        return 2;
    }
    int child = -1;
    {
        const PoolHolder holder;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            runChild(argv);
        }
        if (pid > 0) {
            child = awaitChild(pid);
        }
    }
    std::printf("child=%d\n", child);
    return child == 0 ? 0 : 1;
}
