#include "agent/core/SystemRandom.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

namespace vln {
namespace agent {

const char* const kSystemRandomCall = "getrandom";

void fillFromSystemRandom(std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(bytes + done, count - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // The source blocks until it can give bytes; no bytes at all is a failure too.
            throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), kSystemRandomCall);
        }
    }
}

}  // namespace agent
}  // namespace vln
