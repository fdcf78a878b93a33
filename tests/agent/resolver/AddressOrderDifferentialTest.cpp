// The order of a name's several addresses, the library's against the C library's: in a sandbox
// (private mount and network namespaces) per configuration, loopback holds the configuration's
// addresses (deprecated, home, several prefixes, a route from another subnet's source) and /etc
// its gai.conf, and a hosts file gives the name its addresses, which the C library then sorts.
// The probe program asks both in a process of its own, as gai.conf is read once per process.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ResolverSandbox.h"

namespace vln {
namespace agent {
namespace resolver {
namespace {

using test::ResolverSandbox;
using test::SandboxSetup;

const char* const kOrderedName = "many.order.test";
const char* const kOrderProbe = "vln_address_order_probe";
constexpr std::chrono::seconds kOrderConfigurationBound{60};
constexpr std::size_t kProgramOutputBytes = 4096;

struct OrderConfiguration {
    std::string name;
    // Arguments of ip(8), one command each.
    std::vector<std::string> commands;
    std::optional<std::string> gaiConf;
    // The name's addresses, in the hosts file's order.
    std::vector<std::string> addresses;
};

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

std::optional<std::string> ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

// Runs the program with the arguments; its standard output, when it exits with 0.
std::string runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::array<int, 2> output{};
    if (pipe2(output.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string text;
    std::array<char, kProgramOutputBytes> buffer;
    for (ssize_t got = 0; (got = read(output[0], buffer.data(), buffer.size())) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    close(output[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        throw std::runtime_error("failed:" + command);
    }
    return text;
}

// In the sandbox: the addresses put on loopback, then both answers; the difference, if any.
std::string compareOrders(const OrderConfiguration& configuration, const std::string& ip, const std::string& probe) {
    runProgram({ip, "link", "set", "lo", "up"});
    for (const std::string& command : configuration.commands) {
        std::vector<std::string> arguments = wordsOf(command);
        arguments.insert(arguments.begin(), ip);
        runProgram(arguments);
    }
    std::istringstream answers(runProgram({probe, kOrderedName}));
    std::string theirs;
    std::string ours;
    std::getline(answers, theirs);
    std::getline(answers, ours);
    return theirs == ours ? std::string() : "the C library: " + theirs + "; the library: " + ours;
}

SandboxSetup orderSetupOf(const OrderConfiguration& configuration) {
    SandboxSetup setup;
    setup.etcFiles["nsswitch.conf"] = "hosts: files\n";
    setup.etcFiles["host.conf"] = "multi on\n";
    std::string hosts;
    for (const std::string& address : configuration.addresses) {
        hosts += address + " " + kOrderedName + "\n";
    }
    setup.etcFiles["hosts"] = hosts;
    if (configuration.gaiConf) {
        setup.etcFiles["gai.conf"] = *configuration.gaiConf;
    }
    return setup;
}

std::vector<OrderConfiguration> orderConfigurations() {
    const std::vector<std::string> mixed = {
        "-6 addr add 2001:db8:1::1/64 dev lo",
        "-6 addr add 2001:db8:2::1/64 dev lo preferred_lft 0",
        "-6 addr add fec0::1/64 dev lo preferred_lft 0",
        "addr add 10.1.0.1/16 dev lo",
        "addr add 10.2.0.1/24 dev lo",
        "route add 10.9.0.0/16 dev lo src 10.2.0.1",
    };
    const std::vector<std::string> mixedAddresses = {
        "10.1.0.200", "10.9.1.1",        "2001:db8:2::9", "10.1.0.2", "fd00::9",     "2001:db8:1::9",
        "10.2.0.9",   "2001:db8:1:1::9", "fec0::9",       "10.9.0.5", "2001:db8::9", "10.2.0.1",
        "::1",        "127.0.0.1",       "2002:a01:9::1",
    };
    std::vector<OrderConfiguration> all = {
        // Rule 3 before rule 6: IPv4 before IPv6 from a deprecated source.
        {"a deprecated source",
         {"-6 addr add 2001:db8:2::1/64 dev lo preferred_lft 0", "addr add 10.1.0.1/16 dev lo"},
         std::nullopt,
         {"2001:db8:2::9", "10.1.0.9"}},
        // Rule 3 before rule 8.
        {"a deprecated site-local source",
         {"-6 addr add fec0::1/64 dev lo preferred_lft 0", "-6 addr add 2001:db8:1::1/64 dev lo"},
         std::nullopt,
         {"fec0::9", "2001:db8:1::9"}},
        // Rule 4 before rule 6, whatever gai.conf's precedence.
        {"a home address",
         {"-6 addr add 2001:db8:3::1/64 dev lo home", "addr add 10.1.0.1/16 dev lo"},
         std::string("precedence ::ffff:0:0/96 100\n"),
         {"10.1.0.9", "2001:db8:3::9"}},
        // Rule 9 for IPv4 on and off the source's subnet, with and without an IPv6 address.
        {"IPv4 prefixes",
         {"-6 addr add 2001:db8:1::1/64 dev lo", "addr add 10.1.0.1/16 dev lo", "addr add 10.2.0.1/24 dev lo",
          "route add 10.9.0.0/16 dev lo src 10.2.0.1"},
         std::nullopt,
         {"10.1.0.200", "10.1.0.2", "10.9.1.1", "10.9.0.5", "10.2.0.1"}},
        {"IPv4 prefixes without IPv6",
         {"addr add 10.1.0.1/16 dev lo", "addr add 10.2.0.1/24 dev lo", "route add 10.9.0.0/16 dev lo src 10.2.0.1"},
         std::nullopt,
         {"10.1.0.200", "10.1.0.2", "10.9.1.1", "10.9.0.5", "10.2.0.1"}},
        // A loopback source found over an IPv4 socket is looked up as 127.0.0.1.
        {"loopback sources over IPv4",
         {"-6 addr add 2001:db8:1::1/64 dev lo", "addr add 127.0.0.2/32 dev lo",
          "route replace local 127.0.0.0/8 dev lo src 127.0.0.2 table local"},
         std::nullopt,
         {"127.0.0.9", "127.0.0.3", "::1"}},
        {"loopback sources over IPv6",
         {"-6 addr add 2001:db8:1::1/64 dev lo", "addr add 127.0.0.2/32 dev lo",
          "route replace local 127.0.0.0/8 dev lo src 127.0.0.2 table local"},
         std::nullopt,
         {"::1", "127.0.0.9", "127.0.0.3"}},
        // Rule 9 orders IPv4 destinations but ties them with IPv6 ones: the sort's own order.
        {"the merge sort",
         {"-6 addr add 2001:db8:1::1/64 dev lo", "addr add 10.1.0.1/16 dev lo"},
         std::string("precedence ::/0 40\n"),
         {"10.1.0.9", "10.1.0.10", "10.1.0.12", "2001:db8:1::9", "10.1.0.3"}},
    };
    const std::vector<std::pair<std::string, std::optional<std::string>>> gaiConfs = {
        {"no gai.conf", std::nullopt},
        {"IPv4 preferred", std::string("precedence ::ffff:0:0/96 100\n")},
        {"a label table",
         std::string("label ::1/128 0\nlabel ::/0 1\nlabel 2001:db8:1::/48 3\nlabel ::ffff:0:0/96 1\n")},
        {"IPv4 scopes", std::string("scopev4 ::ffff:10.2.0.0/112 3\nscopev4 10.9.0.0/16 4\n")},
        {"one precedence for all", std::string("precedence 2001:db8:2::/ 100\n")},
        {"comments, odd words and values",
         std::string("# a comment\n  precedence\t::ffff:0:0/+96  45 ignored # 1\nprecedence ::/0 -0\n"
                     "precedence 2001:db8::/32\nlabel 2001:db8:1::/48 x\nreload no\nPrecedence ::1/128 9\n")},
    };
    for (const auto& [name, gaiConf] : gaiConfs) {
        all.push_back({"many addresses, " + name, mixed, gaiConf, mixedAddresses});
    }
    return all;
}

TEST(AddressOrderDifferentialTest, SeveralAddressesComeInTheCLibrarysOrder) {
    if (const std::optional<std::string> reason = ResolverSandbox::unavailable()) {
        GTEST_SKIP() << "no private namespaces here: " << *reason;
    }
    const std::optional<std::string> ip = ipProgram();
    if (!ip) {
        GTEST_SKIP() << "no ip(8) here (iproute2) to give loopback its addresses";
    }
    const std::string probe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / kOrderProbe).string();
    ASSERT_EQ(access(probe.c_str(), X_OK), 0) << probe;
    std::size_t differing = 0;
    const std::vector<OrderConfiguration> all = orderConfigurations();
    for (const OrderConfiguration& configuration : all) {
        const ResolverSandbox::Outcome outcome = ResolverSandbox::run(
            orderSetupOf(configuration), [&] { return compareOrders(configuration, *ip, probe); },
            kOrderConfigurationBound);
        ASSERT_TRUE(outcome.report.has_value()) << configuration.name << ": " << outcome.failure;
        if (!outcome.report->empty()) {
            ++differing;
            ADD_FAILURE() << configuration.name << ": " << *outcome.report;
        }
    }
    EXPECT_EQ(differing, 0u) << differing << " of " << all.size() << " orders differ";
}

}  // namespace
}  // namespace resolver
}  // namespace agent
}  // namespace vln
