#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vln::test {

// What a sandbox holds: /etc is a fresh, empty tmpfs inside it, so a file not named here is
// absent (no nsswitch.conf, no gai.conf...), as on a machine without it.
struct SandboxSetup {
    // /etc's files by name ("resolv.conf", "hosts", "nsswitch.conf", "gai.conf", "host.conf",
    // or any other, such as a HOSTALIASES file) with their content.
    std::map<std::string, std::string> etcFiles;
    // Variables set in the sandbox (RES_OPTIONS, LOCALDOMAIN, HOSTALIASES...).
    std::vector<std::pair<std::string, std::string>> environment;
    // Addresses put on loopback beside 127.0.0.1 and ::1, with their prefix length
    // ("192.0.2.1/24", "2001:db8::1/64").
    std::vector<std::string> loopbackAddresses;
};

// Runs a piece of a test in a forked child inside private mount and network namespaces
// (unshare(CLONE_NEWNS | CLONE_NEWNET)): loopback up and alone, /etc a tmpfs holding the
// setup's files, the setup's variables set. Nothing of the machine's configuration reaches the
// child and nothing the child does (name servers on port 53 of 127.0.0.x, mounts) reaches the
// machine, so a test can ask the C library's resolver and the library's the same questions on
// any configuration. The child is bounded in time: one that does not end within the bound (a
// hang, never a speed limit) is killed.
class ResolverSandbox {
public:
    struct Outcome {
        // The text the body returned, when it ended.
        std::optional<std::string> report;
        // Otherwise why not: the sandbox could not be made, the body threw, the child was
        // killed at the bound or ended by a signal.
        std::string failure;
    };

    // Why no sandbox can be made here (no privilege for the namespaces, no tmpfs), found once
    // in a child of its own; nullopt when one can.
    static std::optional<std::string> unavailable();

    // The body runs in the child and returns what the parent receives (any size).
    static Outcome run(const SandboxSetup& setup, const std::function<std::string()>& body, std::chrono::seconds bound);
};

}  // namespace vln::test
