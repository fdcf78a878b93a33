#include "agent/core/SystemRandom.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vln {
namespace agent {

namespace {

const char* const kRandomDevice = "/dev/urandom";
const char* const kGetrandomCall = "getrandom";
const char* const kOpenDeviceCall = "open /dev/urandom";
const char* const kReadDeviceCall = "read /dev/urandom";

// Calls `read` until `count` bytes are in, as both sources may give fewer bytes than asked, or
// none when a signal interrupts them. `read` returns the count of bytes or -1 with errno set.
// Returns 0 once the bytes are in, else the error number of the failed call: no bytes at all is
// a failure too, as both sources block until they can give bytes.
template <typename Read>
int fillWith(std::uint8_t* bytes, std::size_t count, const Read& read) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = read(bytes + done, count - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return got < 0 ? errno : EIO;
        }
    }
    return 0;
}

class KernelRandomCalls final : public RandomCalls {
public:
    ssize_t getrandom(std::uint8_t* bytes, std::size_t count) const override { return ::getrandom(bytes, count, 0); }

    void readDevice(std::uint8_t* bytes, std::size_t count) const override {
        const int fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), kOpenDeviceCall);
        }
        const int error =
            fillWith(bytes, count, [fd](std::uint8_t* into, std::size_t size) { return ::read(fd, into, size); });
        ::close(fd);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), kReadDeviceCall);
        }
    }
};

}  // namespace

const RandomCalls& kernelRandomCalls() {
    static const KernelRandomCalls* const calls = new KernelRandomCalls;
    return *calls;
}

void fillFromSystemRandom(std::uint8_t* bytes, std::size_t count, const RandomCalls& calls) {
    const int error =
        fillWith(bytes, count, [&calls](std::uint8_t* into, std::size_t size) { return calls.getrandom(into, size); });
    if (error == ENOSYS || error == EPERM) {
        // Whatever getrandom gave before it failed is written over: the device gives every byte.
        calls.readDevice(bytes, count);
    } else if (error != 0) {
        throw std::system_error(error, std::generic_category(), kGetrandomCall);
    }
}

}  // namespace agent
}  // namespace vln
