/*
 * Builds a run of PEM certificates in a memory BIO, each round of one loop naming, dating and
 * signing a certificate with a P-256 key generated once for all of them.
 */
#include "tests/support/SelfSignedCas.h"

#include <cstddef>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vln {
namespace test {

std::string selfSignedCas(int count) {
    constexpr long kHour = 3600;
    constexpr long kWeek = 7 * 24 * kHour;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    // Without a key or a BIO, or with a count of zero or less, no round runs.
    for (int i = 0; key && pem && i < count; ++i) {
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
        X509_set_version(certificate.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), i + 1);
        X509_NAME* const name = X509_get_subject_name(certificate.get());
        const std::string commonName = "Bulk CA " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0);
        // The issuer is a copy of the subject, so the common name has to be in place before this
        // call.
        X509_set_issuer_name(certificate.get(), name);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kHour);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kWeek);
        X509_set_pubkey(certificate.get(), key.get());
        X509_sign(certificate.get(), key.get(), EVP_sha256());
        PEM_write_bio_X509(pem.get(), certificate.get());
    }
    char* data = nullptr;
    const long size = pem ? BIO_get_mem_data(pem.get(), &data) : 0;
    // data points into the BIO's own buffer, so the bytes are copied out before pem frees it.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace test
}  // namespace vln
