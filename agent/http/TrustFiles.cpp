#include "agent/http/TrustFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/error.hpp>

namespace vln {
namespace agent {
namespace http {
namespace {

const char kDirectorySeparator = ':';
// "<8 hex digits of the name's hash>.<n>"
const char* const kHashedFileName = "/%08lx.%d";
// The hash, the dot, a number and the end.
constexpr std::size_t kHashedFileNameCapacity = 1 + 8 + 1 + 11 + 1;
// The passphrase the TLS library's own file reads give its PEM reader: an encrypted block then
// fails to decrypt instead of prompting on the host's terminal for a passphrase.
const char kNoPassphrase[] = "";

using Directories = std::vector<std::string>;

// A trust file read through the C library's buffered stream, as the TLS library's own file
// reads go, but opened close-on-exec ("e"). The TLS library parses it from there block by block,
// so what the reading holds is bounded by what it keeps, whatever the file's size. Its PEM
// reader takes a failed read (a directory, an I/O error) for the end of the file and keeps no
// trace of it: the stream remembers why its read failed.
class TrustFileStream {
public:
    explicit TrustFileStream(const std::string& path) {
        FILE* const file = std::fopen(path.c_str(), "re");
        if (file == nullptr) {
            error_ = errno;
            return;
        }
        bio_.reset(BIO_new_fp(file, BIO_CLOSE));
        if (!bio_) {
            std::fclose(file);
            error_ = ENOMEM;
            return;
        }
        file_ = file;
        BIO_set_callback_arg(bio_.get(), reinterpret_cast<char*>(this));
        BIO_set_callback_ex(bio_.get(), &TrustFileStream::recordFailedRead);
    }
    TrustFileStream(const TrustFileStream&) = delete;
    TrustFileStream& operator=(const TrustFileStream&) = delete;

    // Null when the file could not be opened.
    BIO* bio() const { return bio_.get(); }
    // Why the file could not be opened or read (an errno value), 0 while nothing failed.
    int error() const { return error_; }

private:
    // Called by the TLS library around each operation on the stream; gives its result back.
    static long recordFailedRead(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                                 std::size_t*) {
        const int done = operation & ~BIO_CB_RETURN;
        if ((operation & BIO_CB_RETURN) != 0 && (done == BIO_CB_READ || done == BIO_CB_GETS) && result <= 0) {
            auto* const stream = reinterpret_cast<TrustFileStream*>(BIO_get_callback_arg(bio));
            if (stream->error_ == 0 && std::ferror(stream->file_) != 0) {
                stream->error_ = errno != 0 ? errno : EIO;
            }
        }
        return result;
    }

    int error_ = 0;
    // Owned by bio_, which closes it.
    FILE* file_ = nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio_{nullptr, &BIO_free};
};

// Adds the certificates and revocation lists of the PEM file to the store, as the TLS library's
// file lookup does (X509_load_cert_crl_file); returns how many. Sets error when the file cannot
// be opened or read, or a block of it cannot be parsed.
int addCertificatesAndRevocationLists(X509_STORE* store, const std::string& path, boost::system::error_code& error) {
    TrustFileStream file(path);
    if (file.bio() == nullptr) {
        error = boost::system::error_code(file.error(), boost::system::system_category());
        return 0;
    }
    STACK_OF(X509_INFO)* const items =
        PEM_X509_INFO_read_bio(file.bio(), nullptr, nullptr, const_cast<char*>(kNoPassphrase));
    if (file.error() != 0) {
        error = boost::system::error_code(file.error(), boost::system::system_category());
    } else if (items == nullptr) {
        error =
            boost::system::error_code(static_cast<int>(ERR_peek_last_error()), boost::asio::error::get_ssl_category());
    }
    if (items == nullptr) {
        return 0;
    }
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        const X509_INFO* const item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr && X509_STORE_add_cert(store, item->x509) == 1) {
            ++added;
        }
        if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) == 1) {
            ++added;
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return added;
}

// Adds the certificates of a hashed directory's file to the store, as the TLS library's
// directory lookup reads it (X509_load_cert_file): every certificate up to the end of the file,
// other blocks skipped. 0 when the file cannot be opened or read, holds no certificate, or a
// certificate block cannot be parsed (those before it stay in the store), which ends the
// directory's files of that name.
int addCertificates(X509_STORE* store, const std::string& path) {
    TrustFileStream file(path);
    if (file.bio() == nullptr) {
        return 0;
    }
    for (int added = 0;; ++added) {
        X509* const certificate = PEM_read_bio_X509_AUX(file.bio(), nullptr, nullptr, const_cast<char*>(kNoPassphrase));
        if (certificate == nullptr) {
            const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            return ended && added > 0 ? added : 0;
        }
        const int stored = X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        if (stored != 1) {
            return 0;
        }
    }
}

int newDirectories(X509_LOOKUP* lookup) {
    Directories* const directories = new (std::nothrow) Directories;
    if (directories == nullptr || X509_LOOKUP_set_method_data(lookup, reinterpret_cast<char*>(directories)) != 1) {
        delete directories;
        return 0;
    }
    return 1;
}

void freeDirectories(X509_LOOKUP* lookup) {
    delete reinterpret_cast<Directories*>(X509_LOOKUP_get_method_data(lookup));
}

// Sets found to the store's certificate of that name; false when the store holds none. The
// caller takes its own reference to it, as with the TLS library's own lookups: the one set here
// is given back at once, the store keeping the certificate.
bool retrieve(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    if (X509_STORE_lock(store) != 1) {
        return false;
    }
    const X509_OBJECT* const stored =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* const certificate = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
    const bool set = certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) == 1;
    if (set) {
        X509_free(certificate);
    }
    X509_STORE_unlock(store);
    return set;
}

// Reads the files of the name's hash into the store as the TLS library's directory lookup does:
// directory by directory in order, "<hash>.0", "<hash>.1", ... up to the first that is missing
// or holds no certificate it can read; the first directory after which the store holds the name
// ends the search.
bool findInDirectories(X509_STORE* store, const Directories& directories, const X509_NAME* name, X509_OBJECT* found) {
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    if (hashed == 0) {
        return false;
    }
    for (const std::string& directory : directories) {
        for (int index = 0;; ++index) {
            char fileName[kHashedFileNameCapacity];
            std::snprintf(fileName, sizeof fileName, kHashedFileName, hash, index);
            const std::string path = directory + fileName;
            struct stat status {};
            if (::stat(path.c_str(), &status) != 0 || addCertificates(store, path) == 0) {
                break;
            }
        }
        if (retrieve(store, name, found)) {
            return true;
        }
    }
    return false;
}

// Called by the TLS library, whose frames no exception may cross: without memory for a path,
// the name is not found. The errors of files that could not be read are not left in the
// thread's queue, where they would stand for the failure of the handshake that looked.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    if (type != X509_LU_X509) {
        return 0;
    }
    ERR_set_mark();
    bool isFound = false;
    try {
        isFound =
            findInDirectories(X509_LOOKUP_get_store(lookup),
                              *reinterpret_cast<const Directories*>(X509_LOOKUP_get_method_data(lookup)), name, found);
    } catch (const std::bad_alloc&) {
        isFound = false;
    }
    ERR_pop_to_mark();
    return isFound ? 1 : 0;
}

// Made once, never freed: every store of the process may use it.
X509_LOOKUP_METHOD* makeDirectoryLookup() {
    X509_LOOKUP_METHOD* const method = X509_LOOKUP_meth_new("velanor hashed directories read close-on-exec");
    if (method != nullptr) {
        X509_LOOKUP_meth_set_new_item(method, newDirectories);
        X509_LOOKUP_meth_set_free(method, freeDirectories);
        X509_LOOKUP_meth_set_get_by_subject(method, lookUpBySubject);
    }
    return method;
}

X509_LOOKUP_METHOD* directoryLookup() {
    static X509_LOOKUP_METHOD* const method = makeDirectoryLookup();
    return method;
}

const char* fromEnvironment(const char* variable, const char* fallback) {
    const char* const value = secure_getenv(variable);
    return value != nullptr ? value : fallback;
}

}  // namespace

void addTrustFile(X509_STORE* store, const std::string& path, boost::system::error_code& error) {
    ERR_set_mark();
    if (addCertificatesAndRevocationLists(store, path, error) == 0 && !error) {
        error =
            boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, X509_R_NO_CERTIFICATE_OR_CRL_FOUND)),
                                      boost::asio::error::get_ssl_category());
    }
    ERR_pop_to_mark();
}

void addTrustDirectories(X509_STORE* store, const std::string& directories) {
    X509_LOOKUP_METHOD* const method = directoryLookup();
    X509_LOOKUP* const lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) {
        return;
    }
    auto* const known = reinterpret_cast<Directories*>(X509_LOOKUP_get_method_data(lookup));
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(kDirectorySeparator, start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        std::string directory = directories.substr(start, end - start);
        if (!directory.empty() && std::find(known->begin(), known->end(), directory) == known->end()) {
            known->push_back(std::move(directory));
        }
        start = end + 1;
    }
}

void addDefaultTrust(SSL_CTX* context) {
    X509_STORE* const store = SSL_CTX_get_cert_store(context);
    boost::system::error_code ignored;
    addTrustFile(store, fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file()), ignored);
    addTrustDirectories(store, fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
    ERR_clear_error();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
