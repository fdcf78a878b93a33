#include "agent/core/AesCounterStream.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <utility>

namespace vln {
namespace agent {

void AesCounterStream::PageUnmap::operator()(Page* page) const {
    OPENSSL_cleanse(page, sizeof(Page));
    ::munmap(page, sizeof(Page));
}

// Freeing the context cleanses the key schedule it holds.
void AesCounterStream::CipherFree::operator()(EVP_CIPHER_CTX* cipher) const { EVP_CIPHER_CTX_free(cipher); }

std::unique_ptr<AesCounterStream> AesCounterStream::create(const RandomCalls& calls) {
    static_assert(sizeof(Page) <= 4096, "a stream's page is the smallest the system maps");
    void* const mapped = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    // A fresh mapping is zeroed: no blocks, not keyed.
    std::unique_ptr<Page, PageUnmap> page(static_cast<Page*>(mapped));
    if (::madvise(mapped, sizeof(Page), MADV_WIPEONFORK) != 0) {
        return nullptr;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_ctr(), nullptr, nullptr, nullptr) != 1) {
        return nullptr;
    }
    return std::unique_ptr<AesCounterStream>(new AesCounterStream(std::move(page), std::move(cipher), calls));
}

AesCounterStream::AesCounterStream(std::unique_ptr<Page, PageUnmap> page,
                                   std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher, const RandomCalls& calls)
    : page_(std::move(page)), cipher_(std::move(cipher)), calls_(calls) {}

AesCounterStream::~AesCounterStream() = default;

AesCounterStream::Block AesCounterStream::next() {
    Block block;
    if (takeReady(block)) {
        return block;
    }
    // The key stream is the encryption of zeros; zeros read from here cost no clearing of the page.
    static const std::uint8_t kZeros[sizeof(Page::blocks)] = {};
    std::uint8_t* const bytes = page_->blocks[0].data();
    constexpr int kBytes = static_cast<int>(sizeof(kZeros));
    int encrypted = 0;
    if (!(page_->keyed != 0 || keyCipher()) ||
        EVP_EncryptUpdate(cipher_.get(), bytes, &encrypted, kZeros, kBytes) != 1 || encrypted != kBytes) {
        fillFromSystemRandom(bytes, kBytes, calls_);
    }
    page_->unused = kBlocks;
    takeReady(block);
    return block;
}

bool AesCounterStream::keyCipher() {
    std::uint8_t keyAndCounter[32];
    fillFromSystemRandom(keyAndCounter, sizeof(keyAndCounter), calls_);
    page_->keyed = EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, keyAndCounter, keyAndCounter + 16) == 1;
    OPENSSL_cleanse(keyAndCounter, sizeof(keyAndCounter));
    return page_->keyed != 0;
}

}  // namespace agent
}  // namespace vln
