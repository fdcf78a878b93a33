#include "agent/http/TrustFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/error.hpp>

#include "agent/core/InputFile.h"

namespace vln {
namespace agent {
namespace http {
namespace {

const char kDirectorySeparator = ':';
// "<8 hex digits of the name's hash>.<n>"
const char* const kHashedFileName = "/%08lx.%d";
// The hash, the dot, a number and the end.
constexpr std::size_t kHashedFileNameCapacity = 1 + 8 + 1 + 11 + 1;

using Directories = std::vector<std::string>;

// The file's bytes; nothing, with error set, when it cannot be read.
std::optional<std::string> readFile(const std::string& path, boost::system::error_code& error) {
    InputFile file(path);
    if (file.openError() != 0) {
        error = boost::system::error_code(file.openError(), boost::system::system_category());
        return std::nullopt;
    }
    std::istream& in = file.stream();
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = boost::system::error_code(EIO, boost::system::system_category());
        return std::nullopt;
    }
    return text;
}

// The count of certificates and revocation lists of the PEM text added to the store.
int addPem(X509_STORE* store, const std::string& text) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                          &BIO_free);
    if (!input) {
        return 0;
    }
    STACK_OF(X509_INFO)* const items = PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr);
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

// Reads the files of the name's hash into the store.
void readHashedFiles(X509_STORE* store, const Directories& directories, const X509_NAME* name) {
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
    for (const std::string& directory : directories) {
        for (int index = 0;; ++index) {
            char fileName[kHashedFileNameCapacity];
            std::snprintf(fileName, sizeof fileName, kHashedFileName, hash, index);
            boost::system::error_code missing;
            const std::optional<std::string> text = readFile(directory + fileName, missing);
            if (!text) {
                break;
            }
            addPem(store, *text);
        }
    }
}

// Reads the files of the name's hash into the store, then answers from the store. The caller
// takes its own reference to the certificate found, as with the TLS library's own lookups: the
// one set here is given back at once, the store keeping the certificate. Called by the TLS
// library, whose frames no exception may cross: without memory for a file, the name is not found.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    if (type != X509_LU_X509) {
        return 0;
    }
    X509_STORE* const store = X509_LOOKUP_get_store(lookup);
    try {
        readHashedFiles(store, *reinterpret_cast<const Directories*>(X509_LOOKUP_get_method_data(lookup)), name);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    X509* certificate = nullptr;
    if (X509_STORE_lock(store) == 1) {
        const X509_OBJECT* const stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
        certificate = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
        if (certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) == 1) {
            X509_free(certificate);
        } else {
            certificate = nullptr;
        }
        X509_STORE_unlock(store);
    }
    return certificate != nullptr ? 1 : 0;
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
    const std::optional<std::string> text = readFile(path, error);
    if (text && addPem(store, *text) == 0) {
        error =
            boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, X509_R_NO_CERTIFICATE_OR_CRL_FOUND)),
                                      boost::asio::error::get_ssl_category());
    }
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
        if (end > start) {
            known->push_back(directories.substr(start, end - start));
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
