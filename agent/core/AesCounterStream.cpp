#include "agent/core/AesCounterStream.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <memory>
#include <utility>

namespace vln {
namespace agent {

namespace {

// The unkeyed AES-128-CTR context every stream copies, made once per process from a cipher
// fetched explicitly; none when OpenSSL gives none. Copying it takes none of OpenSSL's global
// locks, where initialising a context with EVP_aes_128_ctr() looks the cipher up in the algorithm
// store and asks for an engine under them: a child forked while another thread held one of
// those would wait for ever on its first GUID. Never freed, as threads may draw GUIDs while the
// process exits; a child inherits it.
EVP_CIPHER_CTX* makeUnkeyedContext() {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> fetched(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
                                                                    &EVP_CIPHER_free);
    if (!fetched) {
        return nullptr;
    }
    // The context holds its own reference to the cipher.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> unkeyed(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!unkeyed || EVP_EncryptInit_ex(unkeyed.get(), fetched.get(), nullptr, nullptr, nullptr) != 1) {
        return nullptr;
    }
    return unkeyed.release();
}

const EVP_CIPHER_CTX* unkeyedContext() {
    static const EVP_CIPHER_CTX* const unkeyed = makeUnkeyedContext();
    return unkeyed;
}

}  // namespace

void AesCounterStream::prepare() { unkeyedContext(); }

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
    const EVP_CIPHER_CTX* const unkeyed = unkeyedContext();
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    if (unkeyed == nullptr || !cipher || EVP_CIPHER_CTX_copy(cipher.get(), unkeyed) != 1) {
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
