#include "agent/core/AesCounterStream.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/types.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

// What the calling thread asked of OpenSSL's global tables: cipher look-ups in the algorithm
// store and asks for an engine that implements a cipher, each under one of OpenSSL's global
// locks, which OpenSSL 3.0 leaves as they are in a forked child.
thread_local int storeLookUps = 0;
thread_local int engineLookUps = 0;

}  // namespace

// Every cipher fetch of this executable comes through here, OpenSSL's own implicit ones too.
extern "C" EVP_CIPHER* EVP_CIPHER_fetch(OSSL_LIB_CTX* library, const char* algorithm, const char* properties) {
    using Fetch = EVP_CIPHER* (*)(OSSL_LIB_CTX*, const char*, const char*);
    static const auto next = reinterpret_cast<Fetch>(dlsym(RTLD_NEXT, "EVP_CIPHER_fetch"));
    ++storeLookUps;
    return next(library, algorithm, properties);
}

// Every ask for a cipher's engine of this executable comes through here.
extern "C" ENGINE* ENGINE_get_cipher_engine(int nid) {
    using EngineOf = ENGINE* (*)(int);
    static const auto next = reinterpret_cast<EngineOf>(dlsym(RTLD_NEXT, "ENGINE_get_cipher_engine"));
    ++engineLookUps;
    return next(nid);
}

namespace vln {
namespace agent {
namespace {

// After the process's preparation, a new thread's stream and its first block look nothing up in
// OpenSSL's global tables, while initialising a context from EVP_aes_128_ctr() does both looks.
TEST(AesCounterStreamTest, NewThreadsFirstBlockTakesNoGlobalLookUp) {
    AesCounterStream::prepare();
    int streamStoreLookUps = -1;
    int streamEngineLookUps = -1;
    int implicitStoreLookUps = -1;
    int implicitEngineLookUps = -1;
    std::thread([&] {
        const std::unique_ptr<AesCounterStream> stream = AesCounterStream::create();
        ASSERT_TRUE(stream);
        stream->next();
        streamStoreLookUps = storeLookUps;
        streamEngineLookUps = engineLookUps;
        const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                      &EVP_CIPHER_CTX_free);
        ASSERT_EQ(1, EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, nullptr, nullptr));
        implicitStoreLookUps = storeLookUps - streamStoreLookUps;
        implicitEngineLookUps = engineLookUps - streamEngineLookUps;
    }).join();
    EXPECT_EQ(0, streamStoreLookUps);
    EXPECT_EQ(0, streamEngineLookUps);
    // The counting sees OpenSSL's own look-ups.
    EXPECT_EQ(1, implicitStoreLookUps);
    EXPECT_EQ(1, implicitEngineLookUps);
}

}  // namespace
}  // namespace agent
}  // namespace vln
