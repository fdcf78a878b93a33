#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/system/error_code.hpp>

#include "agent/trust/TrustReader.h"

namespace vln {
namespace agent {
namespace trust {

// What the TLS library reads from certificate files and hashed certificate directories, read by
// the library itself through descriptors opened close-on-exec (the TLS library opens them with
// the C library's streams, which it does not ask for that, so a program the host runs meanwhile
// would inherit them). Each file is parsed by the TLS library as it is read, as its own reads
// do: a read holds what it keeps and the block it is in, so one huge PEM block is held whole, as
// the TLS library holds it. No read throws.
//
// Where trust is read: never on a thread that holds the agent lock, nor on one a host call
// waits for. A connection's trust files (the default file and the configured one) are read
// when the HTTP library sets the connection up, on a thread of the TrustReader of the client
// (agent/trust/ControllerTrust), which the HTTP worker setting the connection up waits for a
// bounded time; the look-ups below read during the handshake, through the reader given, which
// the HTTP worker verifying the certificate waits for the same bounded time.

// The paths of the default trust, as addDefaultTrust reads them now: the file, each directory,
// and the directory setting whole.
std::vector<std::string> defaultTrustPaths();

// What a read of the paths depends on, seen from their status, without reading them: for each,
// whether it is there, its identity (device and inode), modification and change times, size and
// type, and for a directory the names of its hashed entries and the same of what each names. Runs on the reader's
// thread, saying where it looks.
std::string trustFingerprint(const std::vector<std::string>& paths, TrustReader::Place& place);

// How many trust files the reads of the process opened so far.
std::uint64_t trustFilesOpened();

// Called on the reading thread before each read of a trust file's bytes, outside OpenSSL's gate
// (the read may be inside OpenSSL's parsing of the file), with the file's path: where a test
// holds a read to see what the process's exit does meanwhile. Null: none.
using TrustFileReadHook = void (*)(const std::string& path);
void setTrustFileReadHook(TrustFileReadHook hook);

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
// none. Each look-up reads through the reader; one it gave up waiting for finds nothing, and
// its file is noted in the thread's AbandonedReads.
void addTrustDirectories(X509_STORE* store, const std::string& directories,
                         const std::shared_ptr<const TrustReader>& reader);

// While it lives, the issuer look-ups above made on its thread read nothing, so that a
// verification can run where nothing may wait (inside the fork gate): a name a look-up has not
// read during this life is noted as wanted and not found; one it has read is answered from what
// the store holds, as the look-up answers once it has read it. readWanted() then reads the names
// wanted, as the look-ups would have, out of the verification, and the verification runs again.
// Nested ones: the innermost counts.
class IssuerReadAhead {
public:
    IssuerReadAhead();
    ~IssuerReadAhead();
    IssuerReadAhead(const IssuerReadAhead&) = delete;
    IssuerReadAhead& operator=(const IssuerReadAhead&) = delete;

    // Reads the names wanted since the last call through their look-ups' readers, waiting as
    // the thread's AbandonedReads allows; false when none was wanted.
    bool readWanted();

    // For the look-ups: the thread's innermost one, null when there is none; whether the look-up
    // read the name during its life; notes the name wanted, with what reads it (true when found).
    static IssuerReadAhead* ofThread();
    bool hasRead(const X509_LOOKUP* lookup, const X509_NAME* name) const;
    void want(const X509_LOOKUP* lookup, std::shared_ptr<X509_NAME> name, std::function<bool()> read);

private:
    // A look-up's name, and what reads it: true when the read found it.
    struct LookedUp {
        const X509_LOOKUP* lookup;
        std::shared_ptr<X509_NAME> name;
        std::function<bool()> read;
    };

    IssuerReadAhead* const outer_;
    std::vector<LookedUp> read_;
    std::vector<LookedUp> wanted_;
};

// What SSL_CTX_set_default_verify_paths does (OpenSSL 3): reads the system's default file, or
// the one SSL_CERT_FILE names, into the store now (a file that cannot be read, one naming a
// directory, say, adds nothing, as with the TLS library); then looks issuers up, as above, in
// the system's default directories or those SSL_CERT_DIR names, and after them as the TLS
// library's store look-up does in what the whole of that setting names as one URI: in a
// directory, every entry named "<hash>.<n>" or "<hash>.r<n>" (either case, any number of
// digits, in the directory's order, each file whole: PEM or DER, certificates and revocation
// lists, up to the first entry from which nothing can be added), or every object of the file it
// names. Runs on the reader's thread, saying there where it reads; the look-ups go through
// the reader.
void addDefaultTrust(X509_STORE* store, const std::shared_ptr<const TrustReader>& reader, TrustReader::Place& place);

}  // namespace trust
}  // namespace agent
}  // namespace vln
