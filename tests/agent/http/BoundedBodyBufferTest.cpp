// gtest before the HTTP library, whose macros clash with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpprest/streams.h>

#include "agent/http/BoundedBodyBuffer.h"

namespace vln {
namespace agent {
namespace http {
namespace {

constexpr std::size_t kLimit = 100;
constexpr std::size_t kSmall = 10;

// Writes as the HTTP library does; the failure of a refused write, else empty.
std::string write(const std::shared_ptr<BoundedBodyBuffer>& buffer, std::size_t count) {
    const std::vector<std::uint8_t> bytes(count, 'x');
    Concurrency::streams::streambuf<std::uint8_t> stream(buffer);
    try {
        stream.putn_nocopy(bytes.data(), bytes.size()).get();
    } catch (const std::length_error& e) {
        return e.what();
    }
    return {};
}

TEST(BoundedBodyBuffer, OneLargeBodyAtATimeAndARefusedOneLetsGoOfItsBytes) {
    auto first = std::make_shared<BoundedBodyBuffer>(kLimit, kSmall);
    auto second = std::make_shared<BoundedBodyBuffer>(kLimit, kSmall);
    auto small = std::make_shared<BoundedBodyBuffer>(kLimit, kSmall);

    EXPECT_EQ(write(first, 60), "");
    EXPECT_EQ(write(second, 8), "");
    EXPECT_EQ(write(second, 8), "response body exceeds 10 bytes while another large body is held");
    EXPECT_EQ(second->body().capacity(), 0u);
    EXPECT_EQ(write(small, 10), "");
    EXPECT_EQ(write(first, 41), "response body exceeds the size limit of 100 bytes");
    EXPECT_EQ(first->body().capacity(), 0u);

    first.reset();
    auto next = std::make_shared<BoundedBodyBuffer>(kLimit, kSmall);
    EXPECT_EQ(write(next, kLimit), "");
    EXPECT_EQ(next->body().size(), kLimit);
}

// The HTTP library closes a refused buffer on a worker of its pool and waits there; a close that
// needed another task of that pool would hang once every worker refused a body at the same time.
TEST(BoundedBodyBuffer, ClosesOnTheCallingThread) {
    auto buffer = std::make_shared<BoundedBodyBuffer>(kLimit, kSmall);
    const pplx::task<void> closed =
        buffer->close(std::ios_base::out, std::make_exception_ptr(std::length_error("refused")));

    EXPECT_TRUE(closed.is_done());
    EXPECT_FALSE(buffer->can_write());
    EXPECT_NE(buffer->exception(), nullptr);
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace vln
