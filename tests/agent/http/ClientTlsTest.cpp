// HTTPS to the controller: which trust each configuration gives, that verification failures
// stop the exchange before any data is sent, and the trust log lines.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/http/Client.h"
#include "agent/trust/CertificateData.h"
#include "agent/trust/ControllerTrust.h"
#include "agent/trust/TrustFiles.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextOf.h"

namespace vln {
namespace test {
namespace {

using agent::http::Client;
using agent::http::Request;

constexpr char kBundleLoaded[] = "successfully loaded the default cert file (";

using StorePointer = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Ends the read stuck opening the pipe, which nobody wrote: the reads of the process queue behind
// it, the next tests' among them.
void releaseStuckRead(const std::string& fifo) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
        ::close(writer);
    }
}

class ClientTls : public ::testing::Test {
protected:
    std::unique_ptr<Client> makeClient(const ControllerStandIn& standIn, const std::string& certificateFile,
                                       const std::string& certificateDir) {
        agent::ControllerInfo info = controllerAt(standIn);
        info.certificateFile = certificateFile;
        info.certificateDir = certificateDir;
        return std::make_unique<Client>(delegate, info, analyticsAt(standIn), logger);
    }

    // An HTTPS stand-in with the test CA's server certificate, answering metric data with "secure".
    std::unique_ptr<ControllerStandIn> secureStandIn() const {
        auto standIn = std::make_unique<ControllerStandIn>(certificates.server());
        standIn->respond(kMetricDataPath, StandInResponse::ok("secure"));
        return standIn;
    }

    CapturingLogger logger;
    CompletingDelegate delegate;
    TestCertificates certificates;
};

TEST_F(ClientTls, TrustsTheConfiguredCertificateFileOrDirectory) {
    struct Case {
        const char* what;
        std::string file;
        std::string directory;
        std::string line;
    } const cases[] = {
        {"file", certificates.caFile(), "", "loading certificate file " + certificates.caFile()},
        {"directory", "", certificates.caDirectory(), "loading certificate directory " + certificates.caDirectory()},
        {"both: the file wins", certificates.caFile(), "/nonexistent",
         "loading certificate file " + certificates.caFile()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        const auto standIn = secureStandIn();
        auto client = makeClient(*standIn, testCase.file, testCase.directory);

        for (int i = 0; i < 2; ++i) {
            const Outcome outcome = exchangeOnce(*client, metricDataRequest());
            EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
            EXPECT_EQ(outcome.body, "secure");
        }

        EXPECT_EQ(standIn->connectionCount(), 2u);
        EXPECT_EQ(logger.count(testCase.line), 1u);
        EXPECT_EQ(logger.count("loading certificate"), 1u);
        EXPECT_FALSE(logger.contains(kBundleLoaded));
        EXPECT_FALSE(logger.contains("refused: "));
        EXPECT_EQ(standIn->requests().at(0).basicCredentials(), std::string("orrisant-agent@ACCT:") + kAccessKey);
    }
}

// The HTTP library reports every refused certificate as one error code ("Unknown error
// 167772294"); the TLS library's reason names the check that failed, the dates before the host
// name.
TEST_F(ClientTls, RefusesAServerItCannotVerifyBeforeSendingAnythingAndLogsWhy) {
    const TlsServerFiles expired =
        certificates.issueServerCertificate("expired", {"localhost"}, {"127.0.0.1"}, true, true);
    const TlsServerFiles expiredElsewhere =
        certificates.issueServerCertificate("expired-elsewhere", {"wrong-host.invalid"}, {}, true, true);
    const TlsServerFiles notYetValid =
        certificates.issueDatedServerCertificate("not-yet-valid", "20990101000000Z", "21000101000000Z");
    const TlsServerFiles badNotBefore =
        certificates.issueDatedServerCertificate("bad-not-before", "2020010100000AZ", "21000101000000Z");
    const TlsServerFiles badNotAfter =
        certificates.issueDatedServerCertificate("bad-not-after", "20200101000000Z", "21000101000000+");
    const TlsServerFiles lenientNotAfter =
        certificates.issueDatedServerCertificate("lenient-not-after", "20200101000000Z", "21000101000000.5Z");
    struct Case {
        const char* what;
        const TlsServerFiles& server;
        const char* reason;
    } const cases[] = {
        {"untrusted issuer", certificates.untrustedServer(), "unable to get local issuer certificate"},
        {"certificate for another host", certificates.wrongHostServer(), "IP address mismatch"},
        {"expired certificate", expired, "certificate has expired"},
        {"expired certificate for another host", expiredElsewhere, "certificate has expired"},
        {"certificate not valid yet", notYetValid, "certificate is not yet valid"},
        {"malformed notBefore", badNotBefore, "format error in certificate's notBefore field"},
        {"malformed notAfter", badNotAfter, "format error in certificate's notAfter field"},
        {"notAfter with a fraction of a second", lenientNotAfter, "format error in certificate's notAfter field"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        ControllerStandIn standIn{testCase.server};
        auto client = makeClient(standIn, certificates.caFile(), "");

        const Outcome outcome = exchangeOnce(*client, metricDataRequest());

        EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(standIn.requestCount(), 0u);
        EXPECT_EQ(logger.count("request had HTTP exception: \""), 1u);
        EXPECT_EQ(logger.count(std::string("certificate of 127.0.0.1 refused: ") + testCase.reason), 1u);
    }
}

// A trust holding a CA both out of date and re-issued in date with the same key accepts what that
// key signed, whichever of the two the TLS library's issuer search meets first: the search
// prefers the one in date; the CA only out of date is refused.
TEST_F(ClientTls, TrustsACaReissuedInDateBesideItsExpiredCertificate) {
    const std::string expiredCa = certificates.reissueTrustedCa("expired-ca", true);
    const std::string renewedCa = certificates.reissueTrustedCa("renewed-ca", false);
    const auto trustFile = [this](const std::string& name, std::initializer_list<std::string> parts) {
        const std::string path = certificates.directory() + "/" + name;
        std::ofstream file(path);
        for (const auto& part : parts) {
            file << std::ifstream(part).rdbuf();
        }
        return path;
    };
    const std::string hashedDirectory = certificates.directory() + "/renewed-dir";
    std::filesystem::create_directory(hashedDirectory);
    const std::string hashedName = std::filesystem::directory_iterator(certificates.caDirectory())->path().stem();
    std::filesystem::copy_file(expiredCa, hashedDirectory + "/" + hashedName + ".0");
    std::filesystem::copy_file(renewedCa, hashedDirectory + "/" + hashedName + ".1");
    struct Case {
        const char* what;
        std::string file;
        std::string directory;
        const char* reason;  // null when the exchange succeeds
    } const cases[] = {
        {"expired first", trustFile("expired-renewed.pem", {expiredCa, renewedCa}), "", nullptr},
        {"renewed first", trustFile("renewed-expired.pem", {renewedCa, expiredCa}), "", nullptr},
        {"hashed directory, expired first", "", hashedDirectory, nullptr},
        {"only expired", expiredCa, "", "certificate has expired"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        const auto standIn = secureStandIn();
        auto client = makeClient(*standIn, testCase.file, testCase.directory);

        const Outcome outcome = exchangeOnce(*client, metricDataRequest());

        if (testCase.reason == nullptr) {
            EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
            EXPECT_EQ(outcome.body, "secure");
            EXPECT_FALSE(logger.contains("refused: "));
        } else {
            EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
            EXPECT_EQ(standIn->requestCount(), 0u);
            EXPECT_EQ(logger.count(std::string("certificate of 127.0.0.1 refused: ") + testCase.reason), 1u);
        }
    }
}

// A pinned trust that cannot be loaded refuses the controller at every connection, even
// though the default trust (here: the test CA) would accept it; neither the directory after
// a failed file nor the built-in bundle stands in.
TEST_F(ClientTls, RefusesTheControllerWhenTheConfiguredTrustCannotBeLoaded) {
    const std::string missing = certificates.directory() + "/missing.pem";
    const std::string notPem = certificates.directory() + "/not-pem.txt";
    std::ofstream(notPem) << "no certificate here\n";
    struct Case {
        const char* what;
        std::string file;
        std::string directory;
        std::string errorLine;
    } const cases[] = {
        {"missing file", missing, certificates.caDirectory(), "loading certificate failed from " + missing + ": "},
        {"file without certificates", notPem, "", "loading certificate failed from " + notPem + ": "},
        {"directory given as file", certificates.caDirectory(), "",
         "loading certificate failed from " + certificates.caDirectory() + ": Is a directory"},
        {"missing directory", "", missing, "adding verify path " + missing + " for certificate failed: "},
        {"file given as directory", "", certificates.caFile(),
         "adding verify path " + certificates.caFile() + " for certificate failed: "},
    };
    // The system's default trust, which the HTTP library loads into every TLS context.
    const EnvironmentVariable defaultTrust("SSL_CERT_FILE", certificates.caFile());
    ASSERT_EQ(exchangeOnce(*makeClient(*secureStandIn(), "", ""), metricDataRequest()).type, Request::RESPONSE_RECEIVED)
        << "the default trust must accept the stand-in for this test to mean anything";
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        const auto standIn = secureStandIn();
        auto client = makeClient(*standIn, testCase.file, testCase.directory);

        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(exchangeOnce(*client, metricDataRequest()).type, Request::RESPONSE_ERROR);
        }

        EXPECT_EQ(standIn->requestCount(), 0u);
        std::size_t errorLines = 0;
        for (const auto& line : logger.lines()) {
            if (line.message.find(testCase.errorLine) != std::string::npos) {
                EXPECT_EQ(line.level, agent::LogLevel::ERROR);
                EXPECT_NE(line.message.find("not connecting to the controller without the configured trust"),
                          std::string::npos);
                ++errorLines;
            }
        }
        EXPECT_EQ(errorLines, 2u);
        // The handshake refused by a context that trusts nothing names no cause of its own.
        EXPECT_FALSE(logger.contains("refused: "));
        EXPECT_EQ(logger.count("loading certificate file ") + logger.count("loading certificate directory "), 1u);
        EXPECT_FALSE(logger.contains(kBundleLoaded));
    }
}

TEST_F(ClientTls, TheBuiltInBundleIsTheMachinesCaStoreLoadedWhole) {
    const std::string& bundle = agent::get_certificate_data();
    EXPECT_EQ(bundle, readFile("/etc/ssl/certs/ca-certificates.crt"));

    const StorePointer store(X509_STORE_new(), &X509_STORE_free);
    agent::trust::logBundleLoad(logger, agent::trust::addCertificatesFromBundle(bundle, store.get()));

    const std::regex blocks("-----BEGIN CERTIFICATE-----");
    const auto total =
        std::distance(std::sregex_iterator(bundle.begin(), bundle.end(), blocks), std::sregex_iterator());
    const auto skipped = logger.count("cert already in hash table, skipping");
    ASSERT_GT(total, 100);
    EXPECT_EQ(logger.count(kBundleLoaded + std::to_string(total - skipped) + " certificates)"), 1u);
}

TEST_F(ClientTls, ReadsOnlyTheCertificateBlocksOfABundleAndStopsAtABrokenOne) {
    const std::string trusted = readFile(certificates.caFile());
    const std::string other = readFile(certificates.untrustedCaFile());
    const StorePointer store(X509_STORE_new(), &X509_STORE_free);

    agent::trust::logBundleLoad(
        logger, agent::trust::addCertificatesFromBundle(
                    "# comment\n\nFirst CA\n========\n" + trusted + "\nSecond CA\n=====\n" + other, store.get()));
    EXPECT_EQ(logger.count(std::string(kBundleLoaded) + "2 certificates)"), 1u);

    logger.clear();
    agent::trust::logBundleLoad(
        logger, agent::trust::addCertificatesFromBundle(
                    "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + trusted, store.get()));
    EXPECT_EQ(logger.count("loading default certificate failed: "), 1u);
    EXPECT_FALSE(logger.contains(kBundleLoaded));
}

TEST_F(ClientTls, KeepsTheDefaultWorkaroundsOfTheTlsLibrary) {
    agent::trust::ControllerTrust trust(certificates.caFile(), "", agent::trust::ControllerTrust::kDefaultReadBound);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);

    const agent::trust::TrustWait wait(pplx::cancellation_token::none(), trust.readBound(), Client::kDefaultTimeout);
    trust.configure(context, wait, [this](const agent::trust::ControllerTrust::LogStep& step) { step(logger); });

    EXPECT_EQ(SSL_CTX_get_options(context.native_handle()) & SSL_OP_ALL, static_cast<std::uint64_t>(SSL_OP_ALL));
}

// A trust read that never returns (a pipe nobody writes) fails its exchange once the wait for
// it passes its bound, naming the file as still read; the next exchange waits for the same read
// and fails, its own read queued behind it, and the client goes without waiting for the read.
TEST_F(ClientTls, AnExchangeGivesUpATrustReadThatNeverReturns) {
    constexpr std::chrono::milliseconds kReadBound{200};
    const std::string stuck = certificates.directory() + "/stuck";
    std::filesystem::create_directory(stuck);
    std::string hashedName;
    for (const auto& entry : std::filesystem::directory_iterator(certificates.caDirectory())) {
        hashedName = entry.path().filename().string();
    }
    struct Case {
        const char* what;
        std::string fifo;
        std::string defaultFile;
        std::string file;
        std::string directory;
        std::string line;
    } const cases[] = {
        // With the file configured: the built-in bundle the read parses once released would hold the next case's.
        {"SSL_CERT_FILE", stuck + "/default.pem", stuck + "/default.pem", certificates.caFile(), "",
         "gave up after 200 ms waiting for the trust read of " + stuck + "/default.pem, which is still going"},
        {"the configured file", stuck + "/configured.pem", "/nonexistent.pem", stuck + "/configured.pem", "",
         "gave up after 200 ms waiting for the trust read of " + stuck + "/configured.pem, which is still going"},
        {"an entry of the configured directory", stuck + "/" + hashedName, "/nonexistent.pem", "", stuck,
         "gave up waiting for the trust read of " + stuck + "/" + hashedName + ", which is still going"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        ASSERT_EQ(::mkfifo(testCase.fifo.c_str(), 0600), 0);
        const EnvironmentVariable defaultFile("SSL_CERT_FILE", testCase.defaultFile);
        const auto standIn = secureStandIn();
        agent::ControllerInfo info = controllerAt(*standIn);
        info.certificateFile = testCase.file;
        info.certificateDir = testCase.directory;
        auto client = std::make_unique<Client>(delegate, info, analyticsAt(*standIn), logger, Client::kDefaultTimeout,
                                               Client::kDefaultWaitBound, kReadBound);

        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = exchangeOnce(*client, metricDataRequest());
            EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
            EXPECT_LT(std::chrono::steady_clock::now() - start, Client::kDefaultTimeout) << "a hang";
        }
        client->abortAllExchanges();
        client.reset();

        EXPECT_EQ(standIn->requestCount(), 0u);
        EXPECT_EQ(logger.count(testCase.line), 1u);
        // One line per exchange: the second's read waited for the read the first gave up.
        EXPECT_EQ(logger.count("trust read of " + testCase.fifo), 1u);
        // The second exchange's, and for the directory's entry, the first's later look-ups'.
        EXPECT_GE(logger.count("not started, queued behind the read of " + testCase.fifo + ", which has not ended"),
                  1u);
        releaseStuckRead(testCase.fifo);
        ::unlink(testCase.fifo.c_str());
    }
}

// The issuer look-ups of a handshake share their exchange's one bound with its trust read: an
// issuer's hashed entry that never gives its bytes (a pipe nobody writes) fails the exchange
// after one bound, not after one bound per look-up, and names the pipe once per kind of wait.
TEST_F(ClientTls, TheIssuerLookUpsOfAnExchangeShareItsOneBound) {
    const std::string stuck = certificates.directory() + "/stuck-issuer";
    std::filesystem::create_directory(stuck);
    std::string hashedName;
    for (const auto& entry : std::filesystem::directory_iterator(certificates.caDirectory())) {
        hashedName = entry.path().filename().string();
    }
    const std::string fifo = stuck + "/" + hashedName;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const EnvironmentVariable defaultFile("SSL_CERT_FILE", "/nonexistent.pem");
    const auto standIn = secureStandIn();
    auto client = makeClient(*standIn, "", stuck);

    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = exchangeOnce(*client, metricDataRequest());
    const auto took = std::chrono::steady_clock::now() - start;
    client->abortAllExchanges();
    client.reset();
    releaseStuckRead(fifo);

    EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
    // Each of the handshake's four look-ups waiting a bound of its own would take 20 s.
    EXPECT_LT(took, 2 * agent::trust::ControllerTrust::kDefaultReadBound) << "a wait per look-up";
    EXPECT_EQ(logger.count("gave up waiting for the trust read of " + fifo + ", which is still going"), 1u);
    EXPECT_LE(logger.count("queued behind the read of " + fifo + ","), 1u);
    EXPECT_EQ(standIn->requestCount(), 0u);
}

// A setting's trust is read once for the exchanges that follow, and read again once its file
// changed.
TEST_F(ClientTls, AChangedTrustFileIsReadAgain) {
    const std::string file = certificates.directory() + "/changing.pem";
    std::ofstream(file) << readFile(certificates.caFile());
    const auto standIn = secureStandIn();
    const auto client = makeClient(*standIn, file, "");
    const auto exchange = [&] {
        const Outcome outcome = exchangeOnce(*client, metricDataRequest());
        EXPECT_EQ(outcome.body, "secure");
        return agent::trust::trustFilesOpened();
    };

    const std::uint64_t first = exchange();
    const std::uint64_t second = exchange();
    std::ofstream(file, std::ios::app) << readFile(certificates.untrustedCaFile());
    const std::uint64_t changed = exchange();

    EXPECT_EQ(second, first);
    EXPECT_GT(changed, second);
}

// A trust file rewritten in place with its modification time put back (cp -p, rsync -t
// --inplace) keeps its identity, size and modification time: the next exchange trusts what it
// holds now, whether the file is the configured one or what a hashed directory's entry names.
TEST_F(ClientTls, ATrustFileRewrittenInPlaceWithItsTimePutBackIsReadAgain) {
    // The trusted CA, then the other one, in files of one size.
    std::string trusted = readFile(certificates.caFile());
    std::string other = readFile(certificates.untrustedCaFile());
    const std::size_t size = std::max(trusted.size(), other.size()) + 1;
    trusted.append(size - trusted.size(), '\n');
    other.append(size - other.size(), '\n');
    const std::string directory = certificates.directory() + "/in-place";
    std::filesystem::create_directory(directory);
    const std::string target = certificates.directory() + "/in-place-target.pem";
    const std::string hashedName = std::filesystem::directory_iterator(certificates.caDirectory())->path().filename();
    std::filesystem::create_symlink(target, directory + "/" + hashedName);
    struct Case {
        const char* what;
        std::string rewritten;
        std::string file;
        std::string directory;
    } const cases[] = {
        {"the configured file", certificates.directory() + "/in-place.pem", certificates.directory() + "/in-place.pem",
         ""},
        {"a hashed entry's target", target, "", directory},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        std::ofstream(testCase.rewritten) << trusted;
        struct stat before {};
        ASSERT_EQ(::stat(testCase.rewritten.c_str(), &before), 0);
        const auto standIn = secureStandIn();
        const auto client = makeClient(*standIn, testCase.file, testCase.directory);
        ASSERT_EQ(exchangeOnce(*client, metricDataRequest()).body, "secure");

        std::ofstream(testCase.rewritten, std::ios::in | std::ios::out) << other;
        const struct timespec times[] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, testCase.rewritten.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(testCase.rewritten.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

        EXPECT_EQ(exchangeOnce(*client, metricDataRequest()).type, Request::RESPONSE_ERROR);
        EXPECT_EQ(logger.count("certificate of 127.0.0.1 refused: unable to get local issuer certificate"), 1u);
    }
}

// Twelve clients, each with a trust file of its own, exchange in turn: each setting's trust is
// read once, for all the exchanges of its client, whatever the number of settings.
TEST_F(ClientTls, EachSettingIsReadOnceWhateverTheirNumber) {
    constexpr int kSettings = 12;
    const auto standIn = secureStandIn();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kSettings; ++i) {
        const std::string file = certificates.directory() + "/setting-" + std::to_string(i) + ".pem";
        std::filesystem::copy_file(certificates.caFile(), file);
        clients.push_back(makeClient(*standIn, file, ""));
    }
    const auto round = [&clients] {
        for (const auto& client : clients) {
            EXPECT_EQ(exchangeOnce(*client, metricDataRequest()).body, "secure");
        }
        return agent::trust::trustFilesOpened();
    };

    const std::uint64_t first = round();
    const std::uint64_t second = round();
    const std::uint64_t third = round();

    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
}

// The trust of a setting goes with the last client that uses it (term releases what the SDK
// holds): a client made after it reads the setting again.
TEST_F(ClientTls, ASettingsTrustGoesWithItsLastClient) {
    using agent::trust::ControllerTrust;
    const auto configure = [this](const ControllerTrust& trust) {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        const agent::trust::TrustWait wait(pplx::cancellation_token::none(), trust.readBound(),
                                           Client::kDefaultTimeout);
        EXPECT_TRUE(trust.configure(context, wait, [this](const ControllerTrust::LogStep& step) { step(logger); }));
        return agent::trust::trustFilesOpened();
    };
    auto first = std::make_unique<ControllerTrust>(certificates.caFile(), "", ControllerTrust::kDefaultReadBound);
    auto second = std::make_unique<ControllerTrust>(certificates.caFile(), "", ControllerTrust::kDefaultReadBound);
    const std::uint64_t read = configure(*first);

    first.reset();
    const std::uint64_t kept = configure(*second);
    second.reset();
    const std::uint64_t readAgain =
        configure(ControllerTrust(certificates.caFile(), "", ControllerTrust::kDefaultReadBound));

    EXPECT_EQ(kept, read);
    EXPECT_GT(readAgain, kept);
}

// The analytics endpoint uses the HTTP library's default trust, not the controller's.
TEST_F(ClientTls, TheAnalyticsEndpointGetsNoCustomTrust) {
    ControllerStandIn standIn{certificates.server()};
    standIn.respond(kAnalyticsPath, StandInResponse::ok("{}"));
    auto client = makeClient(standIn, certificates.caFile(), "");

    const Outcome outcome = exchangeOnce(
        *client, std::make_shared<RecordingRequest>("Analytics data", 1, kAnalyticsPath, "[]", "application/json"));

    EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
    EXPECT_EQ(standIn.requestCount(), 0u);
    EXPECT_FALSE(logger.contains("loading certificate"));
}

}  // namespace
}  // namespace test
}  // namespace vln
