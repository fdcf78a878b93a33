// An application linked with the library's own objects, so that it reaches the HTTP library's
// copy inside it: one of that library's HTTP workers copies the task scheduler without pause, as
// each task made there does (every continuation, every exchange's send), while the main thread
// forks <forks> times. The copy itself makes nothing, so the worker leaves the allocators' locks
// alone and a child may allocate under AddressSanitizer too. Each child starts an agent of its
// own (vln_sdk_init as node "web-child", its log in <log directory>/<n>), which returns once the
// controller answered its registration over HTTP, and ends with _exit. A child that has not
// ended a minute after its fork hung: it is killed and counted, and the run goes on.
// Prints "forks=<n> hung=<n> failed=<n> copies=<n>" (copies: the worker's, in the parent) and
// exits with 0 when every child ended with 0.
// Usage: fork_beside_task_scheduler <host> <port> <log directory> <forks>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <pplx/pplx.h>
#include <pplx/threadpool.h>

#include "tests/capi/node_config.h"
#include "velanor.h"

namespace {

constexpr int kMostForks = 1000;
// A child's init takes a fraction of a second on an idle machine, and seconds on two cores loaded
// with sanitized test programs (over 5 s seen): only a minute is a hang.
constexpr auto kChildHang = std::chrono::seconds(60);
// The whole run, should anything else hang.
constexpr unsigned kRunWatchdogSeconds = 1200;

// Exit statuses of a child that did not do what it should.
enum { kInitFailed = 5, kNoDirectory = 8 };

// What awaitChild says of a child.
enum class Outcome { ended, failed, hung };

std::atomic<int> inChild{0};
std::atomic<bool> stopCopying{false};
std::atomic<bool> copying{false};
std::atomic<long> copies{0};

[[noreturn]] void runChild(const char* host, const char* port, const char* logDirectory, int index) {
    inChild = 1;
    const std::string directory = std::string(logDirectory) + "/" + std::to_string(index);
    if (mkdir(directory.c_str(), 0700) != 0) {
        _exit(kNoDirectory);
    }
    vln_config* cfg = configure_node(host, port, directory.c_str());
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    _exit(vln_sdk_init(cfg) == 0 ? 0 : kInitFailed);
}

void copyUntilStopped() {
    copying = true;
    while (!stopCopying.load(std::memory_order_relaxed)) {
        const std::shared_ptr<pplx::scheduler_interface> scheduler = pplx::get_ambient_scheduler();
        copies.fetch_add(1, std::memory_order_relaxed);
    }
    copying = false;
}

// Kills the child past the bound.
Outcome awaitChild(pid_t pid, int index) {
    const auto deadline = std::chrono::steady_clock::now() + kChildHang;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return Outcome::ended;
            }
            std::fprintf(stderr, "child %d ended with status %d\n", index, status);
            return Outcome::failed;
        }
        if (ended < 0) {
            return Outcome::failed;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "child %d (pid %d) did not end within its bound\n", index, static_cast<int>(pid));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return Outcome::hung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
// threads for live ones it failed to stop. The parent is checked as usual.
extern "C" int __lsan_is_turned_off() { return inChild.load(); }

int main(int argc, char** argv) {
    const int forks = argc == 5 ? std::atoi(argv[4]) : 0;
    if (forks < 1 || forks > kMostForks) {
        std::fprintf(stderr, "usage: %s <host> <port> <log directory> <forks, at most %d>\n", argv[0], kMostForks);
        return 2;
    }
    alarm(kRunWatchdogSeconds);
    crossplat::threadpool::shared_instance().service().post(copyUntilStopped);
    while (!copying) {
        sched_yield();
    }
    int hung = 0;
    int failed = 0;
    for (int index = 0; index < forks; ++index) {
        // Flushed first, so that a child does not write what its parent had buffered as well.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            runChild(argv[1], argv[2], argv[3], index);
        }
        const Outcome outcome = pid < 0 ? Outcome::failed : awaitChild(pid, index);
        hung += outcome == Outcome::hung;
        failed += outcome == Outcome::failed;
    }
    stopCopying = true;
    while (copying) {
        sched_yield();
    }
    std::printf("forks=%d hung=%d failed=%d copies=%ld\n", forks, hung, failed, copies.load());
    return hung == 0 && failed == 0 ? 0 : 1;
}
