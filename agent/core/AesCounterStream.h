#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "agent/core/SystemRandom.h"

namespace vln {
namespace agent {

// One thread's stream of 16-byte blocks that nobody can foretell without the key, however many
// blocks they saw: OpenSSL's AES-128 in counter mode, keyed and started from the system's random
// source. Unlike a statistical generator, whose state the GUIDs in correlation headers would give
// away, it keeps the next GUID unguessable, and a block costs a copy where the random source
// costs a system call. A child process, made by fork, _Fork or a raw clone alike, never
// continues its parent's stream: it keys one of its own.
class AesCounterStream {
public:
    using Block = std::array<std::uint8_t, 16>;

    // Makes, once per process, the unkeyed cipher context every stream copies, so that no stream made
    // later takes any of OpenSSL's global locks. Called on the host thread before the library
    // starts threads of its own: a child forked while another thread held such a lock would
    // otherwise wait for ever on a new thread's first block. A stream made first does it itself.
    static void prepare();

    // A stream, keyed on its first block from `calls`, which must outlive it; none when the
    // system gives no page that a child process finds wiped (a kernel before 4.14, or no memory
    // left) or OpenSSL no AES-128-CTR.
    static std::unique_ptr<AesCounterStream> create(const RandomCalls& calls = kernelRandomCalls());

    AesCounterStream(const AesCounterStream&) = delete;
    AesCounterStream& operator=(const AesCounterStream&) = delete;
    // Wipes the key and the blocks not handed out.
    ~AesCounterStream();

    // The next block when one is ready without encrypting: the cheap path, inlined into callers.
    bool takeReady(Block& block) {
        if (page_->unused == 0) {
            return false;
        }
        block = page_->blocks[--page_->unused];
        return true;
    }

    // The next block, encrypting a page of them when none is ready. Keys the cipher from the
    // system's random source when this process has not yet; throws std::system_error when that
    // source fails, leaving the stream unkeyed, so the next call tries again. Should the cipher
    // fail, the page is filled from the random source itself.
    Block next();

private:
    // 4 KiB in all: one page.
    static constexpr std::uint32_t kBlocks = 255;

    // Everything a child process must not continue from. The kernel gives a child this page
    // zeroed (MADV_WIPEONFORK), whichever way it was made, so the child finds neither blocks
    // nor a key of its own process and keys the cipher before it encrypts. The cipher's state
    // is on the heap, of which the child gets a copy: it is never used before that keying.
    struct Page {
        std::uint32_t unused;  // blocks not yet handed out: the first ones of `blocks`
        std::uint32_t keyed;   // nonzero once this process keyed the cipher
        Block blocks[kBlocks];
    };
    struct PageUnmap {
        void operator()(Page* page) const;
    };
    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* cipher) const;
    };

    AesCounterStream(std::unique_ptr<Page, PageUnmap> page, std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher,
                     const RandomCalls& calls);

    bool keyCipher();

    const std::unique_ptr<Page, PageUnmap> page_;
    const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
    const RandomCalls& calls_;
};

}  // namespace agent
}  // namespace vln
