#pragma once

#include "tests/support/TempDirectory.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace vln::test {

// The two PEM files an HTTPS server needs.
struct TlsServerFiles {
    std::string certificateFile;  // the server certificate (PEM)
    std::string privateKeyFile;   // its private key (PEM, unencrypted)
};

// Certificates made at run time for TLS tests, written as PEM files into a temporary
// directory that is removed with the object. Keys are EC P-256 (fast to generate).
//
//   TestCertificates certificates;
//   ControllerStandIn standIn{certificates.server()};
//   // the client trusts certificates.caFile() or certificates.caDirectory()
//
// Made at construction:
// - a trusted CA ("caFile()", and "caDirectory()" holding it under the hashed name
//   "<subject hash>.0" that `openssl rehash` would give it);
// - server(): a certificate for DNS "localhost" and IP 127.0.0.1, signed by that CA;
// - wrongHostServer(): signed by the same CA, but only for DNS "wrong-host.invalid";
// - untrustedServer(): for "localhost" and 127.0.0.1, signed by a second CA that is in
//   neither caFile() nor caDirectory() (its own file is untrustedCaFile()).
// Throws std::runtime_error when OpenSSL or the file system fails.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& caFile() const { return caFile_; }
    const std::string& caDirectory() const { return caDirectory_; }
    const std::string& untrustedCaFile() const { return untrustedCaFile_; }

    const TlsServerFiles& server() const { return server_; }
    const TlsServerFiles& wrongHostServer() const { return wrongHostServer_; }
    const TlsServerFiles& untrustedServer() const { return untrustedServer_; }

    // Issues one more server certificate from the trusted CA (or the untrusted one) for
    // the given subjectAltName entries, valid for a week from now (or expired a week ago); the
    // files are named after fileStem.
    TlsServerFiles issueServerCertificate(const std::string& fileStem, const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses, bool signedByTrustedCa = true,
                                          bool expired = false) const;
    // Issues one more server certificate from the trusted CA for "localhost" and 127.0.0.1 whose
    // notBefore and notAfter are the GeneralizedTime texts given, as they are (a malformed one too).
    TlsServerFiles issueDatedServerCertificate(const std::string& fileStem, const std::string& notBefore,
                                               const std::string& notAfter) const;

    // Writes the trusted CA re-issued (a self-signed CA certificate with its name and key, valid
    // for a week from now, or expired a week ago) to a file named after fileStem; returns its path.
    std::string reissueTrustedCa(const std::string& fileStem, bool expired) const;

    // Writes a self-signed CA certificate with the trusted CA's name but a key of its own, which
    // signed none of the certificates above, to a file named after fileStem; returns its path.
    std::string issueImpostorCa(const std::string& fileStem) const;

    // The temporary directory holding every file.
    const std::string& directory() const { return directory_.path(); }

private:
    struct Authority;

    // Signs certificate, for key, with its subjectAltName entries and the extensions of a server's
    // certificate, by the issuer, and writes both files.
    TlsServerFiles finishServerCertificate(const std::string& fileStem, X509* certificate, EVP_PKEY* key,
                                           const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipAddresses, const Authority& issuer) const;

    TempDirectory directory_;
    std::unique_ptr<Authority> trustedCa_;
    std::unique_ptr<Authority> untrustedCa_;
    std::string caFile_;
    std::string caDirectory_;
    std::string untrustedCaFile_;
    TlsServerFiles server_;
    TlsServerFiles wrongHostServer_;
    TlsServerFiles untrustedServer_;
};

}  // namespace vln::test
