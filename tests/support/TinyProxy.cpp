/*
 * Runs a real tinyproxy as a child process on the loopback address for as long as the object
 * lives. start writes a configuration for a port that was just free, spawns the proxy and polls
 * until it accepts a connection, trying again with another port if the child exits early. Only
 * then are the pid and port stored, and the destructor uses that pid to stop and reap the child.
 * All the proxy's files live in the object's temporary directory.
 */
#include "tests/support/TinyProxy.h"
#include "tests/support/TextOf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vln::test {

namespace {

constexpr const char* kExecutable = "/usr/bin/tinyproxy";
constexpr const char* kProxyHost = "127.0.0.1";
constexpr const char* kNotInstalled =
    "tinyproxy is not installed (/usr/bin/tinyproxy is missing); scripts/test installs the "
    "package, or run: apt-get install tinyproxy";
// Bounds the retries after an early exit; a child that runs but does not accept within
// kStartTimeout is not retried.
constexpr int kStartAttempts = 5;
constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::seconds kStopTimeout{5};
constexpr std::chrono::milliseconds kPollInterval{5};

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, kProxyHost, &address.sin_addr);
    return address;
}

// A port that was free a moment ago; tinyproxy binds it itself (a lost race is retried).
std::uint16_t freePort() {
    Socket socket;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
    // closes on return, leaving the port for the proxy to bind.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("finding a free port: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

// The probe is a real connection, closed as soon as the answer is known.
bool accepts(std::uint16_t port) {
    Socket socket;
    sockaddr_in address = loopback(port);
    return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Waits up to timeout for the child to end; true when it has (and is reaped).
bool reaped(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The check comes before the deadline test, so a zero timeout still looks once, then sleeps 5
    // ms before returning false.
    do {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended. A result of
        // 0 means it is still running.
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Asks politely first and kills after five seconds. The final blocking waitpid collects the killed
// child so that no zombie remains.
void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reaped(pid, kStopTimeout)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

TinyProxy::TinyProxy() : directory_("vln-tinyproxy") { start(std::nullopt); }

TinyProxy::TinyProxy(const ProxyCredentials& credentials) : directory_("vln-tinyproxy") { start(credentials); }

TinyProxy::~TinyProxy() {
    if (pid_ > 0) {
        terminate(pid_);
    }
}

std::string TinyProxy::host() const { return kProxyHost; }

std::string TinyProxy::log() const { return readFile(directory_.file("tinyproxy.log")); }

void TinyProxy::start(const std::optional<ProxyCredentials>& credentials) {
    if (::access(kExecutable, X_OK) != 0) {
        throw std::runtime_error(kNotInstalled);
    }
    std::string const configFile = directory_.file("tinyproxy.conf");
    std::string const outputFile = directory_.file("tinyproxy.out");

    // Every attempt takes a new port and rewrites the configuration, so a port lost to another
    // process does not fail the next attempt too.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        std::uint16_t const port = freePort();
        {
            // No ConnectPort line: CONNECT is allowed to every port, as HTTPS tests need.
            std::ofstream config(configFile, std::ios::trunc);
            // The stream closes at the end of this block, which puts the whole configuration in
            // the file before the child reads it.
            config << "Port " << port << "\n"
                   << "Listen " << kProxyHost << "\n"
                   << "Allow " << kProxyHost << "\n"
                   << "Timeout 30\n"
                   << "MaxClients 32\n"
                   << "LogLevel Info\n"
                   << "LogFile \"" << directory_.file("tinyproxy.log") << "\"\n"
                   << "PidFile \"" << directory_.file("tinyproxy.pid") << "\"\n";
            if (credentials) {
                config << "BasicAuth " << credentials->user << " " << credentials->password << "\n";
            }
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // O_APPEND keeps the output of earlier attempts, so the final error message can show them
        // all.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // File actions run in the order added, so stdout must already be redirected when stderr is
        // made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // Sockets of the test (servers, clients) must not live on in the proxy.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::string executable = kExecutable;
        // "-d" keeps tinyproxy from detaching, so the spawned pid remains the proxy's own and can
        // be signalled and reaped.
        std::string foreground = "-d";
        std::string configOption = "-c";
        std::string configPath = configFile;
        char* arguments[] = {executable.data(), foreground.data(), configOption.data(), configPath.data(), nullptr};
        pid_t pid = -1;
        const int spawnError = ::posix_spawn(&pid, kExecutable, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (spawnError != 0) {
            throw std::runtime_error(std::string("starting tinyproxy: ") + std::strerror(spawnError));
        }

        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(port)) {
                pid_ = pid;
                port_ = port;
                return;
            }
            // An early exit, as when the port is taken, ends the wait at once instead of using up
            // the ten seconds.
            if (reaped(pid, std::chrono::milliseconds(0))) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        // The child is still running after the timeout. It must be stopped here, because a
        // constructor that throws does not run the destructor.
        if (!exited) {
            terminate(pid);
            break;
        }
    }
    throw std::runtime_error("tinyproxy did not start; its output:\n" + readFile(outputFile) + "\nits log:\n" + log());
}

}  // namespace vln::test
