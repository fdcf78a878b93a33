#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vln {
namespace agent {

// The two ways the operating system gives random bytes. getrandom needs no file descriptor and
// works in a chroot without /dev; the random device (/dev/urandom) serves where getrandom fails
// with ENOSYS (a kernel before 3.17) or EPERM (a seccomp filter that refuses it).
class RandomCalls {
public:
    virtual ~RandomCalls() = default;

    // As getrandom(2) without flags: the count of bytes written, or -1 with errno set.
    virtual ssize_t getrandom(std::uint8_t* bytes, std::size_t count) const = 0;
    // Fills `count` bytes from the random device, opened for this read alone so that no
    // descriptor of the library's is held where the host closes or reuses descriptors. Throws
    // std::system_error, its text naming the call that failed, when the device fails.
    virtual void readDevice(std::uint8_t* bytes, std::size_t count) const = 0;
};

// The kernel's calls. Never destroyed: a thread may draw while the process's statics go.
const RandomCalls& kernelRandomCalls();

// Fills `count` bytes from getrandom, continuing after short reads and reads interrupted by a
// signal, or from the random device when getrandom fails with ENOSYS or EPERM. Throws
// std::system_error, with the error number of the failed call and its name in the text, when
// the source fails.
void fillFromSystemRandom(std::uint8_t* bytes, std::size_t count, const RandomCalls& calls = kernelRandomCalls());

}  // namespace agent
}  // namespace vln
