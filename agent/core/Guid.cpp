#include "agent/core/Guid.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kRandomDevice = "/dev/urandom";
const char* const kOpenFailed = "open /dev/urandom";
const char* const kReadFailed = "read";
const char* const kGenerationFailed = "UUID generation failed: \"%1%\". Error details={%2%}";

constexpr std::size_t kGuidBytes = 16;

// The random device, opened once for the life of the process and shared by every caller:
// each read takes its own bytes, so no lock is needed.
class RandomDevice {
public:
    RandomDevice() : fd_(::open(kRandomDevice, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), kOpenFailed);
        }
    }
    RandomDevice(RandomDevice const&) = delete;
    RandomDevice& operator=(RandomDevice const&) = delete;
    ~RandomDevice() { ::close(fd_); }

    void read(std::uint8_t* bytes, std::size_t count) const {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::read(fd_, bytes + done, count - done);
            if (got > 0) {
                done += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                // A random device never ends; an end of file is a failure too.
                throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), kReadFailed);
            }
        }
    }

private:
    const int fd_;
};

// A throwing constructor leaves the static uninitialised, so the next call opens again.
RandomDevice const& randomDevice() {
    static const RandomDevice device;
    return device;
}

std::string format(std::array<std::uint8_t, kGuidBytes> const& bytes) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0f];
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

}  // namespace

std::string generateGuid(Logger const& logger) {
    std::array<std::uint8_t, kGuidBytes> bytes{};
    const char* step = kOpenFailed;
    try {
        RandomDevice const& device = randomDevice();
        step = kReadFailed;
        device.read(bytes.data(), bytes.size());
    } catch (std::system_error const& e) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kGenerationFailed) % step % e.code().value();
        throw;
    }
    // Version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return format(bytes);
}

}  // namespace agent
}  // namespace vln
