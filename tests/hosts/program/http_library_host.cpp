// A C++ application that uses the HTTP library (cpprestsdk) for its own exchanges and links
// libvelanor too, in the link order given at build time. It checks that its agent reaches the
// controller, that a child it forks once that agent has ended starts an agent of its own that
// reaches the controller and ends (the agent's workers are the agent's, which its fork reset
// replaces in a child; the library's workers are not there in a child), that its own calls then
// reach the library's own worker pool and work, and that it ends cleanly at exit, where the
// agent's workers are stopped.
// Prints one line per step done; exits with 0 when all of them passed.
// Usage: http_library_host <host> <port> <log directory> <cpprest|velanor (first on the link line)>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <cpprest/http_client.h>
#include <pplx/threadpool.h>

#include "tests/capi/node_config.h"
#include "velanor.h"

namespace {

enum Failure {
    kUsage = 2,
    kLinkOrder = 3,
    kHostsPoolNotTheLibrarys = 4,
    kHostsExchangeFailed = 5,
    kInitFailed = 6,
    kChildFailed = 7,
    kNotRefused = 8,
};

// A hang lasts for ever; the bound only has to end the run when one is there.
constexpr long kWatchdogMs = 60000;

const char* const kPoolSymbol = "_ZN9crossplat10threadpool15shared_instanceEv";

int inChild = 0;

// Which of the two libraries the dynamic linker loaded first: the one whose definitions win.
struct LoadOrder {
    int cpprest = -1;
    int velanor = -1;
    int index = 0;
};

int noteLibrary(dl_phdr_info* info, size_t, void* data) {
    auto& order = *static_cast<LoadOrder*>(data);
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (std::strstr(name, "libcpprest") != nullptr && order.cpprest < 0) {
        order.cpprest = order.index;
    }
    if (std::strstr(name, "libvelanor") != nullptr && order.velanor < 0) {
        order.velanor = order.index;
    }
    ++order.index;
    return 0;
}

bool loadedInOrder(const std::string& first) {
    LoadOrder order;
    dl_iterate_phdr(noteLibrary, &order);
    if (order.cpprest < 0 || order.velanor < 0) {
        return false;
    }
    return first == "cpprest" ? order.cpprest < order.velanor : order.velanor < order.cpprest;
}

// The pool the host's own calls reach is defined in the HTTP library's shared object, not in
// libvelanor, and the library's own tasks run on it.
bool hostsPoolIsTheLibrarys() {
    Dl_info info{};
    void* const definition = dlsym(RTLD_DEFAULT, kPoolSymbol);
    if (definition == nullptr || dladdr(definition, &info) == 0 || info.dli_fname == nullptr ||
        std::strstr(info.dli_fname, "libcpprest") == nullptr) {
        return false;
    }
    auto& pool = crossplat::threadpool::shared_instance();
    return pplx::create_task([&pool] { return pool.service().get_executor().running_in_this_thread(); }).get();
}

// One exchange of the host's own with the controller stand-in, through the library.
bool hostsExchangeWorks(const char* host, const char* port) {
    try {
        web::http::client::http_client client(std::string("http://") + host + ":" + port);
        const web::http::http_response response = client.request(web::http::methods::GET, "/host/probe").get();
        // The body too: an exchange whose last steps are still running when the program
        // exits leaves them to the library's pool, which is never stopped, and their memory
        // to the leak check.
        response.content_ready().wait();
        return response.status_code() != 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host's exchange failed: %s\n", e.what());
        return false;
    }
}

// The child's agent is its own: the parent's ended one refuses calls, a new one reaches the
// controller.
[[noreturn]] void runChild(char** argv) {
    inChild = 1;
    if (vln_bt_begin("checkout", nullptr) != nullptr) {
        _exit(kNotRefused);
    }
    vln_config* cfg = configure_node(argv[1], argv[2], argv[3]);
    vln_config_set_node_name(cfg, "web-child");
    vln_config_set_flush_metrics_on_shutdown(cfg, 0);
    if (vln_sdk_init(cfg) != 0) {
        _exit(kInitFailed);
    }
    vln_sdk_term();
    std::exit(0);
}

long elapsedMs(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

bool childEndsWell(pid_t pid) {
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    const timespec pause = {0, 1000000};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "child ended with status %d\n", status);
                return false;
            }
            return true;
        }
        if (ended < 0 || elapsedMs(started) > kWatchdogMs) {
            std::fprintf(stderr, "child did not end within %ld ms\n", kWatchdogMs);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

// LeakSanitizer cannot check a child forked from a threaded process: it takes the parent's
// threads for live ones it failed to stop. The parent is checked as usual.
extern "C" int __lsan_is_turned_off() { return inChild; }

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <host> <port> <log directory> <cpprest|velanor>\n", argv[0]);
        return kUsage;
    }
    if (!loadedInOrder(argv[4])) {
        std::fprintf(stderr, "the libraries were not loaded with %s first\n", argv[4]);
        return kLinkOrder;
    }
    std::printf("loaded with %s first\n", argv[4]);
    if (vln_sdk_init(configure_node(argv[1], argv[2], argv[3])) != 0) {
        std::fprintf(stderr, "vln_sdk_init failed\n");
        return kInitFailed;
    }
    std::printf("agent reached the controller\n");
    // The agent ends before the fork, its workers staying for the next one: AddressSanitizer's
    // allocator (clang 14) takes no part in fork, and a child forked while one of the agent's
    // threads still freed what the first exchanges left would wait for ever on its lock.
    vln_sdk_term();
    // The child comes before the host's own first exchange: the HTTP library's shared object
    // does not survive a fork of a process that used it (the child's exit then waits for ever
    // in one of the library's exit-time handlers, on a condition variable its workers were
    // waiting on at the fork), which is the host's affair, not the agent's.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        runChild(argv);
    }
    if (pid < 0 || !childEndsWell(pid)) {
        return kChildFailed;
    }
    std::printf("child's agent reached the controller\n");
    if (!hostsPoolIsTheLibrarys()) {
        std::fprintf(stderr, "the host's calls reach a pool other than the HTTP library's own\n");
        return kHostsPoolNotTheLibrarys;
    }
    if (!hostsExchangeWorks(argv[1], argv[2])) {
        return kHostsExchangeFailed;
    }
    std::printf("host's exchange ran on the library's pool\n");
    return 0;
}
