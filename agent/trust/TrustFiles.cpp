#include "agent/trust/TrustFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/error.hpp>

#include "agent/concurrency/ForkGate.h"

namespace vln {
namespace agent {
namespace trust {
namespace {

const char kDirectorySeparator = ':';
// "<8 hex digits of the name's hash>.<n>"
const char* const kHashedFileName = "/%08lx.%d";
// The hash, the dot, a number and the end.
constexpr std::size_t kHashedFileNameCapacity = 1 + 8 + 1 + 11 + 1;
// The passphrase the TLS library's own file reads give its PEM reader: an encrypted block then
// fails to decrypt instead of prompting on the host's terminal for a passphrase.
const char kNoPassphrase[] = "";
// What the TLS library's store look-up reads a file with: its own "file" loader.
const char* const kFileScheme = "file";
// A URI of that scheme: "file:<path>", or "file://localhost/<path>", "file:///<path>".
const char* const kFileUriPrefix = "file:";
const char* const kFileUriAuthority = "//";
const char* const kFileUriLocalHost = "localhost/";

// How long a look-up made outside any exchange (a verification of the caller's own) waits.
constexpr std::chrono::seconds kLookUpBound{30};

using Directories = std::vector<std::string>;
using Store = std::shared_ptr<X509_STORE>;
using Name = std::shared_ptr<X509_NAME>;

// What a look-up method of a store keeps: where it looks, and the reader its reads go through.
template <class Where>
struct LookupData {
    Where where;
    std::shared_ptr<const TrustReader> reader;
};
using DirectoryLookupData = LookupData<Directories>;
using StoreLookupData = LookupData<std::string>;

// The innermost read-ahead of the thread; a pointer, so that no thread-local destructor is
// registered.
thread_local IssuerReadAhead* innermostReadAhead = nullptr;

std::atomic<std::uint64_t> s_filesOpened{0};
std::atomic<TrustFileReadHook> s_readHook{nullptr};

// A trust file's descriptor, opened close-on-exec, read and closed out of OpenSSL's gate: each of
// those calls may wait on the system for ever (a pipe nobody writes, a network file system that
// hangs), and the process's exit waits for none of them.
class TrustFileDescriptor {
public:
    explicit TrustFileDescriptor(const std::string& path) : path_(path) {
        const TrustReader::SystemCall call;
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        openError_ = descriptor_ < 0 ? errno : 0;
        if (descriptor_ >= 0) {
            s_filesOpened.fetch_add(1);
        }
    }
    TrustFileDescriptor(const TrustFileDescriptor&) = delete;
    TrustFileDescriptor& operator=(const TrustFileDescriptor&) = delete;

    int descriptor() const { return descriptor_; }
    // Why the open failed (an errno value).
    int openError() const { return openError_; }

    // The C library's stream calls these as it fills its buffer and as it is closed.
    static ssize_t read(void* cookie, char* buffer, std::size_t size) {
        auto* const file = static_cast<TrustFileDescriptor*>(cookie);
        const TrustReader::SystemCall call;
        if (const TrustFileReadHook hook = s_readHook.load()) {
            hook(file->path_);
        }
        for (;;) {
            const ssize_t got = ::read(file->descriptor_, buffer, size);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }
    static int close(void* cookie) {
        auto* const file = static_cast<TrustFileDescriptor*>(cookie);
        {
            const TrustReader::SystemCall call;
            ::close(file->descriptor_);
        }
        delete file;
        return 0;
    }

private:
    const std::string path_;
    int descriptor_ = -1;
    int openError_ = 0;
};

// A trust file read through the C library's buffered stream, as the TLS library's own file
// reads go, but on a descriptor opened close-on-exec and read out of OpenSSL's gate. The TLS
// library parses it from there block by block, so the reading holds what it keeps and the block
// it is in (one huge PEM block whole, as the TLS library's own read holds it), not the rest of the
// file. Its PEM reader takes a failed read (a directory, an I/O error) for the end of the file and
// keeps no trace of it: the stream remembers why its read failed.
class TrustFileStream {
public:
    explicit TrustFileStream(const std::string& path) {
        auto descriptor = std::make_unique<TrustFileDescriptor>(path);
        if (descriptor->descriptor() < 0) {
            error_ = descriptor->openError();
            return;
        }
        const cookie_io_functions_t functions{&TrustFileDescriptor::read, nullptr, nullptr,
                                              &TrustFileDescriptor::close};
        FILE* const file = ::fopencookie(descriptor.get(), "r", functions);
        if (file == nullptr) {
            TrustFileDescriptor::close(descriptor.release());
            error_ = ENOMEM;
            return;
        }
        descriptor.release();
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

// stat() out of OpenSSL's gate.
int statOf(const std::string& path, struct stat& status) {
    const TrustReader::SystemCall call;
    return ::stat(path.c_str(), &status);
}

struct CertificateBefore {
    bool operator()(const X509* one, const X509* other) const { return X509_cmp(one, other) < 0; }
};

// X509_STORE_add_cert for many certificates at once; returns how many the store holds of them.
// The store keeps its objects in a stack that it sorts at a look-up after a change, and OpenSSL 3
// looks every certificate it adds up first: adding n certificates one by one sorts n times
// (5,000 take seconds of CPU). These are told from the store's and from each other by X509_cmp,
// as the store does, and pushed together, the stack sorted once at the next look-up.
int addCertificatesAtOnce(X509_STORE* store, const std::vector<X509*>& certificates) {
    // The store's lock is held across calls: the whole span inside the fork gate.
    const ForkGate gate;
    if (certificates.empty() || X509_STORE_lock(store) != 1) {
        return 0;
    }
    int added = 0;
    try {
        STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(store);
        std::set<const X509*, CertificateBefore> held;
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            if (const X509* const certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
                held.insert(certificate);
            }
        }
        for (X509* const certificate : certificates) {
            if (held.count(certificate) == 0) {
                X509_OBJECT* const object = X509_OBJECT_new();
                if (object == nullptr || X509_OBJECT_set1_X509(object, certificate) != 1 ||
                    sk_X509_OBJECT_push(objects, object) == 0) {
                    X509_OBJECT_free(object);
                    continue;
                }
                held.insert(certificate);
            }
            ++added;
        }
    } catch (const std::bad_alloc&) {
        // The certificates pushed so far stay.
    }
    X509_STORE_unlock(store);
    return added;
}

// Adds the certificates and revocation lists of the PEM file to the store, as the TLS library's
// file lookup does (X509_load_cert_crl_file); returns how many. Sets error when the file cannot
// be opened or read, or a block of it cannot be parsed.
int addCertificatesAndRevocationLists(X509_STORE* store, const TrustFileStream& file,
                                      boost::system::error_code& error) {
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
    std::vector<X509*> certificates;
    int added = 0;
    try {
        for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
            const X509_INFO* const item = sk_X509_INFO_value(items, i);
            if (item->x509 != nullptr) {
                certificates.push_back(item->x509);
            }
            if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) == 1) {
                ++added;
            }
        }
        added += addCertificatesAtOnce(store, certificates);
    } catch (const std::bad_alloc&) {
        // The file's certificates are not trusted without memory to hold them.
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return added;
}

// Adds the certificates of a hashed directory's file to the store, as the TLS library's
// directory lookup reads it (X509_load_cert_file): every certificate up to the end of the file,
// other blocks skipped. 0 when the file cannot be opened or read, holds no certificate, or a
// certificate block cannot be parsed (those before it stay in the store), which ends the
// directory's files of that name.
int addCertificates(X509_STORE* store, const std::string& path, TrustReader::Place& place) {
    place.at(path);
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

template <class Data>
int newLookupData(X509_LOOKUP* lookup) {
    Data* const data = new (std::nothrow) Data;
    if (data == nullptr || X509_LOOKUP_set_method_data(lookup, reinterpret_cast<char*>(data)) != 1) {
        delete data;
        return 0;
    }
    return 1;
}

template <class Data>
void freeLookupData(X509_LOOKUP* lookup) {
    delete reinterpret_cast<Data*>(X509_LOOKUP_get_method_data(lookup));
}

// Sets found to the store's certificate of that name; false when the store holds none. The
// caller takes its own reference to it, as with the TLS library's own lookups: the one set here
// is given back at once, the store keeping the certificate.
bool retrieve(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    // The store's lock is held across calls: the whole span inside the fork gate.
    const ForkGate gate;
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

bool holds(X509_STORE* store, const X509_NAME* name) {
    // The store's lock is held across calls: the whole span inside the fork gate.
    const ForkGate gate;
    if (X509_STORE_lock(store) != 1) {
        return false;
    }
    const bool held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name) != nullptr;
    X509_STORE_unlock(store);
    return held;
}

// Reads the files of the name's hash into the store as the TLS library's directory lookup does:
// directory by directory in order, "<hash>.0", "<hash>.1", ... up to the first that is missing
// or holds no certificate it can read; the first directory after which the store holds the name
// ends the search. True when the store then holds the name.
bool findInDirectories(X509_STORE* store, const Directories& directories, unsigned long hash, const X509_NAME* name,
                       TrustReader::Place& place) {
    for (const std::string& directory : directories) {
        for (int index = 0;; ++index) {
            char fileName[kHashedFileNameCapacity];
            std::snprintf(fileName, sizeof fileName, kHashedFileName, hash, index);
            const std::string path = directory + fileName;
            place.at(path);
            struct stat status {};
            if (statOf(path, status) != 0 || addCertificates(store, path, place) == 0) {
                break;
            }
        }
        if (holds(store, name)) {
            return true;
        }
    }
    return false;
}

// Adds every certificate and revocation list of the file to the store, as the TLS library's
// store look-up reads a file, with its "file" loader (PEM or DER, one object or many), but
// through a stream opened close-on-exec; false when the file cannot be opened, holds nothing it
// can add, or the first object it cannot add (a key, say) ends it.
bool addStoreObjects(X509_STORE* store, const std::string& path, TrustReader::Place& place) {
    place.at(path);
    TrustFileStream file(path);
    if (file.bio() == nullptr) {
        return false;
    }
    OSSL_STORE_CTX* const objects =
        OSSL_STORE_attach(file.bio(), kFileScheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (objects == nullptr) {
        return false;
    }
    bool added = false;
    while (OSSL_STORE_INFO* const info = OSSL_STORE_load(objects)) {
        switch (OSSL_STORE_INFO_get_type(info)) {
            case OSSL_STORE_INFO_CERT:
                added = X509_STORE_add_cert(store, OSSL_STORE_INFO_get0_CERT(info)) == 1;
                break;
            case OSSL_STORE_INFO_CRL:
                added = X509_STORE_add_crl(store, OSSL_STORE_INFO_get0_CRL(info)) == 1;
                break;
            default:
                added = false;
                break;
        }
        OSSL_STORE_INFO_free(info);
        if (!added) {
            break;
        }
    }
    OSSL_STORE_close(objects);
    return added;
}

// A directory entry the store look-up reads for a name of that hash: "<hash>.<digits>" or
// "<hash>.r<digits>", the hash in either case.
bool namedForHash(const char* entry, const char* hash) {
    const std::size_t length = std::strlen(hash);
    if (::strncasecmp(entry, hash, length) != 0 || entry[length] != '.') {
        return false;
    }
    const char* digit = entry + length + 1;
    if (*digit == 'r') {
        ++digit;
    }
    if (std::isdigit(static_cast<unsigned char>(*digit)) == 0) {
        return false;
    }
    while (std::isdigit(static_cast<unsigned char>(*digit)) != 0) {
        ++digit;
    }
    return *digit == '\0';
}

// The path the store look-up's "file" loader opens for the URI: the URI itself, else the path a
// "file:" URI names, which must be absolute; empty when none is there.
std::string pathOfUri(const std::string& uri, struct stat& status) {
    struct Candidate {
        std::string path;
        bool mustBeAbsolute;
    };
    std::vector<Candidate> candidates{{uri, false}};
    if (::strncasecmp(uri.c_str(), kFileUriPrefix, std::strlen(kFileUriPrefix)) == 0) {
        std::string rest = uri.substr(std::strlen(kFileUriPrefix));
        if (rest.compare(0, std::strlen(kFileUriAuthority), kFileUriAuthority) == 0) {
            // With an authority the whole URI is no path, and only the local host's are read.
            candidates.clear();
            rest.erase(0, std::strlen(kFileUriAuthority));
            if (::strncasecmp(rest.c_str(), kFileUriLocalHost, std::strlen(kFileUriLocalHost)) == 0) {
                rest.erase(0, std::strlen(kFileUriLocalHost) - 1);
            } else if (rest.empty() || rest[0] != '/') {
                return {};
            }
        }
        candidates.push_back({rest, true});
    }
    for (const Candidate& candidate : candidates) {
        if (candidate.mustBeAbsolute && (candidate.path.empty() || candidate.path[0] != '/')) {
            return {};
        }
        if (statOf(candidate.path, status) == 0) {
            return candidate.path;
        }
    }
    return {};
}

struct CloseDirectory {
    void operator()(DIR* directory) const {
        const TrustReader::SystemCall call;
        ::closedir(directory);
    }
};

using Directory = std::unique_ptr<DIR, CloseDirectory>;

Directory openDirectory(const std::string& path) {
    const TrustReader::SystemCall call;
    return Directory(::opendir(path.c_str()));
}

const struct dirent* nextEntry(DIR* directory) {
    const TrustReader::SystemCall call;
    return ::readdir(directory);
}

// Reads what the TLS library's store look-up reads for a name of that hash: every object of the
// file the URI names, or of each entry of the directory it names that is named for the hash, in
// the directory's order, up to the first from which nothing could be added (a directory among
// them, say). True when the last read added something: only then does the look-up look into
// the store.
bool findInStore(X509_STORE* store, const std::string& uri, unsigned long hash, TrustReader::Place& place) {
    place.at(uri);
    struct stat status {};
    const std::string path = pathOfUri(uri, status);
    if (path.empty()) {
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        return addStoreObjects(store, path, place);
    }
    const Directory directory = openDirectory(path);
    if (!directory) {
        return false;
    }
    char hashText[kHashedFileNameCapacity];
    std::snprintf(hashText, sizeof hashText, "%08lx", hash);
    bool added = false;
    while (const struct dirent* const entry = nextEntry(directory.get())) {
        if (entry->d_name[0] == '.' || !namedForHash(entry->d_name, hashText)) {
            continue;
        }
        const std::string file = path + "/" + entry->d_name;
        struct stat fileStatus {};
        added = statOf(file, fileStatus) == 0 && !S_ISDIR(fileStatus.st_mode) && addStoreObjects(store, file, place);
        if (!added) {
            break;
        }
    }
    return added;
}

Store sharedStore(X509_STORE* store) {
    if (X509_STORE_up_ref(store) != 1) {
        return nullptr;
    }
    return Store(store, &X509_STORE_free);
}

// Runs find on the look-up's reader with its own references to the store and the name, which
// it may outlive; true once it has run and found.
template <class Data, class Find>
bool findThroughReader(X509_LOOKUP* lookup, const X509_NAME* name, Find find) {
    const auto* const data = reinterpret_cast<const Data*>(X509_LOOKUP_get_method_data(lookup));
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    const Store store = sharedStore(X509_LOOKUP_get_store(lookup));
    const Name copy(X509_NAME_dup(name), &X509_NAME_free);
    if (hashed == 0 || !store || !copy || !data->reader) {
        return false;
    }
    const auto found = std::make_shared<bool>(false);
    const TrustWait* const exchangeWait = AbandonedReads::wait();
    const TrustWait ownWait(pplx::cancellation_token::none(), kLookUpBound, kLookUpBound);
    std::string stuckIn;
    const TrustReader::Outcome outcome = data->reader->run(
        [store, copy, hash, where = data->where, find, found](TrustReader::Place& place) {
            *found = find(store.get(), where, hash, copy.get(), place);
        },
        exchangeWait != nullptr ? *exchangeWait : ownWait, stuckIn);
    if (outcome != TrustReader::Outcome::ran) {
        AbandonedReads::note(stuckIn, outcome);
    }
    return outcome == TrustReader::Outcome::ran && *found;
}

// Called by the TLS library, whose frames no exception may cross: without memory for a path,
// the name is not found. The errors of files that could not be read are not left in the
// thread's queue, where they would stand for the failure of the handshake that looked.
template <class Data, class Find>
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found, Find find) {
    if (type != X509_LU_X509) {
        return 0;
    }
    ERR_set_mark();
    bool isFound = false;
    try {
        X509_STORE* const store = X509_LOOKUP_get_store(lookup);
        IssuerReadAhead* const readAhead = IssuerReadAhead::ofThread();
        if (readAhead == nullptr) {
            isFound = findThroughReader<Data>(lookup, name, find) && retrieve(store, name, found);
        } else if (readAhead->hasRead(lookup, name)) {
            isFound = retrieve(store, name, found);
        } else {
            // The references keep the look-up and the name for the read that comes later.
            const Store held = sharedStore(store);
            const Name copy(X509_NAME_dup(name), &X509_NAME_free);
            if (held && copy) {
                readAhead->want(lookup, copy, [lookup, held, copy, find] {
                    return findThroughReader<Data>(lookup, copy.get(), find);
                });
            }
        }
    } catch (const std::bad_alloc&) {
        isFound = false;
    }
    ERR_pop_to_mark();
    return isFound ? 1 : 0;
}

int lookUpInDirectories(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    return lookUpBySubject<DirectoryLookupData>(
        lookup, type, name, found,
        [](X509_STORE* store, const Directories& directories, unsigned long hash, const X509_NAME* wanted,
           TrustReader::Place& place) { return findInDirectories(store, directories, hash, wanted, place); });
}

int lookUpInStore(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    return lookUpBySubject<StoreLookupData>(
        lookup, type, name, found,
        [](X509_STORE* store, const std::string& uri, unsigned long hash, const X509_NAME*, TrustReader::Place& place) {
            return findInStore(store, uri, hash, place);
        });
}

// Made once, never freed: every store of the process may use them.
template <class Data>
X509_LOOKUP_METHOD* makeLookup(const char* name,
                               int (*lookUp)(X509_LOOKUP*, X509_LOOKUP_TYPE, const X509_NAME*, X509_OBJECT*)) {
    X509_LOOKUP_METHOD* const method = X509_LOOKUP_meth_new(name);
    if (method != nullptr) {
        X509_LOOKUP_meth_set_new_item(method, newLookupData<Data>);
        X509_LOOKUP_meth_set_free(method, freeLookupData<Data>);
        X509_LOOKUP_meth_set_get_by_subject(method, lookUp);
    }
    return method;
}

X509_LOOKUP_METHOD* directoryLookup() {
    static X509_LOOKUP_METHOD* const method =
        makeLookup<DirectoryLookupData>("velanor hashed directories read close-on-exec", lookUpInDirectories);
    return method;
}

X509_LOOKUP_METHOD* storeLookup() {
    static X509_LOOKUP_METHOD* const method =
        makeLookup<StoreLookupData>("velanor certificate store read close-on-exec", lookUpInStore);
    return method;
}

const char* fromEnvironment(const char* variable, const char* fallback) {
    const char* const value = secure_getenv(variable);
    return value != nullptr ? value : fallback;
}

// The directories of a setting, in its order, the empty ones between its separators among them.
std::vector<std::string> directoriesOf(const std::string& directories) {
    std::vector<std::string> split;
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(kDirectorySeparator, start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        split.push_back(directories.substr(start, end - start));
        start = end + 1;
    }
    return split;
}

// A directory entry of a hashed directory: "<8 hex digits>.<digits>" or "<8 hex digits>.r<digits>".
bool hashedEntry(const char* entry) {
    for (int i = 0; i < 8; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(entry[i])) == 0) {
            return false;
        }
    }
    const char hash[] = {entry[0], entry[1], entry[2], entry[3], entry[4], entry[5], entry[6], entry[7], '\0'};
    return namedForHash(entry, hash);
}

// The change time too: a file rewritten in place with its modification time put back (cp -p,
// rsync -t --inplace) keeps its identity, size and modification time, never its change time.
void appendStatus(std::string& fingerprint, const struct stat& status) {
    char text[160];
    std::snprintf(text, sizeof text, " %llu:%llu:%lld.%09ld:%lld.%09ld:%lld:%o",
                  static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                  static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec,
                  static_cast<long long>(status.st_size), status.st_mode);
    fingerprint += text;
}

}  // namespace

std::vector<std::string> defaultTrustPaths() {
    std::vector<std::string> paths{fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file())};
    const std::string directories = fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    for (std::string& directory : directoriesOf(directories)) {
        paths.push_back(std::move(directory));
    }
    // The store look-up reads the whole setting as one URI.
    if (directories.find(kDirectorySeparator) != std::string::npos) {
        paths.push_back(directories);
    }
    return paths;
}

std::string trustFingerprint(const std::vector<std::string>& paths, TrustReader::Place& place) {
    std::string fingerprint;
    for (const std::string& path : paths) {
        place.at(path);
        fingerprint += '\n';
        fingerprint += path;
        struct stat status {};
        if (path.empty() || statOf(path, status) != 0) {
            fingerprint += " -";
            continue;
        }
        appendStatus(fingerprint, status);
        if (!S_ISDIR(status.st_mode)) {
            continue;
        }
        const Directory directory = openDirectory(path);
        std::vector<std::string> hashed;
        while (const struct dirent* const entry = directory ? nextEntry(directory.get()) : nullptr) {
            if (hashedEntry(entry->d_name)) {
                hashed.emplace_back(entry->d_name);
            }
        }
        std::sort(hashed.begin(), hashed.end());
        // What each entry names (a link's target, most often), as its look-up reads it.
        for (const std::string& entry : hashed) {
            fingerprint += ' ';
            fingerprint += entry;
            struct stat entryStatus {};
            if (statOf(path + "/" + entry, entryStatus) != 0) {
                fingerprint += " -";
                continue;
            }
            appendStatus(fingerprint, entryStatus);
        }
    }
    return fingerprint;
}

IssuerReadAhead::IssuerReadAhead() : outer_(innermostReadAhead) { innermostReadAhead = this; }

IssuerReadAhead::~IssuerReadAhead() { innermostReadAhead = outer_; }

IssuerReadAhead* IssuerReadAhead::ofThread() { return innermostReadAhead; }

bool IssuerReadAhead::hasRead(const X509_LOOKUP* lookup, const X509_NAME* name) const {
    return std::any_of(read_.begin(), read_.end(), [lookup, name](const LookedUp& read) {
        return read.lookup == lookup && X509_NAME_cmp(read.name.get(), name) == 0;
    });
}

void IssuerReadAhead::want(const X509_LOOKUP* lookup, std::shared_ptr<X509_NAME> name, std::function<bool()> read) {
    const bool wanted = std::any_of(wanted_.begin(), wanted_.end(), [lookup, &name](const LookedUp& other) {
        return other.lookup == lookup && X509_NAME_cmp(other.name.get(), name.get()) == 0;
    });
    if (!wanted) {
        wanted_.push_back({lookup, std::move(name), std::move(read)});
    }
}

bool IssuerReadAhead::readWanted() {
    if (wanted_.empty()) {
        return false;
    }
    std::vector<LookedUp> wanted;
    wanted.swap(wanted_);
    // The TLS library asks the look-ups of a store in turn and stops at the first that finds the
    // name: the later ones do not read it.
    std::vector<const X509_NAME*> found;
    for (LookedUp& name : wanted) {
        const bool foundBefore = std::any_of(found.begin(), found.end(), [&name](const X509_NAME* other) {
            return X509_NAME_cmp(other, name.name.get()) == 0;
        });
        if (!foundBefore && name.read()) {
            found.push_back(name.name.get());
        }
        name.read = nullptr;
        read_.push_back(std::move(name));
    }
    return true;
}

std::uint64_t trustFilesOpened() { return s_filesOpened.load(); }

void setTrustFileReadHook(TrustFileReadHook hook) { s_readHook.store(hook); }

void addTrustFile(X509_STORE* store, const std::string& path, boost::system::error_code& error) {
    // Opened before the TLS library keeps anything for this thread (its error queue): a read
    // stuck in the open holds nothing of the library's, which the process's exit frees.
    const TrustFileStream file(path);
    ERR_set_mark();
    if (addCertificatesAndRevocationLists(store, file, error) == 0 && !error) {
        error =
            boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, X509_R_NO_CERTIFICATE_OR_CRL_FOUND)),
                                      boost::asio::error::get_ssl_category());
    }
    ERR_pop_to_mark();
}

void addTrustDirectories(X509_STORE* store, const std::string& directories,
                         const std::shared_ptr<const TrustReader>& reader) {
    X509_LOOKUP_METHOD* const method = directoryLookup();
    X509_LOOKUP* const lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) {
        return;
    }
    auto* const data = reinterpret_cast<DirectoryLookupData*>(X509_LOOKUP_get_method_data(lookup));
    data->reader = reader;
    Directories& known = data->where;
    for (std::string& directory : directoriesOf(directories)) {
        if (!directory.empty() && std::find(known.begin(), known.end(), directory) == known.end()) {
            known.push_back(std::move(directory));
        }
    }
}

void addDefaultTrust(X509_STORE* store, const std::shared_ptr<const TrustReader>& reader, TrustReader::Place& place) {
    const std::string file = fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    place.at(file);
    boost::system::error_code ignored;
    addTrustFile(store, file, ignored);
    const std::string directories = fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    addTrustDirectories(store, directories, reader);
    X509_LOOKUP_METHOD* const method = storeLookup();
    X509_LOOKUP* const lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup != nullptr) {
        auto* const data = reinterpret_cast<StoreLookupData*>(X509_LOOKUP_get_method_data(lookup));
        data->where = directories;
        data->reader = reader;
    }
    ERR_clear_error();
}

}  // namespace trust
}  // namespace agent
}  // namespace vln
