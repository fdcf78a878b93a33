/*
 * Checks how the agent's trust functions fill an OpenSSL X509_STORE from files, directories and
 * the environment. Most tests lay certificates out on disk, hand the same input to OpenSSL's own
 * loader and to the agent's, verify the test server's certificate against both stores and compare
 * the two verdicts. Directory look-ups load files during a verification, so a store's contents are
 * listed after it. The tests on a named pipe run the read on a second thread and write to the pipe
 * themselves, which lets them observe the process while the read is under way.
 */
#include "agent/trust/TrustFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include "tests/support/EnvironmentVariable.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextOf.h"

namespace vln {
namespace {

using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses the first certificate of the text, or gives null when there is none that parses. The BIO
// reads the string's bytes in place, so the string must outlive it; the returned certificate is
// independent of both.
X509Pointer certificateIn(const std::string& pem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                          &BIO_free);
    return X509Pointer(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The flags (FD_CLOEXEC) of each descriptor of the process open on the file, but the one given.
std::vector<int> flagsOfDescriptorsOn(const std::string& path, int except) {
    std::vector<int> flags;
    // The scan runs while other threads open and close descriptors, so an entry listed here may be
    // gone by the time it is looked at.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const int fd = std::stoi(entry.path().filename().string());
        // The error_code overload turns a link that has vanished into a mismatch instead of an
        // exception. The kernel's link text is compared as it is, so the path must be absolute and
        // free of symbolic links to match.
        if (fd != except && std::filesystem::read_symlink(entry.path(), error) == path && !error) {
            flags.push_back(fcntl(fd, F_GETFD));
        }
    }
    return flags;
}

// Holds the SSL_CERT_FILE and SSL_CERT_DIR of the test for the object's lifetime.
struct DefaultTrustPaths {
    DefaultTrustPaths(const std::string& file, const std::string& directory)
        : file_("SSL_CERT_FILE", file), directory_("SSL_CERT_DIR", directory) {}

    const test::EnvironmentVariable file_;
    const test::EnvironmentVariable directory_;
};

struct TrustRead {
    const char* what;
    // Where the file read is, in the folder, for the certificate given.
    std::function<std::string(const std::string& folder, X509* certificate)> place;
    // Reads the trust into the context's store the way the case names; true when the store then
    // trusts the certificate.
    std::function<bool(SSL_CTX* context, const std::string& folder, const std::string& file, X509* certificate)> read;
};

// Reads the default trust into the store on a reader's thread, as a connection does.
void readDefaultTrust(X509_STORE* store) {
    // The work captures the shared pointer because addDefaultTrust takes the reader as well as the
    // place that run hands to the work.
    const auto reader = std::make_shared<agent::trust::TrustReader>();
    const agent::trust::TrustWait wait(pplx::cancellation_token::none(), std::chrono::seconds(30),
                                       std::chrono::seconds(30));
    std::string stuckIn;
    // A fatal assertion needs a function returning void, and it leaves only this helper: a calling
    // test goes on and fails again at its own checks.
    ASSERT_EQ(reader->run(
                  [store, reader](agent::trust::TrustReader::Place& place) {
                      agent::trust::addDefaultTrust(store, reader, place);
                  },
                  wait, stuckIn),
              agent::trust::TrustReader::Outcome::ran)
        << stuckIn;
}

// Makes a new reader at each call, so the stores of two tests do not share one.
std::shared_ptr<const agent::trust::TrustReader> lookupReader() {
    return std::make_shared<agent::trust::TrustReader>();
}

// True only for a store with exactly one object, equal to the certificate in content and not
// merely in address. The count is tested first, so an empty store gives false before index 0 is
// touched.
bool storeHolds(SSL_CTX* context, X509* certificate) {
    STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    return sk_X509_OBJECT_num(objects) == 1 &&
           X509_cmp(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0)), certificate) == 0;
}

// For each case the test calls place first, makes a pipe at the path it returns, and then runs
// read on another thread, where it blocks until the test writes.
const TrustRead kTrustReads[] = {
    {"a certificate file", [](const std::string& folder, X509*) { return folder + "/trust.pem"; },
     [](SSL_CTX* context, const std::string&, const std::string& file, X509* certificate) {
         boost::system::error_code error;
         agent::trust::addTrustFile(SSL_CTX_get_cert_store(context), file, error);
         return !error && storeHolds(context, certificate);
     }},
    {"a hashed directory's file, read when a verification looks for its name",
     [](const std::string& folder, X509* certificate) {
         // A slash, eight hex digits, ".0" and the terminator take 12 bytes. The hash is padded
         // with zeros, as hashed directories name their files: 0x1a2b gives "/00001a2b.0".
         char name[32];
         std::snprintf(name, sizeof name, "/%08lx.0",
                       X509_NAME_hash_ex(X509_get_subject_name(certificate), nullptr, nullptr, nullptr));
         return folder + name;
     },
     [](SSL_CTX* context, const std::string& folder, const std::string&, X509* certificate) {
         X509_STORE* const store = SSL_CTX_get_cert_store(context);
         // The directory that does not exist comes first, so the case also shows that the look-up
         // goes on to the next entry of the list.
         agent::trust::addTrustDirectories(store, "/nonexistent:" + folder, lookupReader());
         const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verification(X509_STORE_CTX_new(),
                                                                                            &X509_STORE_CTX_free);
         const std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(X509_OBJECT_new(), &X509_OBJECT_free);
         // The look-up by subject is what opens the pipe: the store is still empty, so it has to
         // ask its directories. The object found holds its own reference, released by its deleter.
         // The last check shows that the look-up also left the certificate in the store.
         return X509_STORE_CTX_init(verification.get(), store, nullptr, nullptr) == 1 &&
                X509_STORE_CTX_get_by_subject(verification.get(), X509_LU_X509, X509_get_subject_name(certificate),
                                              found.get()) == 1 &&
                X509_cmp(X509_OBJECT_get0_X509(found.get()), certificate) == 0 && storeHolds(context, certificate);
     }},
    {"the default file of SSL_CERT_FILE", [](const std::string& folder, X509*) { return folder + "/default.pem"; },
     [](SSL_CTX* context, const std::string& folder, const std::string& file, X509* certificate) {
         // SSL_CERT_DIR names a directory that is not there, so the certificate can come from the
         // file alone and the host's own trust directory adds nothing to the store, which must
         // hold one object.
         const DefaultTrustPaths paths(file, folder + "/no-directory");
         readDefaultTrust(SSL_CTX_get_cert_store(context));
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
    ASSERT_NE(certificate, nullptr);
    const std::string folder = certificates.directory() + "/trust";
    std::filesystem::create_directory(folder);
    const std::string file = trustRead.place(folder, certificate.get());
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);

    // The launch policy matters: a deferred call would not start until get(), and the open below
    // would wait for a reader that never comes. The future is declared after all that the lambda
    // refers to, so it is destroyed, and its thread waited for, before they are.
    std::future<bool> trusted =
        std::async(std::launch::async, [&] { return trustRead.read(context.get(), folder, file, certificate.get()); });
    // Returns once the read opened its end too.
    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<int> flags;
    // The reader's descriptor may become visible in /proc a moment after the writer's open
    // returns, hence the polling. The deadline turns a descriptor that never shows up into a
    // failed expectation instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flags.empty() && std::chrono::steady_clock::now() < deadline) {
        flags = flagsOfDescriptorsOn(file, writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Equality with a one-element vector asks for two things: exactly one descriptor besides the
    // writer is open on the pipe, and its close-on-exec flag is set.
    EXPECT_EQ(flags, std::vector<int>{FD_CLOEXEC});
    EXPECT_EQ(::write(writer, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(writer);
    // Closing the writer first gives the reader its end of file. With the writer still open, a
    // reader that reads to the end would keep waiting, and so would this get().
    EXPECT_TRUE(trusted.get());
}

INSTANTIATE_TEST_SUITE_P(Reads, TrustFilesTest, testing::ValuesIn(kTrustReads));

using StorePointer = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Bytes of every value but a few, a line break now and then; no PEM line among them.
std::string garbage(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 251 is prime, so each run of 251 bytes takes every value from 0 to 250 once: 7, 138, 18
        // and so on. A line break (10) and a dash (45) thus come once per run, and the five dashes
        // that open a PEM line cannot occur.
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    return bytes;
}

// The BEGIN and END lines are well formed and only the body is not, so a PEM reader finds the
// block and fails in decoding it, instead of passing over it as plain text.
const char kBrokenBlock[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

// A certificate as a verdict lists it: its subject and the start of its SHA-256 fingerprint.
std::string identityOf(X509* certificate) {
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    // The subject alone would not tell the impostor from the issuer, whose name it bears; the
    // digest does. Four of its bytes are enough here: ab 01 ff 10 becomes "ab01ff10", eight
    // characters and the terminator.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    char fingerprint[9];
    std::snprintf(fingerprint, sizeof fingerprint, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return std::string(subject) + " " + fingerprint;
}

// What a store makes of a certificate: whether it verifies, the TLS library's reason, and the
// certificates the store holds afterwards.
struct Verdict {
    // 1 when the chain verifies, zero or negative otherwise. The default is also what verdictOf
    // returns when it cannot set up a verification.
    int verified = 0;
    int error = X509_V_OK;
    // Kept sorted by verdictOf, so that two stores with the same certificates compare equal
    // whatever order they hold them in.
    std::vector<std::string> stored;

    bool operator==(const Verdict& other) const {
        return verified == other.verified && error == other.error && stored == other.stored;
    }
};

// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// Verdict. Without it a failed comparison would show raw bytes.
void PrintTo(const Verdict& verdict, std::ostream* out) {
    *out << "verified " << verdict.verified << " (" << X509_verify_cert_error_string(verdict.error) << "), holding {";
    for (const std::string& certificate : verdict.stored) {
        *out << " " << certificate << ";";
    }
    *out << " }";
}

Verdict verdictOf(X509_STORE* store, X509* certificate) {
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verification(X509_STORE_CTX_new(),
                                                                                       &X509_STORE_CTX_free);
    Verdict verdict;
    // A function that returns a value cannot use a fatal assertion, so the failure is recorded and
    // the default verdict returned.
    if (X509_STORE_CTX_init(verification.get(), store, certificate, nullptr) != 1) {
        ADD_FAILURE() << "no verification context";
        return verdict;
    }
    // Verifying runs the store's look-ups, which add the certificates they load to the store. The
    // objects are therefore read after this call; before it, a store fed by hashed directories
    // would look empty.
    verdict.verified = X509_verify_cert(verification.get());
    verdict.error = X509_STORE_CTX_get_error(verification.get());
    STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The pointer is borrowed from the store. It is null for an object that is a revocation
        // list, which is then left out.
        if (X509* const stored = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            verdict.stored.push_back(identityOf(stored));
        }
    }
    std::sort(verdict.stored.begin(), verdict.stored.end());
    // Failed look-ups leave entries in the thread's OpenSSL error queue; clearing it keeps one
    // verdict's errors from showing up in whatever the thread does next.
    ERR_clear_error();
    return verdict;
}

// Two hashed directories and what a layout may put in them: the issuer of the test's server
// certificate, another CA, and an impostor with the issuer's name and a key of its own.
struct Hashed {
    explicit Hashed(const test::TestCertificates& certificates)
        : first(certificates.directory() + "/first"),
          second(certificates.directory() + "/second"),
          issuer(test::readFile(certificates.caFile())),
          other(test::readFile(certificates.untrustedCaFile())),
          impostor(test::readFile(certificates.issueImpostorCa("impostor"))) {
        std::filesystem::create_directory(first);
        std::filesystem::create_directory(second);
        const X509Pointer certificate = certificateIn(issuer);
        char name[16];
        // The hash is that of the issuer's subject, the name a verification of the server's
        // certificate looks for. The impostor bears the same name and so has the same hash; the
        // other CA's certificate is put under this hash on purpose by some layouts.
        std::snprintf(name, sizeof name, "%08lx",
                      X509_NAME_hash_ex(X509_get_subject_name(certificate.get()), nullptr, nullptr, nullptr));
        hash = name;
    }

    // The directory's file of the issuer's name with that number.
    std::string entry(const std::string& directory, int index) const {
        // For a hash of 1a2b3c4d and index 0 the result is "<directory>/1a2b3c4d.0".
        return directory + "/" + hash + "." + std::to_string(index);
    }

    std::string first;
    std::string second;
    std::string issuer;
    std::string other;
    std::string impostor;
    std::string hash;
    // Left empty by the constructor. A test must set it before it runs a layout that reads it, as
    // DefaultDirectoryTest does.
    std::string keyFile;
};

// AS_THE_USER_MAY_READ is for a file with no permissions: root reads it all the same and an
// ordinary user does not, so the outcome is worked out when the test runs.
enum class Expected { VERIFIES, FAILS, AS_THE_USER_MAY_READ };

struct HashedLayout {
    const char* what;
    std::function<void(const Hashed& hashed)> make;
    // What the TLS library makes of the layout, which keeps the case what it is named for.
    Expected expected;
};

void PrintTo(const HashedLayout& layout, std::ostream* out) { *out << layout.what; }

// A layout whose first directory has the issuer as "<hash>.1", after a "<hash>.0" that makeFirst
// makes at the path given.
std::function<void(const Hashed& hashed)> beforeTheIssuer(
    std::function<void(const Hashed& hashed, const std::string& path)> makeFirst) {
    // The function is captured by value, since the returned layout is called long after the
    // parameter is gone.
    return [makeFirst](const Hashed& hashed) {
        makeFirst(hashed, hashed.entry(hashed.first, 0));
        writeText(hashed.entry(hashed.first, 1), hashed.issuer);
    };
}

// The expectations follow from how the look-up walks a directory: it loads "<hash>.0", "<hash>.1"
// and so on, and stops at the first number that is missing or does not load. A file that loads but
// holds another CA does not stop it. If the name has not been found by then, the next directory is
// tried.
const HashedLayout kHashedLayouts[] = {
    {"the issuer in the first directory", [](const Hashed& h) { writeText(h.entry(h.first, 0), h.issuer); },
     Expected::VERIFIES},
    {"the issuer in the second directory", [](const Hashed& h) { writeText(h.entry(h.second, 0), h.issuer); },
     Expected::VERIFIES},
    {"a directory named like the hash, then the issuer",
     beforeTheIssuer([](const Hashed&, const std::string& path) { std::filesystem::create_directory(path); }),
     Expected::FAILS},
    {"a directory named like the hash in the first directory, the issuer in the second",
     [](const Hashed& h) {
         std::filesystem::create_directory(h.entry(h.first, 0));
         writeText(h.entry(h.second, 0), h.issuer);
     },
     Expected::VERIFIES},
    {"an empty file, then the issuer",
     beforeTheIssuer([](const Hashed&, const std::string& path) { writeText(path, ""); }), Expected::FAILS},
    {"garbage, then the issuer",
     beforeTheIssuer([](const Hashed&, const std::string& path) { writeText(path, garbage(4096)); }), Expected::FAILS},
    {"another CA, then the issuer",
     beforeTheIssuer([](const Hashed& h, const std::string& path) { writeText(path, h.other); }), Expected::VERIFIES},
    {"another CA and a broken block, then the issuer",
     beforeTheIssuer([](const Hashed& h, const std::string& path) { writeText(path, h.other + kBrokenBlock); }),
     Expected::FAILS},
    {"the issuer and text after it", [](const Hashed& h) { writeText(h.entry(h.first, 0), h.issuer + "the end\n"); },
     Expected::VERIFIES},
    {"the issuer after a gap in the numbers", [](const Hashed& h) { writeText(h.entry(h.first, 1), h.issuer); },
     Expected::FAILS},
    {"a dangling symbolic link, then the issuer", beforeTheIssuer([](const Hashed& h, const std::string& path) {
         // The target does not exist, so following the link finds nothing and the number counts as
         // missing, which ends the walk before "<hash>.1".
         std::filesystem::create_symlink(h.first + "/nowhere.pem", path);
     }),
     Expected::FAILS},
    {"a symbolic link to the issuer",
     [](const Hashed& h) {
         // The target's own name is not a hashed one, so the issuer can be found through the link
         // alone.
         writeText(h.first + "/issuer.pem", h.issuer);
         std::filesystem::create_symlink(h.first + "/issuer.pem", h.entry(h.first, 0));
     },
     Expected::VERIFIES},
    {"an impostor in the first directory, the issuer in the second",
     [](const Hashed& h) {
         // A certificate with the right name ends the search in the first directory, so the issuer
         // in the second is not reached. With both in one directory, as in the next layout, both
         // are loaded and the one whose key fits can be chosen.
         writeText(h.entry(h.first, 0), h.impostor);
         writeText(h.entry(h.second, 0), h.issuer);
     },
     Expected::FAILS},
    {"an impostor, then the issuer",
     beforeTheIssuer([](const Hashed& h, const std::string& path) { writeText(path, h.impostor); }),
     Expected::VERIFIES},
    {"the issuer in a file nobody may read, the impostor after it",
     [](const Hashed& h) {
         // A user who cannot read ".0" stops there and gets no issuer. A look-up that went on to
         // ".1" would load the impostor, and the verdict's list of stored certificates would give
         // it away. Root reads ".0" and the certificate verifies.
         writeText(h.entry(h.first, 0), h.issuer);
         std::filesystem::permissions(h.entry(h.first, 0), std::filesystem::perms::none);
         writeText(h.entry(h.first, 1), h.impostor);
     },
     Expected::AS_THE_USER_MAY_READ},
};

class HashedDirectoriesTest : public testing::TestWithParam<HashedLayout> {};

// The same directories given to the TLS library's own hashed-directory lookup and to the
// library's: the server's certificate gets the same verdict, and the stores end up holding the
// same certificates.
TEST_P(HashedDirectoriesTest, LookIssuersUpAsTheTlsLibraryDoes) {
    const HashedLayout& layout = GetParam();
    test::TestCertificates certificates;
    const Hashed hashed(certificates);
    layout.make(hashed);
    // Empty and repeated entries of the list are skipped.
    const std::string directories = hashed.first + "::" + hashed.first + ":" + hashed.second;
    const X509Pointer server = certificateIn(test::readFile(certificates.server().certificateFile));
    ASSERT_NE(server, nullptr);

    // Each side has a store of its own, because a verification adds what it looks up: in a shared
    // store the second verdict would profit from the first one's certificates.
    const StorePointer theirs(X509_STORE_new(), &X509_STORE_free);
    ASSERT_EQ(X509_STORE_load_locations(theirs.get(), nullptr, directories.c_str()), 1);
    const Verdict expected = verdictOf(theirs.get(), server.get());
    const StorePointer ours(X509_STORE_new(), &X509_STORE_free);
    agent::trust::addTrustDirectories(ours.get(), directories, lookupReader());
    const Verdict verdict = verdictOf(ours.get(), server.get());

    EXPECT_EQ(verdict, expected);
    // Equal verdicts alone would also come from a layout that no longer shows what it was made
    // for, so OpenSSL's result is checked against the case too. For the unreadable file, access()
    // tells whether this process may read it.
    const bool verifies = layout.expected == Expected::AS_THE_USER_MAY_READ
                              ? ::access(hashed.entry(hashed.first, 0).c_str(), R_OK) == 0
                              : layout.expected == Expected::VERIFIES;
    EXPECT_EQ(expected.verified == 1, verifies) << "the TLS library no longer makes of the layout what it is named for";
}

INSTANTIATE_TEST_SUITE_P(Layouts, HashedDirectoriesTest, testing::ValuesIn(kHashedLayouts));

// SSL_CERT_FILE naming what cannot be read: the TLS library's default trust skips the file and
// goes on with SSL_CERT_DIR, and so does the library's.
TEST(DefaultTrustTest, SkipsAFileItCannotReadAsTheTlsLibraryDoes) {
    test::TestCertificates certificates;
    const std::string empty = certificates.directory() + "/empty.pem";
    writeText(empty, "");
    const std::string broken = certificates.directory() + "/broken.pem";
    writeText(broken, kBrokenBlock);
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"a directory", certificates.directory()},
        {"a missing file", certificates.directory() + "/missing.pem"},
        {"an empty file", empty},
        {"a broken block", broken},
    };
    const X509Pointer server = certificateIn(test::readFile(certificates.server().certificateFile));
    ASSERT_NE(server, nullptr);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // Set anew in each round, and before either store is filled, because both loaders take the
        // paths from the environment. The directory of CAs is the same throughout and only the
        // file changes.
        const DefaultTrustPaths paths(testCase.file, certificates.caDirectory());
        const StorePointer theirs(X509_STORE_new(), &X509_STORE_free);
        ASSERT_EQ(X509_STORE_set_default_paths(theirs.get()), 1);
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                        &SSL_CTX_free);

        readDefaultTrust(SSL_CTX_get_cert_store(context.get()));

        const Verdict verdict = verdictOf(SSL_CTX_get_cert_store(context.get()), server.get());
        EXPECT_EQ(verdict, verdictOf(theirs.get(), server.get()));
        // Two loaders that both gave up at the bad file would have equal verdicts; success shows
        // that the directory was used after it.
        EXPECT_EQ(verdict.verified, 1);
    }
}

// The issuer as DER, the way a store look-up reads any file.
std::string derOf(const std::string& pem) {
    const X509Pointer certificate = certificateIn(pem);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy. A negative length, its sign of failure, is taken as 0 below.
    const int length = i2d_X509(certificate.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(length, 0)));
    OPENSSL_free(der);
    return bytes;
}

std::string upperCase(std::string text) {
    // The parameter is an unsigned char because toupper is undefined for negative values other
    // than EOF. Digits stay as they are: "1a2b3c4d" becomes "1A2B3C4D".
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct DefaultLayout {
    const char* what;
    // Lays the first directory out; returns what SSL_CERT_DIR names.
    std::function<std::string(const Hashed& hashed)> make;
    // What the TLS library makes of it, which keeps the case what it is named for.
    bool verifies;
};

void PrintTo(const DefaultLayout& layout, std::ostream* out) { *out << layout.what; }

// Most of these layouts put the issuer where the numbered walk from "<hash>.0" does not find it,
// so a success has to come from the store look-up. The layouts that are to fail mark the limits of
// that look-up.
const DefaultLayout kDefaultLayouts[] = {
    {"the issuer at <hash>.1 with no <hash>.0",
     [](const Hashed& h) {
         writeText(h.entry(h.first, 1), h.issuer);
         return h.first;
     },
     true},
    {"the issuer under an upper-case hash",
     [](const Hashed& h) {
         writeText(h.first + "/" + upperCase(h.hash) + ".0", h.issuer);
         return h.first;
     },
     true},
    {"the issuer at <hash>.00",
     [](const Hashed& h) {
         writeText(h.first + "/" + h.hash + ".00", h.issuer);
         return h.first;
     },
     true},
    {"the issuer at <hash>.r0",
     [](const Hashed& h) {
         writeText(h.first + "/" + h.hash + ".r0", h.issuer);
         return h.first;
     },
     true},
    {"the issuer as DER at <hash>.0",
     [](const Hashed& h) {
         writeText(h.entry(h.first, 0), derOf(h.issuer));
         return h.first;
     },
     true},
    {"the issuer under a name of another form",
     [](const Hashed& h) {
         // Neither name ends in a plain number: one has a letter after it, the other has none at
         // all. With both in the directory, accepting either form would make the certificate
         // verify and fail the case.
         writeText(h.first + "/" + h.hash + ".0x", h.issuer);
         writeText(h.first + "/" + h.hash + ".", h.issuer);
         return h.first;
     },
     false},
    {"SSL_CERT_DIR naming the issuer's PEM file",
     [](const Hashed& h) {
         writeText(h.first + "/issuer.pem", h.issuer);
         return h.first + "/issuer.pem";
     },
     true},
    {"SSL_CERT_DIR naming a file of another CA and the issuer",
     [](const Hashed& h) {
         // The issuer comes second, so the look-up has to read on past a certificate that does not
         // match.
         writeText(h.first + "/both.pem", h.other + h.issuer);
         return h.first + "/both.pem";
     },
     true},
    {"SSL_CERT_DIR naming a file with a key before the issuer",
     [](const Hashed& h) {
         writeText(h.first + "/keyed.pem", test::readFile(h.keyFile) + h.issuer);
         return h.first + "/keyed.pem";
     },
     false},
    {"SSL_CERT_DIR as a file: URI of the directory",
     [](const Hashed& h) {
         // Numbered 1 on purpose. The hashed look-up splits the value at its colon, and what
         // follows, "//" and the absolute path, still names the directory, so a "<hash>.0" would
         // be found there without the URI being understood at all.
         writeText(h.entry(h.first, 1), h.issuer);
         return "file://" + h.first;
     },
     true},
    {"SSL_CERT_DIR naming two directories, the issuer at <hash>.1 of the second",
     [](const Hashed& h) {
         // The hashed look-up splits the list but stops at the missing "<hash>.0", while the store
         // look-up takes the whole value as one name, which matches no directory. Neither finds
         // the issuer.
         writeText(h.entry(h.second, 1), h.issuer);
         return h.first + ":" + h.second;
     },
     false},
};

class DefaultDirectoryTest : public testing::TestWithParam<DefaultLayout> {};

// SSL_CERT_DIR laid out in ways the hashed-directory look-up alone does not read: OpenSSL's
// default paths also look the issuer up through its store look-up, and so does the library.
TEST_P(DefaultDirectoryTest, LooksIssuersUpAsTheDefaultPathsOfTheTlsLibraryDo) {
    const DefaultLayout& layout = GetParam();
    test::TestCertificates certificates;
    Hashed hashed(certificates);
    // Must come before layout.make below, which may read this file. SSL_CERT_FILE names a missing
    // file there, so that the issuer can come from SSL_CERT_DIR alone.
    hashed.keyFile = certificates.server().privateKeyFile;
    const DefaultTrustPaths paths(certificates.directory() + "/missing.pem", layout.make(hashed));
    const X509Pointer server = certificateIn(test::readFile(certificates.server().certificateFile));
    ASSERT_NE(server, nullptr);

    const StorePointer theirs(X509_STORE_new(), &X509_STORE_free);
    ASSERT_EQ(X509_STORE_set_default_paths(theirs.get()), 1);
    const Verdict expected = verdictOf(theirs.get(), server.get());
    const StorePointer ours(X509_STORE_new(), &X509_STORE_free);
    readDefaultTrust(ours.get());
    const Verdict verdict = verdictOf(ours.get(), server.get());

    EXPECT_EQ(verdict, expected);
    EXPECT_EQ(expected.verified == 1, layout.verifies)
        << "the TLS library no longer makes of the layout what it is named for";
}

INSTANTIATE_TEST_SUITE_P(Layouts, DefaultDirectoryTest, testing::ValuesIn(kDefaultLayouts));

// A configured trust file that cannot be read says why; the TLS library's PEM reader alone would
// take the failed read for the end of the file.
TEST(TrustFileTest, AFileThatCannotBeReadGivesItsReason) {
    test::TestCertificates certificates;
    const std::string broken = certificates.directory() + "/broken.pem";
    writeText(broken, test::readFile(certificates.caFile()) + kBrokenBlock);
    // A directory can be opened for reading and fails only at the first read, with EISDIR, whereas
    // a missing file fails at the open. An error of the PEM reader is expected as OpenSSL's packed
    // code in Asio's SSL category.
    const struct {
        const char* what;
        std::string file;
        boost::system::error_code error;
    } cases[] = {
        {"a directory", certificates.directory(), {EISDIR, boost::system::system_category()}},
        {"a missing file", certificates.directory() + "/missing.pem", {ENOENT, boost::system::system_category()}},
        {"a broken block after a certificate",
         broken,
         {static_cast<int>(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_BASE64_DECODE)), boost::asio::error::get_ssl_category()}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const StorePointer store(X509_STORE_new(), &X509_STORE_free);
        boost::system::error_code error;

        agent::trust::addTrustFile(store.get(), testCase.file, error);

        EXPECT_EQ(error, testCase.error) << error.message();
        // In the broken-block case a good certificate comes first, so an empty store shows that a
        // file is taken as a whole or not at all.
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
        // The queue belongs to the thread and addTrustFile is called on this one, so an entry left
        // behind would be seen here, as it would by the next TLS call to look at the queue.
        EXPECT_EQ(ERR_peek_error(), 0ul) << "the read leaves nothing in the thread's error queue";
    }
}

// The file is a pipe the test fills while the library reads it: the heap the reading holds is
// seen at every step, and stays far below the file's size.
TEST(TrustFileTest, ReadingALargeFileOfGarbageHoldsNoMoreThanItKeeps) {
    // 256 chunks of 64 KiB make 16 MiB in all, against a bound of 1 MiB: a reader that kept the
    // whole file would exceed it sixteen times over.
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr int kChunks = 256;
    constexpr long long kHeldBound = 1024 * 1024;
    test::TestCertificates certificates;
    const std::string file = certificates.directory() + "/garbage.pem";
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    const StorePointer store(X509_STORE_new(), &X509_STORE_free);
    const std::string chunk = garbage(kChunk);

    std::future<boost::system::error_code> read = std::async(std::launch::async, [&] {
        boost::system::error_code error;
        agent::trust::addTrustFile(store.get(), file, error);
        return error;
    });
    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Taken after the chunk was allocated and the pipe opened at both ends, so the chunk itself
    // does not count as growth.
    const long long before = test::liveHeapBytes();
    long long peak = before;
    for (int i = 0; i < kChunks; ++i) {
        for (std::size_t written = 0; written < chunk.size();) {
            // A write blocks while the pipe is full, so the test cannot run ahead of the reader by
            // more than the pipe holds, and each heap sample falls in the middle of the reading. A
            // write may take only part of the bytes, so the loop goes on from where it stopped;
            // the assertion on the count ensures progress.
            const ssize_t count = ::write(writer, chunk.data() + written, chunk.size() - written);
            ASSERT_GT(count, 0);
            written += static_cast<std::size_t>(count);
        }
        peak = std::max(peak, test::liveHeapBytes());
    }
    ::close(writer);

    // Reaching the end of the file without a certificate is an error, not an empty success. The
    // writer is closed before this get(), since the reader needs the end of file to finish.
    EXPECT_EQ(read.get(),
              boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, X509_R_NO_CERTIFICATE_OR_CRL_FOUND)),
                                        boost::asio::error::get_ssl_category()));
    EXPECT_LT(peak - before, kHeldBound) << "held while reading " << kChunk * kChunks << " bytes";
}

}  // namespace
}  // namespace vln
