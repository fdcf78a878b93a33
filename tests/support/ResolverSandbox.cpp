/*
 * Forks a child, isolates it, runs the test's body there and brings the resulting text back over a
 * pipe. The child enters its namespaces, fills /etc, sets the environment and configures loopback
 * before the body starts. It then sends one message whose first byte separates a report from a
 * failure, and leaves by _exit. Meanwhile the parent reads until end of file or the deadline,
 * kills a child that is late, reaps it in either case and turns what it received into an Outcome.
 * Inside the child errors travel as exceptions, which runChild turns into the failure text.
 */
#include "tests/support/ResolverSandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "tests/support/Sanitizers.h"

namespace vln::test {

namespace {

using std::chrono::steady_clock;

// The first byte the child sends says what the rest is.
constexpr char kReport = 'R';
constexpr char kFailure = 'F';
constexpr std::size_t kReadBytes = 4096;

// The kernel's in6_ifreq (linux/ipv6.h, which clashes with the C library's netinet/in.h).
struct Ipv6InterfaceRequest {
    // The kernel reads this struct as raw memory, so the order and sizes of the fields must stay
    // as they are.
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

// Reads errno, so call it before anything else can overwrite the error of the failed call.
std::string failureOf(const std::string& what) { return what + ": " + std::strerror(errno); }

// write may take only part of the text, so each round resumes after the bytes already taken. An
// interrupted call is retried, and any other lack of progress throws.
void writeAll(int descriptor, const std::string& text) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t put = write(descriptor, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            throw std::runtime_error(failureOf("writing"));
        }
        written += static_cast<std::size_t>(put);
    }
}

void writeEtcFile(const std::string& name, const std::string& content) {
    const std::string path = "/etc/" + name;
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw std::runtime_error(failureOf("creating " + path));
    }
    try {
        writeAll(descriptor, content);
    } catch (...) {
        // The descriptor has no owning object, so it is closed here before the original exception
        // goes on.
        close(descriptor);
        throw;
    }
    close(descriptor);
}

// A socket for the interface ioctls.
class ControlSocket {
public:
    // When this throws, the destructor does not run, so it only ever closes a valid descriptor.
    explicit ControlSocket(int family) : descriptor_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (descriptor_ < 0) {
            throw std::runtime_error(failureOf("socket"));
        }
    }
    ~ControlSocket() { close(descriptor_); }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    void control(unsigned long request, void* argument, const std::string& what) const {
        if (ioctl(descriptor_, request, argument) != 0) {
            throw std::runtime_error(failureOf(what));
        }
    }

private:
    const int descriptor_;
};

void loopbackUp() {
    const ControlSocket ipv4(AF_INET);
    ifreq request{};
    // The request starts zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first because the set call replaces them all: only IFF_UP is added.
    ipv4.control(SIOCGIFFLAGS, &request, "reading loopback's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ipv4.control(SIOCSIFFLAGS, &request, "bringing loopback up");
}

// A new IPv6 address stays tentative for an instant, even on loopback, which does no duplicate
// address detection: nothing binds to it until the kernel's work queue has marked it usable.
void awaitUsable(const in6_addr& address, int interfaceIndex, const std::string& text) {
    constexpr auto kMostWait = std::chrono::seconds(5);
    const auto deadline = steady_clock::now() + kMostWait;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = address;
    local.sin6_scope_id = static_cast<std::uint32_t>(interfaceIndex);
    for (;;) {
        const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A successful bind is the test itself: the port is left 0, so the kernel picks a free one
        // and the probe cannot collide with a name server.
        const bool bound = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
        close(probe);
        if (bound) {
            return;
        }
        // Checked after a try, so at least one bind is attempted.
        if (steady_clock::now() >= deadline) {
            throw std::runtime_error(failureOf("binding to " + text));
        }
        // With no descriptors to watch, poll is simply a sleep of one millisecond.
        poll(nullptr, 0, 1);
    }
}

// IPv4 addresses go on aliases of loopback (lo:1, lo:2...), IPv6 ones on loopback itself.
void addLoopbackAddress(const std::string& text, int alias) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    // -1 stands for a missing prefix length, which later becomes a single-host address: 32 bits
    // for IPv4, 128 for IPv6.
    const int prefix = slash == std::string::npos ? -1 : std::atoi(text.c_str() + slash + 1);
    sockaddr_in ipv4{};
    Ipv6InterfaceRequest ipv6{};
    if (inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1) {
        const ControlSocket socket(AF_INET);
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", alias);
        ipv4.sin_family = AF_INET;
        std::memcpy(&request.ifr_addr, &ipv4, sizeof(ipv4));
        socket.control(SIOCSIFADDR, &request, "adding " + text);
        const int bits = prefix < 0 ? 32 : prefix;
        ipv4.sin_addr.s_addr = htonl(bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits));
        // The mask shares a union with the address just set, while the alias name stays in place
        // for the second call.
        std::memcpy(&request.ifr_netmask, &ipv4, sizeof(ipv4));
        socket.control(SIOCSIFNETMASK, &request, "setting the mask of " + text);
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6.address) == 1) {
        const ControlSocket socket(AF_INET6);
        ipv6.prefixLength = static_cast<std::uint32_t>(prefix < 0 ? 128 : prefix);
        ipv6.interfaceIndex = static_cast<int>(if_nametoindex("lo"));
        socket.control(SIOCSIFADDR, &ipv6, "adding " + text);
        awaitUsable(ipv6.address, ipv6.interfaceIndex, text);
    } else {
        throw std::invalid_argument("not an address: " + text);
    }
}

// The order matters. The namespaces come first so that the rest touches only private copies, and
// the mounts turn private before the tmpfs is mounted, since a shared mount would pass it on to
// the machine. Loopback is up before addresses are added.
void enter(const SandboxSetup& setup) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        throw std::runtime_error(failureOf("entering private mount and network namespaces"));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(failureOf("making the mounts private"));
    }
    if (mount("vln-sandbox", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
        throw std::runtime_error(failureOf("mounting a tmpfs on /etc"));
    }
    for (const auto& [name, content] : setup.etcFiles) {
        writeEtcFile(name, content);
    }
    // Overwrites inherited values; a name listed twice keeps its last value.
    for (const auto& [name, value] : setup.environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    loopbackUp();
    int alias = 0;
    for (const std::string& address : setup.loopbackAddresses) {
        // The counter also advances for IPv6 entries, so IPv4, IPv6, IPv4 uses lo:1 and lo:3.
        addLoopbackAddress(address, ++alias);
    }
}

// Must not return or let an exception out, or the child would carry on as a second copy of the
// test program. _exit also skips the exit handlers and stdio buffers inherited from the parent.
[[noreturn]] void runChild(int output, const SandboxSetup& setup, const std::function<std::string()>& body) {
    std::string message;
    try {
        try {
            enter(setup);
        } catch (const std::exception& failure) {
            // The prefix tells a setup failure from one thrown by the body.
            throw std::runtime_error(std::string("no sandbox: ") + failure.what());
        }
        // The marker is sent even when the body returns an empty string, so an empty report
        // differs from a child that died silently.
        message = kReport + body();
    } catch (const std::exception& failure) {
        message = kFailure + std::string(failure.what());
    } catch (...) {
        message = kFailure + std::string("the body threw");
    }
    try {
        writeAll(output, message);
    } catch (...) {
        _exit(2);
    }
    _exit(0);
}

std::string endingOf(int status) {
    if (WIFSIGNALED(status)) {
        return "the child ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "the child exited with " + std::to_string(WEXITSTATUS(status)) + " before reporting";
}

}  // namespace

std::optional<std::string> ResolverSandbox::unavailable() {
    // The static is initialised once, even with concurrent callers, so later calls reuse the first
    // answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        // The child starts threads (name servers) after a fork from a process with threads
        // running, which ThreadSanitizer's runtime does not support.
        if (VLN_THREAD_SANITIZER) {
            return std::string("ThreadSanitizer ends a forked child that starts threads");
        }
        // Tries a real sandbox with an empty setup and a body that does nothing; any failure text
        // becomes the reason.
        const Outcome outcome = run(
            {}, [] { return std::string(); }, std::chrono::seconds(30));
        return outcome.report ? std::nullopt : std::optional<std::string>(outcome.failure);
    }();
    return reason;
}

ResolverSandbox::Outcome ResolverSandbox::run(const SandboxSetup& setup, const std::function<std::string()>& body,
                                              std::chrono::seconds bound) {
    std::array<int, 2> channel{};
    if (pipe2(channel.data(), O_CLOEXEC) != 0) {
        return {std::nullopt, failureOf("pipe")};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        runChild(channel[1], setup, body);
    }
    // The parent must drop its copy of the write end, or read would never see end of file.
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        return {std::nullopt, failureOf("fork")};
    }
    // Read while the child writes (a report may exceed the pipe's buffer) until it closes its end.
    const auto deadline = steady_clock::now() + bound;
    std::string received;
    bool hung = false;
    for (;;) {
        // Recomputed each round against one fixed deadline, so a child that sends slowly gains no
        // extra time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        pollfd watched{channel[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            hung = true;
            break;
        }
        std::array<char, kReadBytes> buffer;
        const ssize_t got = read(channel[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file: the write end has been closed, normally by the child's exit.
        if (got <= 0) {
            break;
        }
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(channel[0]);
    if (hung) {
        // Killed before the wait below, which would otherwise block for as long as the child
        // hangs.
        kill(child, SIGKILL);
    }
    int status = 0;
    // Reaps the child so that no zombie remains, and gets the status endingOf describes.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Comes before the look at the received bytes, so a partial report from a killed child is
    // dropped.
    if (hung) {
        return {std::nullopt, "the child did not end within " + std::to_string(bound.count()) + " s"};
    }
    if (received.empty()) {
        return {std::nullopt, endingOf(status)};
    }
    // A body returning "ok" arrives as "Rok" and is reported as "ok".
    if (received.front() == kReport) {
        return {received.substr(1), {}};
    }
    return {std::nullopt, received.substr(1)};
}

}  // namespace vln::test
