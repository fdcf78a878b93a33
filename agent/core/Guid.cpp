#include "agent/core/Guid.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/format.hpp>

#include "agent/core/AesCounterBlocks.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kRandomDevice = "/dev/urandom";
const char* const kOpenFailed = "open /dev/urandom";
const char* const kReadFailed = "read";
const char* const kGenerationFailed = "UUID generation failed: \"%1%\". Error details={%2%}";

constexpr std::size_t kGuidBytes = std::tuple_size<GuidBytes>::value;

// The random device, opened once for the life of the process and shared by every thread that
// seeds its generator: each read takes its own bytes, so no lock is needed.
class RandomDevice {
public:
    RandomDevice() : fd_(::open(kRandomDevice, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), kOpenFailed);
        }
    }
    RandomDevice(const RandomDevice&) = delete;
    RandomDevice& operator=(const RandomDevice&) = delete;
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

// A throwing constructor leaves the static uninitialised, so the next call opens again. Never
// closed: application threads still make GUIDs while the process's static objects go.
const RandomDevice& randomDevice() {
    static const RandomDevice* const device = new RandomDevice;
    return *device;
}

// Counts the forks of the process: a child starts with a copy of its parent's generators and
// would repeat the parent's GUIDs, so a generator seeded before the last fork is seeded again.
std::atomic<unsigned> forkGeneration{0};

void countForksOnce() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    static_cast<void>(registered);
}

GuidBytes deviceBytes(const char*& step) {
    step = kOpenFailed;
    const RandomDevice& device = randomDevice();
    step = kReadFailed;
    GuidBytes bytes{};
    device.read(bytes.data(), bytes.size());
    return bytes;
}

// The calling thread's blocks, keyed from the random device on the thread's first GUID, and
// again after a fork: a GUID then costs no system call and no lock. A failed keying leaves the
// thread unkeyed, so the next call tries again. Without the processor's AES instructions the
// thread stays unkeyed and every GUID reads its bytes from the device.
class ThreadGenerator {
public:
    GuidBytes next(const char*& step) {
        if (blocks_ && generation_ == forkGeneration.load(std::memory_order_relaxed)) {
            return blocks_->next();
        }
        return keyAndNext(step);
    }

private:
    GuidBytes keyAndNext(const char*& step) {
        static const bool blocksAvailable = AesCounterBlocks::available();
        if (!blocksAvailable) {
            return deviceBytes(step);
        }
        // Forks are counted from the first keying on: a fork before it leaves nothing to repeat.
        countForksOnce();
        const unsigned generation = forkGeneration.load();
        const AesCounterBlocks::Block key = deviceBytes(step);
        const AesCounterBlocks::Block start = deviceBytes(step);
        blocks_.emplace(key, start);
        generation_ = generation;
        return blocks_->next();
    }

    std::optional<AesCounterBlocks> blocks_;
    unsigned generation_ = 0;
};

// The 32 lower-case hexadecimal digits of 16 bytes, two per byte in the bytes' order, made 16
// at a time: each byte's high and low nibbles are interleaved, then turned into digits.
void writeHexDigits(const GuidBytes& bytes, char* digits) {
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    const __m128i nibbleMask = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), nibbleMask);
    const __m128i low = _mm_and_si128(value, nibbleMask);
    const auto toDigits = [](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), toDigits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + 16), toDigits(_mm_unpackhi_epi8(high, low)));
}

constexpr std::size_t kGuidTextLength = 2 * kGuidBytes + 4;
// Where the groups of digits end in the text, each followed by a dash.
constexpr std::size_t kDashes[] = {8, 13, 18, 23};

// The digits copied group by group to the text's kGuidTextLength characters at `text`.
void writeGuidText(const GuidBytes& bytes, char* text) {
    char digits[2 * kGuidBytes];
    writeHexDigits(bytes, digits);
    std::memcpy(text, digits, 8);
    std::memcpy(text + 9, digits + 8, 4);
    std::memcpy(text + 14, digits + 12, 4);
    std::memcpy(text + 19, digits + 16, 4);
    std::memcpy(text + 24, digits + 20, 12);
    for (const std::size_t dash : kDashes) {
        text[dash] = '-';
    }
}

// The value of a lower-case hexadecimal digit; -1 for any other character.
int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

GuidBytes generateGuidBytes(const Logger& logger) {
    thread_local ThreadGenerator generator;
    const char* step = kOpenFailed;
    GuidBytes bytes{};
    try {
        bytes = generator.next(step);
    } catch (const std::system_error& e) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kGenerationFailed) % step % e.code().value();
        throw;
    }
    // Version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return bytes;
}

std::string guidText(const GuidBytes& bytes) {
    std::string text(kGuidTextLength, '-');
    writeGuidText(bytes, &text[0]);
    return text;
}

void appendGuidText(const GuidBytes& bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + kGuidTextLength);
    writeGuidText(bytes, &out[at]);
}

bool guidBytesOf(const std::string& text, GuidBytes& bytes) {
    if (text.size() != kGuidTextLength) {
        return false;
    }
    GuidBytes parsed{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < kGuidTextLength; ++i) {
        if (i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3]) {
            if (text[i] != '-') {
                return false;
            }
            continue;
        }
        const int value = lowerHexValue(text[i]);
        if (value < 0) {
            return false;
        }
        parsed[digit / 2] = static_cast<std::uint8_t>((parsed[digit / 2] << 4) | value);
        ++digit;
    }
    bytes = parsed;
    return true;
}

std::string generateGuid(const Logger& logger) { return guidText(generateGuidBytes(logger)); }

std::optional<std::string> canonicalGuid(const std::string& text) {
    constexpr std::size_t kLength = 36;
    if (text.size() != kLength) {
        return std::nullopt;
    }
    std::string canonical(text);
    for (std::size_t i = 0; i < kLength; ++i) {
        const char c = canonical[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
        } else if (c >= 'A' && c <= 'F') {
            canonical[i] = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    return canonical;
}

}  // namespace agent
}  // namespace vln
