/*
 * Checks that certificate files are opened close-on-exec in three ways of loading trust, and that
 * the certificate then arrives in the OpenSSL store. A table gives, for each way, the file's place
 * and the call that reads it. The single parameterized test puts a named pipe at that place and
 * starts the read on another thread, which holds it there with the file open. Meanwhile the test
 * finds the descriptor through /proc/self/fd and reads its flags, then writes the certificate and
 * closes the pipe to let the read finish.
 */
#include "agent/http/TrustFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/system/error_code.hpp>

#include "tests/support/TestCertificates.h"
#include "tests/support/TextOf.h"

namespace vln {
namespace {

using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses the first certificate in the text; the pointer is null if there is none, which the test
// asserts against before using it.
X509Pointer certificateIn(const std::string& pem) {
    // The memory BIO reads from the string's own buffer without copying it, so the string has to
    // outlive the BIO.
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                          &BIO_free);
    return X509Pointer(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The flags (FD_CLOEXEC) of each descriptor of the process open on the file, but the one given.
std::vector<int> flagsOfDescriptorsOn(const std::string& path, int except) {
    // Linux shows a process's descriptors as symbolic links named by number in this directory,
    // with the opened path as target.
    std::vector<int> flags;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and the lookup, since the reading thread runs
        // alongside. The error code keeps that from throwing, and such an entry is skipped.
        std::error_code error;
        const int fd = std::stoi(entry.path().filename().string());
        // The link target is compared as text, so the path must be spelled as the kernel reports
        // it: absolute and free of symbolic links.
        if (fd != except && std::filesystem::read_symlink(entry.path(), error) == path && !error) {
            flags.push_back(fcntl(fd, F_GETFD));
        }
    }
    return flags;
}

// Holds the SSL_CERT_FILE and SSL_CERT_DIR of the test for the object's lifetime.
class DefaultTrustPaths {
public:
    // Remembers the old value of each variable before overwriting it. The environment belongs to
    // the whole process, so without the destructor later tests would inherit these paths.
    DefaultTrustPaths(const std::string& file, const std::string& directory) {
        set(kFileVariable, file, previousFile_);
        set(kDirectoryVariable, directory, previousDirectory_);
    }
    ~DefaultTrustPaths() {
        restore(kFileVariable, previousFile_);
        restore(kDirectoryVariable, previousDirectory_);
    }
    // A copy would restore the variables a second time, possibly while the original still needs
    // its own values.
    DefaultTrustPaths(const DefaultTrustPaths&) = delete;
    DefaultTrustPaths& operator=(const DefaultTrustPaths&) = delete;

private:
    static void set(const char* variable, const std::string& value, std::optional<std::string>& previous) {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv changes the variable.
        if (const char* old = std::getenv(variable)) {
            previous = old;
        }
        ::setenv(variable, value.c_str(), 1);
    }
    // An empty optional means the variable did not exist, so it is removed again rather than left
    // set to an empty value.
    static void restore(const char* variable, const std::optional<std::string>& previous) {
        if (previous) {
            ::setenv(variable, previous->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }

    static constexpr char kFileVariable[] = "SSL_CERT_FILE";
    static constexpr char kDirectoryVariable[] = "SSL_CERT_DIR";
    std::optional<std::string> previousFile_;
    std::optional<std::string> previousDirectory_;
};

// One way of reading trust. The place function must name the path before the read starts, because
// the test creates the pipe there.
struct TrustRead {
    const char* what;
    // Where the file read is, in the folder, for the certificate given.
    std::function<std::string(const std::string& folder, X509* certificate)> place;
    // Reads the trust into the context's store the way the case names; true when the store then
    // trusts the certificate.
    std::function<bool(SSL_CTX* context, const std::string& folder, const std::string& file, X509* certificate)> read;
};

// True when the store has exactly one object and it is this certificate, so anything loaded
// besides it fails the case. The count is checked first, which keeps index 0 from being read in an
// empty store. The objects still belong to the store and are not freed here.
bool storeHolds(SSL_CTX* context, X509* certificate) {
    STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    return sk_X509_OBJECT_num(objects) == 1 &&
           X509_cmp(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0)), certificate) == 0;
}

const TrustRead kTrustReads[] = {
    {"a certificate file", [](const std::string& folder, X509*) { return folder + "/trust.pem"; },
     [](SSL_CTX* context, const std::string&, const std::string& file, X509* certificate) {
         boost::system::error_code error;
         agent::http::addTrustFile(SSL_CTX_get_cert_store(context), file, error);
         return !error && storeHolds(context, certificate);
     }},
    {"a hashed directory's file, read when a verification looks for its name",
     [](const std::string& folder, X509* certificate) {
         // OpenSSL looks up a certificate in a hashed directory by the subject name's hash in
         // eight hex digits, then a dot and a number from 0. Slash, digits and ".0" make 11
         // characters, well within the 32.
         char name[32];
         std::snprintf(name, sizeof name, "/%08lx.0",
                       X509_NAME_hash_ex(X509_get_subject_name(certificate), nullptr, nullptr, nullptr));
         return folder + name;
     },
     [](SSL_CTX* context, const std::string& folder, const std::string&, X509* certificate) {
         X509_STORE* const store = SSL_CTX_get_cert_store(context);
         // The missing directory comes first in the colon-separated list, so the search has to get
         // past it to reach the folder with the file.
         agent::http::addTrustDirectories(store, "/nonexistent:" + folder);
         const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verification(X509_STORE_CTX_new(),
                                                                                            &X509_STORE_CTX_free);
         const std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(X509_OBJECT_new(), &X509_OBJECT_free);
         // Adding a directory reads no certificate yet; the lookup by subject is what opens the
         // file. The store keeps what it found, which is why storeHolds can be checked last.
         return X509_STORE_CTX_init(verification.get(), store, nullptr, nullptr) == 1 &&
                X509_STORE_CTX_get_by_subject(verification.get(), X509_LU_X509, X509_get_subject_name(certificate),
                                              found.get()) == 1 &&
                X509_cmp(X509_OBJECT_get0_X509(found.get()), certificate) == 0 && storeHolds(context, certificate);
     }},
    {"the default file of SSL_CERT_FILE", [](const std::string& folder, X509*) { return folder + "/default.pem"; },
     [](SSL_CTX* context, const std::string& folder, const std::string& file, X509* certificate) {
         // The directory variable points to a path that does not exist, so the certificate can
         // come from the default file alone. The object must live across the call below, which is
         // when the variables are read.
         const DefaultTrustPaths paths(file, folder + "/no-directory");
         agent::http::addDefaultTrust(context);
         return storeHolds(context, certificate);
     }},
};

class TrustFilesTest : public testing::TestWithParam<TrustRead> {};

// The file is a pipe: the read waits in it until the test writes the certificate, so the test
// sees the descriptor it was opened with. Any program the host runs meanwhile would inherit it
// unless it is close-on-exec.
TEST_P(TrustFilesTest, EachFileIsReadThroughADescriptorOpenedCloseOnExec) {
    const TrustRead& trustRead = GetParam();
    test::TestCertificates certificates;
    const std::string pem = test::readFile(certificates.caFile());
    const X509Pointer certificate = certificateIn(pem);
    // Checked here because the hashed directory's case takes the file name from this certificate.
    ASSERT_NE(certificate, nullptr);
    const std::string folder = certificates.directory() + "/trust";
    std::filesystem::create_directory(folder);
    const std::string file = trustRead.place(folder, certificate.get());
    // Must exist before the read starts, or the read would find no file instead of waiting.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);

    // Runs on its own thread because opening a pipe for reading blocks until a writer opens it
    // too. The task uses the locals by reference; the future is declared after them and its
    // destructor waits for the task, so they outlive it.
    std::future<bool> trusted =
        std::async(std::launch::async, [&] { return trustRead.read(context.get(), folder, file, certificate.get()); });
    // Returns once the read opened its end too.
    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<int> flags;
    // Bounds the search, so a read that never shows its descriptor fails the expectation below
    // instead of looping forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flags.empty() && std::chrono::steady_clock::now() < deadline) {
        // The test's own end is open on the same path and is close-on-exec as well, so it has to
        // be left out or it would be mistaken for the reader's.
        flags = flagsOfDescriptorsOn(file, writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one descriptor with the flag set. An empty list, from a search that ran out of time,
    // fails too, but the test goes on so that the read still gets its data.
    EXPECT_EQ(flags, std::vector<int>{FD_CLOEXEC});
    // The reader sees the end of the file only when the last writer closes, so the close that
    // follows has to come before waiting for the result.
    EXPECT_EQ(::write(writer, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(writer);
    // Waits for the read to finish, then checks that it really loaded the certificate; the right
    // flags alone would not show that.
    EXPECT_TRUE(trusted.get());
}

// Runs the test once for each entry of the table, so a new way of reading trust needs just another
// entry there.
INSTANTIATE_TEST_SUITE_P(Reads, TrustFilesTest, testing::ValuesIn(kTrustReads));

}  // namespace
}  // namespace vln
