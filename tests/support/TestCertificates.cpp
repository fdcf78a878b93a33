/*
 * Makes certificate authorities and server certificates with OpenSSL and writes them as PEM files
 * into a temporary directory. A certificate passes through fixed stages: makeCertificate fills in
 * the basic fields, the dates may then be changed, extensions are added, and signing comes last
 * because the signature covers everything before it. The constructor prepares two authorities and
 * three server certificates; the issuing methods reuse the authorities kept in memory. Failed
 * OpenSSL calls end in fail, which throws, while the smart pointers free what was already
 * allocated.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vln::test {

namespace {

// The trusted CA, its re-issued form and the impostor all share this name, so they differ by key,
// dates and serial but not by subject.
constexpr const char* kTrustedCaName = "vln test CA";
constexpr const char* kUntrustedCaName = "vln untrusted test CA";
constexpr const char* kServerHost = "localhost";
constexpr const char* kServerAddress = "127.0.0.1";
constexpr const char* kWrongHost = "wrong-host.invalid";
constexpr long kValiditySeconds = 7L * 24 * 3600;
// Starting an hour in the past makes a new certificate valid at once, even for a clock that lags
// by less than an hour.
constexpr long kBackdateSeconds = 3600;

}  // namespace

// The authority, a class of the header, holds these: they have a name outside this file too,
// so that its members do not have internal linkage.
namespace certificates {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CertificatePtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

}  // namespace certificates

using certificates::CertificatePtr;
using certificates::KeyPtr;

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

// Reports the earliest error in OpenSSL's queue, then empties the queue so that a later failure in
// this thread does not report a leftover. The default text stands when the queue is empty.
[[noreturn]] void fail(const std::string& what) {
    char text[256] = "no OpenSSL error";
    if (unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + ": " + text);
}

// Success is any positive result, not just 1, because X509_sign returns the signature's size. Zero
// and negative results both count as failures.
void check(int result, const std::string& what) {
    if (result <= 0) {
        fail(what);
    }
}

KeyPtr generateKey() {
    KeyPtr key{EVP_EC_gen("P-256")};
    if (!key) {
        fail("generating an EC key");
    }
    return key;
}

void setSerial(X509* certificate) {
    std::uint64_t random = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random), "random serial");
    // The shift clears the top bit, so the cast never gives a negative serial: a random value of
    // all one bits becomes the largest int64.
    check(ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate), static_cast<std::int64_t>(random >> 1)),
          "setting the serial");
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the issuer and subject certificates for values that are computed
// from them.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
    ExtensionPtr extension{X509V3_EXT_nconf_nid(nullptr, context, nid, value.c_str())};
    if (!extension) {
        fail("making extension " + value);
    }
    // X509_add_ext stores a copy at the end of the list (-1), so the local extension is still
    // freed here.
    check(X509_add_ext(certificate, extension.get(), -1), "adding extension " + value);
}

// A certificate for key with subject CN commonName, issued by issuer (itself when null).
CertificatePtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
    CertificatePtr certificate{X509_new()};
    if (!certificate) {
        fail("allocating a certificate");
    }
    check(X509_set_version(certificate.get(), X509_VERSION_3), "setting the version");
    setSerial(certificate.get());
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdateSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) == nullptr) {
        fail("setting the validity");
    }
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
          "setting the subject");
    // For a self-issued certificate the issuer name is read back from the certificate itself, so
    // the subject must already be set.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)), "setting the issuer");
    check(X509_set_pubkey(certificate.get(), key), "setting the public key");
    // The result is still unsigned, which leaves callers free to change the dates and add
    // extensions.
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) { check(X509_sign(certificate, key, EVP_sha256()), "signing"); }

// Moves the certificate's validity to the week that ended a week ago.
void expire(X509* certificate) {
    // With 604800 seconds in a week, notBefore lands 1209600 seconds back and notAfter 604800
    // seconds back.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), -2 * kValiditySeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), -kValiditySeconds) == nullptr) {
        fail("setting the validity");
    }
}

// A self-signed CA certificate for key, valid for a week from now (or expired a week ago).
CertificatePtr makeCaCertificate(EVP_PKEY* key, const std::string& commonName, bool expired) {
    CertificatePtr certificate = makeCertificate(key, commonName, nullptr);
    if (expired) {
        expire(certificate.get());
    }
    X509V3_CTX context;
    // Issuer and subject are the same certificate here, as it signs itself.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the certificate's public key, so the key must be set
    // first. Certificates issued later copy this identifier to point at their authority.
    addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
    sign(certificate.get(), key);
    return certificate;
}

// Mode "w" truncates, so writing to a path already in use replaces the earlier file.
void writePem(const std::string& path, X509* certificate) {
    BioPtr bio{BIO_new_file(path.c_str(), "w")};
    if (!bio) {
        fail("opening " + path);
    }
    check(PEM_write_bio_X509(bio.get(), certificate), "writing " + path);
}

void writePem(const std::string& path, EVP_PKEY* key) {
    BioPtr bio{BIO_new_file(path.c_str(), "w")};
    if (!bio) {
        fail("opening " + path);
    }
    // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "writing " + path);
}

std::string subjectAltNames(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
    std::string names;
    auto append = [&names](const char* kind, const std::string& value) {
        names += (names.empty() ? "" : ",") + std::string(kind) + value;
    };
    for (const auto& name : dnsNames) {
        append("DNS:", name);
    }
    for (const auto& address : ipAddresses) {
        append("IP:", address);
    }
    return names;
}

}  // namespace

// Members are initialized in declaration order, so key must stay ahead of certificate, whose
// initializer uses it.
struct TestCertificates::Authority {
    KeyPtr key;
    CertificatePtr certificate;

    explicit Authority(const std::string& commonName)
        : key(generateKey()), certificate(makeCaCertificate(key.get(), commonName, false)) {}
};

// The file paths are built from directory_, which therefore has to be initialized before them. It
// is also destroyed after them, taking the files along.
TestCertificates::TestCertificates()
    : directory_("vln-certs"),
      trustedCa_(std::make_unique<Authority>(kTrustedCaName)),
      untrustedCa_(std::make_unique<Authority>(kUntrustedCaName)),
      caFile_(directory_.file("ca.pem")),
      caDirectory_(directory_.file("ca-dir")),
      untrustedCaFile_(directory_.file("untrusted-ca.pem")) {
    writePem(caFile_, trustedCa_->certificate.get());
    writePem(untrustedCaFile_, untrustedCa_->certificate.get());

    // The hashed-directory layout OpenSSL looks certificates up in: "<subject hash>.0".
    int ok = 0;
    // Success is reported through ok, separately from the returned hash.
    unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(trustedCa_->certificate.get()), nullptr, nullptr, &ok);
    if (ok == 0) {
        fail("hashing the CA subject");
    }
    char linkName[32];
    // The hash is padded to eight hexadecimal digits, as the lookup expects: 0x1a2b3c becomes
    // "001a2b3c.0".
    std::snprintf(linkName, sizeof linkName, "%08lx.0", hash);
    std::filesystem::create_directory(caDirectory_);
    // The entry is a link to caFile_, not a copy, so rewriting that file changes what both trust
    // sources contain.
    std::filesystem::create_symlink(caFile_, caDirectory_ + "/" + linkName);

    // Issuing needs the authorities and the directory, so it waits until both are ready.
    server_ = issueServerCertificate("server", {kServerHost}, {kServerAddress});
    wrongHostServer_ = issueServerCertificate("wrong-host", {kWrongHost}, {});
    untrustedServer_ = issueServerCertificate("untrusted", {kServerHost}, {kServerAddress}, false);
}

// Defaulted here, where Authority is a complete type, because unique_ptr needs that to delete it.
TestCertificates::~TestCertificates() = default;

// Each call generates a fresh key. The files are named from fileStem alone, so reusing a stem,
// "server" included, overwrites the earlier pair.
TlsServerFiles TestCertificates::issueServerCertificate(const std::string& fileStem,
                                                        const std::vector<std::string>& dnsNames,
                                                        const std::vector<std::string>& ipAddresses,
                                                        bool signedByTrustedCa, bool expired) const {
    const Authority& issuer = signedByTrustedCa ? *trustedCa_ : *untrustedCa_;
    KeyPtr key = generateKey();
    // The common name is the first DNS name, or the file stem for a certificate with IP addresses
    // only.
    std::string commonName = dnsNames.empty() ? fileStem : dnsNames.front();
    CertificatePtr certificate = makeCertificate(key.get(), commonName, issuer.certificate.get());
    // The dates have to move before finishServerCertificate signs them.
    if (expired) {
        expire(certificate.get());
    }
    return finishServerCertificate(fileStem, certificate.get(), key.get(), dnsNames, ipAddresses, issuer);
}

TlsServerFiles TestCertificates::issueDatedServerCertificate(const std::string& fileStem, const std::string& notBefore,
                                                             const std::string& notAfter) const {
    KeyPtr key = generateKey();
    CertificatePtr certificate = makeCertificate(key.get(), kServerHost, trustedCa_->certificate.get());
    // The texts replace the contents of the two time fields byte for byte, with no parsing, which
    // is how a malformed date gets into a correctly signed certificate. Both pointers refer into
    // certificate, which keeps ownership.
    for (const auto& [date, text] : {std::pair{X509_getm_notBefore(certificate.get()), &notBefore},
                                     std::pair{X509_getm_notAfter(certificate.get()), &notAfter}}) {
        check(ASN1_STRING_set(date, text->data(), static_cast<int>(text->size())), "setting the validity");
        // makeCertificate leaves a UTCTime for years before 2050, so the type must be changed to
        // match the four-digit-year text.
        date->type = V_ASN1_GENERALIZEDTIME;
    }
    return finishServerCertificate(fileStem, certificate.get(), key.get(), {kServerHost}, {kServerAddress},
                                   *trustedCa_);
}

TlsServerFiles TestCertificates::finishServerCertificate(const std::string& fileStem, X509* certificate, EVP_PKEY* key,
                                                         const std::vector<std::string>& dnsNames,
                                                         const std::vector<std::string>& ipAddresses,
                                                         const Authority& issuer) const {
    X509V3_CTX context;
    // Here the issuer is the authority and the subject is the new certificate, unlike the
    // self-signed case.
    X509V3_set_ctx(&context, issuer.certificate.get(), certificate, nullptr, nullptr, 0);
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, &context, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, &context, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    // Copies the authority's subject key identifier, and "always" makes a missing one an error.
    addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
    if (std::string names = subjectAltNames(dnsNames, ipAddresses); !names.empty()) {
        addExtension(certificate, &context, NID_subject_alt_name, names);
    }
    // Signed with the authority's key, whereas the key written below is the server's own.
    sign(certificate, issuer.key.get());

    TlsServerFiles files{directory_.file(fileStem + "-cert.pem"), directory_.file(fileStem + "-key.pem")};
    writePem(files.certificateFile, certificate);
    writePem(files.privateKeyFile, key);
    return files;
}

// Keeping the name and key means that signatures made by the trusted CA still match the re-issued
// certificate; its serial and dates are new. A stem of "ca" would overwrite caFile().
std::string TestCertificates::reissueTrustedCa(const std::string& fileStem, bool expired) const {
    const CertificatePtr certificate = makeCaCertificate(trustedCa_->key.get(), kTrustedCaName, expired);
    std::string path = directory_.file(fileStem + ".pem");
    writePem(path, certificate.get());
    return path;
}

// The authority exists only during this call and its key is never written, so nothing else can be
// issued from it.
std::string TestCertificates::issueImpostorCa(const std::string& fileStem) const {
    const Authority impostor(kTrustedCaName);
    std::string path = directory_.file(fileStem + ".pem");
    writePem(path, impostor.certificate.get());
    return path;
}

}  // namespace vln::test
