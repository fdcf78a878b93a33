#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>

namespace vln {
namespace agent {

// A stream of 16-byte blocks that nobody can foretell without the key, however many blocks they
// saw: AES-128 of a 128-bit counter (counter mode). Keyed and started from the random device, it
// makes a GUID with about twenty instructions where a read of the device costs a system call,
// and unlike a statistical generator, whose state the GUIDs in correlation headers would give
// away, it keeps the next GUID unguessable. Needs the processor's AES instructions.
class AesCounterBlocks {
public:
    using Block = std::array<std::uint8_t, 16>;

    // Whether the processor has the AES instructions, without which no object may be made.
    static bool available();

    // The key, and the counter's first value in the byte order of the blocks.
    AesCounterBlocks(const Block& key, const Block& start);

    // The encrypted counter; the counter then steps by one (its low 64 bits, little-endian).
    Block next();

private:
    __m128i roundKeys_[11];
    __m128i counter_;
};

}  // namespace agent
}  // namespace vln
