/*
 * Expands a 128-bit key into eleven round keys once, in the constructor, after which each call of
 * next() encrypts the current counter with them and advances it. The functions that use AES
 * instructions carry a target attribute, so the rest of the file builds without them. The counter
 * changes without a lock, so callers on several threads must not share an object unsynchronised.
 */
#include "agent/core/AesCounterBlocks.h"

#include <wmmintrin.h>

namespace vln {
namespace agent {

namespace {

// One round key of the AES-128 key expansion from the one before it and the key-generation
// assist of that key with the round's constant.
__attribute__((target("aes"))) __m128i nextRoundKey(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    // Three shift-and-xor steps leave each word xored with all lower ones: a, b, c, d become a,
    // a^b, a^b^c, a^b^c^d.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

}  // namespace

bool AesCounterBlocks::available() { return __builtin_cpu_supports("aes"); }

__attribute__((target("aes"))) AesCounterBlocks::AesCounterBlocks(const Block& key, const Block& start)
    : counter_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(start.data()))) {
    roundKeys_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    // The round constants must be immediates.
    roundKeys_[1] = nextRoundKey(roundKeys_[0], _mm_aeskeygenassist_si128(roundKeys_[0], 0x01));
    roundKeys_[2] = nextRoundKey(roundKeys_[1], _mm_aeskeygenassist_si128(roundKeys_[1], 0x02));
    roundKeys_[3] = nextRoundKey(roundKeys_[2], _mm_aeskeygenassist_si128(roundKeys_[2], 0x04));
    roundKeys_[4] = nextRoundKey(roundKeys_[3], _mm_aeskeygenassist_si128(roundKeys_[3], 0x08));
    roundKeys_[5] = nextRoundKey(roundKeys_[4], _mm_aeskeygenassist_si128(roundKeys_[4], 0x10));
    roundKeys_[6] = nextRoundKey(roundKeys_[5], _mm_aeskeygenassist_si128(roundKeys_[5], 0x20));
    roundKeys_[7] = nextRoundKey(roundKeys_[6], _mm_aeskeygenassist_si128(roundKeys_[6], 0x40));
    roundKeys_[8] = nextRoundKey(roundKeys_[7], _mm_aeskeygenassist_si128(roundKeys_[7], 0x80));
    // The constant doubles each round in AES's byte field: 0x80 doubled is 0x100, which reduces by
    // 0x11b to 0x1b.
    roundKeys_[9] = nextRoundKey(roundKeys_[8], _mm_aeskeygenassist_si128(roundKeys_[8], 0x1b));
    roundKeys_[10] = nextRoundKey(roundKeys_[9], _mm_aeskeygenassist_si128(roundKeys_[9], 0x36));
}

__attribute__((target("aes"))) AesCounterBlocks::Block AesCounterBlocks::next() {
    __m128i state = _mm_xor_si128(counter_, roundKeys_[0]);
    for (int round = 1; round < 10; ++round) {
        state = _mm_aesenc_si128(state, roundKeys_[round]);
    }
    // The last AES round skips the column mixing, hence its own instruction.
    state = _mm_aesenclast_si128(state, roundKeys_[10]);
    // No carry reaches the high half: a low half of 2^64-1 wraps to 0.
    counter_ = _mm_add_epi64(counter_, _mm_set_epi64x(0, 1));
    Block block;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block.data()), state);
    return block;
}

}  // namespace agent
}  // namespace vln
