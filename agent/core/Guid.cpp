#include "agent/core/Guid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/format.hpp>

#include "agent/concurrency/ThreadEnd.h"
#include "agent/core/AesCounterStream.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/SystemRandom.h"

namespace vln {
namespace agent {

namespace {

const char* const kGenerationFailed = "UUID generation failed: \"%1%\". Error details={%2%}";

constexpr std::size_t kGuidBytes = std::tuple_size<GuidBytes>::value;

// The calling thread's stream as a GUID reads it first: trivially destructible, so that it stays
// valid while the thread ends, also after the thread's end steps have run.
struct ThreadStream {
    AesCounterStream* stream;  // owned by the thread, deleted by streamAtThreadEnd; null until made
    // Each GUID from the system's random source: no stream could be made, or the thread is ending.
    bool direct;
};
thread_local ThreadStream threadStream{nullptr, false};

// Wipes the calling thread's stream when the thread ends. A GUID asked for later, by a pthread
// key's destructor that runs after this one, reads the system's random source.
void deleteStreamAtThreadEnd() noexcept {
    const std::unique_ptr<AesCounterStream> stream(threadStream.stream);
    threadStream = ThreadStream{nullptr, true};
}
thread_local ThreadEndStep streamAtThreadEnd{deleteStreamAtThreadEnd};

// The thread's stream, kept until its end; none when the thread's end steps ran already, as the
// stream would then never be wiped.
void makeStreamOfThisThread() {
    if (!ThreadEnd::add(streamAtThreadEnd)) {
        threadStream = ThreadStream{nullptr, true};
        return;
    }
    AesCounterStream* const stream = AesCounterStream::create().release();
    threadStream = ThreadStream{stream, stream == nullptr};
}

GuidBytes systemRandomBytes() {
    GuidBytes bytes;
    fillFromSystemRandom(bytes.data(), bytes.size());
    return bytes;
}

// The bytes of a GUID when the thread's stream has none ready: the thread's first GUID, one
// that encrypts the next page of blocks, or one without a stream. Kept apart from the cheap path,
// which then saves no registers and sets up no handler.
[[gnu::noinline]] GuidBytes bytesWithoutReadyBlock(const Logger& logger) {
    try {
        if (threadStream.direct) {
            return systemRandomBytes();
        }
        if (threadStream.stream == nullptr) {
            makeStreamOfThisThread();
        }
        AesCounterStream* const stream = threadStream.stream;
        return stream ? stream->next() : systemRandomBytes();
    } catch (const std::system_error& e) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR)
            << boost::format(kGenerationFailed) % e.what() % e.code().value();
        throw;
    }
}

// The two lower-case hexadecimal digits of each byte value, high digit first: a byte's digits
// are one copy, about as cheap as converting 16 bytes at a time with vector instructions.
struct HexDigitPairs {
    char digits[2 * 256];

    constexpr HexDigitPairs() : digits() {
        constexpr char kHexDigits[] = "0123456789abcdef";
        for (int value = 0; value < 256; ++value) {
            digits[2 * value] = kHexDigits[value >> 4];
            digits[2 * value + 1] = kHexDigits[value & 0x0f];
        }
    }
};
constexpr HexDigitPairs kHexDigitPairs;

// The 32 lower-case hexadecimal digits of 16 bytes, two per byte in the bytes' order.
void writeHexDigits(const GuidBytes& bytes, char* digits) {
    for (std::size_t i = 0; i < kGuidBytes; ++i) {
        std::memcpy(digits + 2 * i, &kHexDigitPairs.digits[2 * bytes[i]], 2);
    }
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
    GuidBytes bytes;
    AesCounterStream* const stream = threadStream.stream;
    if (!stream || !stream->takeReady(bytes)) {
        bytes = bytesWithoutReadyBlock(logger);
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
