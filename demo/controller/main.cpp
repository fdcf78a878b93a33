// The local controller of the demonstration: plain HTTP on one port, HTTPS on another with a
// certificate made at start, both on 127.0.0.1. Prints what it learns; on SIGINT or SIGTERM
// prints a summary and ends.
#include "demo/controller/LocalController.h"

#include "tests/support/ControllerStandIn.h"
#include "tests/support/TestCertificates.h"

#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: velanor_local_controller [--http-port N] [--https-port N] [--ca-file PATH]\n"
    "                                --account NAME --access-key KEY [--access-key KEY ...]\n"
    "  --ca-file PATH  where to copy the certificate authority that signed the HTTPS\n"
    "                  certificate (agents trust it through SSL_CERT_FILE)\n";

// An empty CA path means no copy is made. The account and at least one key have no default, and
// parse insists on them.
struct Options {
    std::uint16_t httpPort = 8090;
    std::uint16_t httpsPort = 443;
    std::string caFile;
    std::string account;
    std::vector<std::string> accessKeys;
};

// Leaves the port untouched on failure, so the default survives.
bool parsePort(const char* text, std::uint16_t& port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Rejects text without digits, trailing characters as in "80x", and values too large for 16
    // bits. It must come before the cast, which would turn 65536 into 0.
    if (end == text || *end != '\0' || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Options come in pairs of name and value, so a lone "--help" fails and brings up the usage text.
// A repeated option overrides the earlier one, except the access key, which is collected.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (option == "--http-port") {
            if (!parsePort(value, options.httpPort)) return false;
        } else if (option == "--https-port") {
            if (!parsePort(value, options.httpsPort)) return false;
        } else if (option == "--ca-file") {
            options.caFile = value;
        } else if (option == "--account") {
            options.account = value;
        } else if (option == "--access-key") {
            options.accessKeys.emplace_back(value);
        } else {
            return false;
        }
    }
    return !options.account.empty() && !options.accessKeys.empty();
}

// A null TLS argument asks for plain HTTP. Only system errors, such as a port in use, become a
// null result; other exceptions pass through.
std::unique_ptr<vln::test::ControllerStandIn> listen(std::uint16_t port, const vln::test::TlsServerFiles* tls) {
    try {
        return std::make_unique<vln::test::ControllerStandIn>(port, tls);
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr,
                     "velanor_local_controller: cannot listen on 127.0.0.1 port %u: %s\n"
                     "  (ports below 1024 need root or the capability: sudo setcap "
                     "cap_net_bind_service=+ep <this program>)\n",
                     static_cast<unsigned>(port), error.code().message().c_str());
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so the servers' threads will not
    // take these signals either.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    vln::test::TestCertificates certificates;
    // The certificates are made anew on each start, so a copy left by an earlier run must be
    // overwritten. Copying before the servers listen means the file is there once a port answers.
    if (!options.caFile.empty()) {
        std::error_code error;
        std::filesystem::copy_file(certificates.caFile(), options.caFile,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            std::fprintf(stderr, "velanor_local_controller: cannot write %s: %s\n", options.caFile.c_str(),
                         error.message().c_str());
            return 1;
        }
    }

    std::vector<vln::demo::AgentAccount> accounts;
    for (const std::string& key : options.accessKeys) {
        accounts.push_back({options.account, key});
    }
    // Declared before the servers and so destroyed after them; their handlers hold a reference to
    // it.
    vln::demo::LocalController controller(std::move(accounts), stdout);

    auto http = listen(options.httpPort, nullptr);
    auto https = listen(options.httpsPort, &certificates.server());
    // Checked only after both attempts, so one run reports trouble with either port.
    if (!http || !https) {
        return 1;
    }
    for (auto* server : {http.get(), https.get()}) {
        server->respondWith(
            "/", [&controller](const vln::test::RecordedRequest& request) { return controller.answer(request); });
    }
    // Printed once both handlers are in place, and flushed so that a script waiting for this line
    // through a pipe sees it.
    std::printf("local controller listening on http://127.0.0.1:%u and https://127.0.0.1:%u\n",
                static_cast<unsigned>(http->port()), static_cast<unsigned>(https->port()));
    std::fflush(stdout);

    int signal = 0;
    // Waits here until one of the two blocked signals arrives; the work goes on in the servers'
    // threads.
    sigwait(&stopSignals, &signal);
    // Both servers are stopped before the summary is taken, so that it comes as the last word on
    // the run.
    http->stop();
    https->stop();
    std::fputs(controller.summary().c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
