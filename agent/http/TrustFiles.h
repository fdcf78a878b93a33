#pragma once

#include <string>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/system/error_code.hpp>

namespace vln {
namespace agent {
namespace http {

// What the TLS library reads from certificate files and hashed certificate directories, read by
// the library itself through descriptors opened close-on-exec: the TLS library opens them with
// the C library's streams, which it does not ask for that, on a worker thread at every new
// connection (the default bundle, parsed while its file stays open) and during each handshake
// (a directory's files), so a program the host runs meanwhile would inherit them. Each file is
// parsed by the TLS library as it is read, as its own reads do: what a read holds is bounded by
// what it keeps, not by the file's size. No read throws.

// Adds the certificates and revocation lists of a PEM file to the store, as the TLS library's
// file lookup does. Sets error when the file cannot be opened or read (the errno of the failure:
// a directory gives EISDIR), when a block cannot be parsed (the TLS library's error), or when it
// holds neither; the blocks read before a failed read stay in the store.
void addTrustFile(X509_STORE* store, const std::string& path, boost::system::error_code& error);

// Looks the issuers the store lacks up in the directories, as the TLS library's hashed
// directory lookup does: directory by directory in order, the files named by the hash of the
// issuer's name ("<hash>.0", "<hash>.1", ...), each read when a verification looks for that
// name, up to the first that is missing or from which no certificate can be read (a directory,
// a file that cannot be opened, holds none, or holds a block that cannot be parsed); the search
// ends at the first directory after which the store holds the name. directories holds one or
// more paths separated by ':'. Revocation lists are not looked up there: the library checks
// none.
void addTrustDirectories(X509_STORE* store, const std::string& directories);

// What SSL_CTX_set_default_verify_paths does (the HTTP library calls it for every context):
// the system's default file and directory, or those SSL_CERT_FILE and SSL_CERT_DIR name. A file
// that cannot be read (one naming a directory, say) adds nothing, as with the TLS library.
void addDefaultTrust(SSL_CTX* context);

}  // namespace http
}  // namespace agent
}  // namespace vln
