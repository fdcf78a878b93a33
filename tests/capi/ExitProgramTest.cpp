// A C program that returns from main while four threads still call the library, run as its own
// process: the library's exit-time term and the destruction of the process's static objects
// run under those calls, which must neither crash nor hang the exit.

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestCertificates.h"

extern char** environ;

namespace vln {
namespace {

using test::ControllerStandIn;

// Each run is a whole process start and exit under the sanitizers (about 1.5 s against the
// closed port, 2.5 s over HTTPS, most of it loading the certificate bundle); the program has
// run 50 times in a row for each case without a failure.
constexpr int kClosedPortRuns = 3;

// A loopback port that refuses connections: bound, never listened on, until the test ends.
class ClosedPort {
public:
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() { ::close(socket_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int socket_;
    std::uint16_t port_ = 0;
};

TEST(ExitProgramTest, ThreadsCallingWhileMainReturnsAgainstAClosedPort) {
    const ClosedPort closed;
    ASSERT_NE(0, closed.port());
    test::TempDirectory logs;
    for (int i = 0; i < kClosedPortRuns; ++i) {
        ASSERT_EQ(0, test::runProgram(
                         {VLN_C_EXIT_PROGRAM, "127.0.0.1", std::to_string(closed.port()), logs.path(), "0", "0", "20"}))
            << "run " << i;
    }
}

// The stand-in's certificate is not in the built-in bundle: every exchange reads the bundle and
// fails its handshake. Main returns before the first exchange, which the exit-time term then
// makes, with flush, while the callers go on. (When the first exchange comes before, the term's
// next one waits for its minute: the same run, a minute longer.)
TEST(ExitProgramTest, ThreadsCallingWhileMainReturnsOverHttpsWithFlush) {
    const test::TestCertificates certificates;
    ControllerStandIn standIn(certificates.server());
    test::TempDirectory logs;
    ASSERT_EQ(0, test::runProgram(
                     {VLN_C_EXIT_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(), "1", "1", "0"}));
    EXPECT_GE(standIn.failedHandshakeCount(), 1u) << "the term's exchange reached the stand-in";
}

}  // namespace
}  // namespace vln
