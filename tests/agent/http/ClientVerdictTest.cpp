// The verdict on the controller's certificate, and its reason, are the TLS library's own for the
// same chain, trust and time: chains made here are served over HTTPS by the stand-in, and each
// exchange's outcome is compared with X509_verify_cert on the same chain, trust and time.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/Client.h"
#include "agent/trust/CertificateVerdict.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace test {
namespace client_verdict {
namespace {

using agent::http::Client;
using agent::http::Request;

using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

constexpr std::time_t kDay = 24 * 3600;
// 2026-06-15 12:00:00 UTC, and the same day in the last year written as UTCTime and the first
// written as GeneralizedTime.
constexpr std::time_t kNow = 1781524800;
constexpr std::time_t kNowIn2049 = 2507371200;
constexpr std::time_t kNowIn2050 = 2538907200;
constexpr char kRefused[] = "certificate of 127.0.0.1 refused: ";

// Holds the time that testClock reports. The test sets it to each chain's now before the client
// connects, and the fixture's destructor puts kNow back so that one test's last chain does not set
// the time for the next.
std::time_t s_now = kNow;
std::time_t testClock() { return s_now; }

// Turns a failed library call into an exception. Zero and negative results both count as failure,
// and any positive one passes, so X509_sign, which returns the signature's length, can go through
// it as well as calls that return 1. Pointer tests arrive as 1 or 0.
void check(int result, const char* what) {
    if (result <= 0) {
        throw std::runtime_error(std::string("making the chains: ") + what);
    }
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "a key");
    return key;
}

struct Dates {
    std::time_t notBefore;
    std::time_t notAfter;
};

// Ten days either side of now. With expired, which runs from 20 to 10 days before now, it gives an
// old copy and a renewal whose periods meet at now minus 10 days, so only the renewal covers now.
Dates inDate(std::time_t now) { return {now - 10 * kDay, now + 10 * kDay}; }
Dates expired(std::time_t now) { return {now - 20 * kDay, now - 10 * kDay}; }

// A certificate's extensions as the configuration of the TLS library's tools writes them.
struct Extensions {
    // Left empty, this or usage makes issue omit the extension altogether, which is not the same
    // as writing CA:FALSE or an empty usage.
    std::string basic;
    std::string usage;
    // "hash" derives the subject key identifier from the public key, so certificates made for the
    // same key share it. An explicit hex value gives a renewal an identifier that differs although
    // its key does not.
    std::string keyId = "hash";
    // Extension NIDs with their values, added after the standard ones in this order.
    std::vector<std::pair<int, std::string>> more;
};

Extensions caExtensions() { return {"critical,CA:TRUE", "critical,keyCertSign,cRLSign", "hash", {}}; }

Extensions serverExtensions() {
    return {"critical,CA:FALSE",
            "critical,digitalSignature",
            "hash",
            {{NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}};
}

// A certificate of that common name for key, issued by issuer with issuerKey, or self-signed with
// key when issuer is null.
Certificate issue(const std::string& name, const Key& key, const Certificate& issuer, const Key& issuerKey, Dates dates,
                  const Extensions& extensions) {
    // Counts up over the whole run, so copies with the same name and key still differ in serial,
    // and no issuer gives out one serial twice.
    static long serial = 0;
    Certificate certificate(X509_new(), &X509_free);
    check(certificate != nullptr, "a certificate");
    X509* const made = certificate.get();
    check(X509_set_version(made, X509_VERSION_3), "the version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(made), ++serial), "the serial");
    // ASN1_TIME_set picks the encoding from the year: UTCTime through 2049, GeneralizedTime from
    // 2050. This is how the two late values of now reach both formats.
    check(ASN1_TIME_set(X509_getm_notBefore(made), dates.notBefore) != nullptr, "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(made), dates.notAfter) != nullptr, "notAfter");
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0),
          "the subject");
    // A self-signed certificate is its own signer, so its subject has to be set before the issuer
    // name is copied from it on the next line.
    X509* const signer = issuer ? issuer.get() : made;
    check(X509_set_issuer_name(made, X509_get_subject_name(signer)), "the issuer");
    // The key has to be in place before the extensions are made, because the "hash" key identifier
    // is computed from it.
    check(X509_set_pubkey(made, key.get()), "the key");
    X509V3_CTX context;
    // Gives the extension code both certificates: "hash" reads the subject's key, and
    // "keyid:always" reads the issuer's subject key identifier.
    X509V3_set_ctx(&context, signer, made, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> all{{NID_subject_key_identifier, extensions.keyId}};
    if (!extensions.basic.empty()) {
        all.emplace_back(NID_basic_constraints, extensions.basic);
    }
    if (!extensions.usage.empty()) {
        all.emplace_back(NID_key_usage, extensions.usage);
    }
    if (issuer) {
        // Copies the issuer's key identifier into the certificate. Another copy of that issuer
        // fits as its parent only if it has the same identifier, which the chains with another key
        // identifier depend on. "always" makes issuing fail if the issuer has none.
        all.emplace_back(NID_authority_key_identifier, "keyid:always");
    }
    all.insert(all.end(), extensions.more.begin(), extensions.more.end());
    for (const auto& [nid, value] : all) {
        // There is no configuration database behind this call, so each value must be complete in
        // itself and cannot refer to a named section.
        X509_EXTENSION* const extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
        check(extension != nullptr, value.c_str());
        const int added = X509_add_ext(made, extension, -1);
        // X509_add_ext stores a copy, so the extension is freed here in either case, and before
        // the check, which may throw.
        X509_EXTENSION_free(extension);
        check(added, value.c_str());
    }
    // Signing comes last because the signature covers everything set above. The caller must pass
    // the issuerKey that belongs to issuer: nothing here compares the two.
    check(X509_sign(made, issuer ? issuerKey.get() : key.get(), EVP_sha256()), "the signature");
    return certificate;
}

// Writes the certificates to one file in the order given, which the chains rely on. The file is
// closed on return, so its contents are complete before a reader opens it.
void writePem(const std::string& path, const std::vector<Certificate>& certificates) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "w"), &BIO_free);
    check(file != nullptr, path.c_str());
    for (const Certificate& certificate : certificates) {
        check(PEM_write_bio_X509(file.get(), certificate.get()), path.c_str());
    }
}

// A hashed directory of the certificates, as `openssl rehash` names them, in their order.
void writeHashedDirectory(const std::string& path, const std::vector<Certificate>& certificates) {
    std::filesystem::create_directory(path);
    for (const Certificate& certificate : certificates) {
        // The library looks a certificate up in a directory by the hash of its subject name, so
        // copies of one CA share the same hash and differ only in the number after the dot.
        const unsigned long hash =
            X509_NAME_hash_ex(X509_get_subject_name(certificate.get()), nullptr, nullptr, nullptr);
        // Takes the first free number, leaving no gaps, as a lookup stops at the first missing
        // one. For an expired copy and its renewal of the same name, the first gets .0 and the
        // second .1, which preserves their order.
        for (int index = 0;; ++index) {
            char name[32];
            std::snprintf(name, sizeof name, "/%08lx.%d", hash, index);
            if (!std::filesystem::exists(path + name)) {
                writePem(path + name, {certificate});
                break;
            }
        }
    }
}

// What the server sends (its certificate first), what the client trusts, in that order, and when.
struct Chain {
    std::string what;
    std::vector<Certificate> sent;
    // The private key of the first certificate in sent. The server needs it to complete the
    // handshake.
    Key key;
    std::vector<Certificate> trusted;
    // Chooses which form of the trust both sides load: the hashed directory when true, the single
    // PEM file when false. The test writes both for every chain.
    bool hashedDirectory = false;
    // Used as the verification time in openSslVerdict and as the client's clock, so the two
    // verdicts are for the same moment.
    std::time_t now = kNow;
};

// The TLS library's verdict on a server's chain for a client that connects to 127.0.0.1: empty
// when it verifies, else the reason.
std::string openSslVerdict(const Chain& chain, const std::string& trustFile, const std::string& trustDirectory) {
    // The store starts empty and the default locations are not added, so the chain's own trusted
    // certificates are the only anchors.
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    check(chain.hashedDirectory ? X509_STORE_load_path(store.get(), trustDirectory.c_str())
                                : X509_STORE_load_file(store.get(), trustFile.c_str()),
          "loading the trust");
    // Frees the stack but not the certificates in it, which still belong to the chain's shared
    // pointers. Freeing them as well would release them twice.
    struct FreeStack {
        void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
    };
    const std::unique_ptr<STACK_OF(X509), FreeStack> untrusted(sk_X509_new_null());
    // Starts at 1 because the server's own certificate is passed separately as the one to verify.
    // The rest are only candidates for building the path and are not trusted.
    for (std::size_t i = 1; i < chain.sent.size(); ++i) {
        check(sk_X509_push(untrusted.get(), chain.sent[i].get()), "the chain");
    }
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                                  &X509_STORE_CTX_free);
    check(X509_STORE_CTX_init(context.get(), store.get(), chain.sent.front().get(), untrusted.get()), "the context");
    // Selects the checks for a TLS server's certificate. Without it, a CA limited to client
    // authentication would not be refused for its purpose.
    check(X509_STORE_CTX_set_default(context.get(), "ssl_server"), "the purpose");
    X509_VERIFY_PARAM* const parameters = X509_STORE_CTX_get0_param(context.get());
    check(X509_VERIFY_PARAM_set1_ip_asc(parameters, "127.0.0.1"), "the address");
    // Verifies at the chain's time instead of the system's. The call returns nothing, so there is
    // no result to check.
    X509_VERIFY_PARAM_set_time(parameters, chain.now);
    if (X509_verify_cert(context.get()) == 1) {
        return {};
    }
    // No callback is set, so verification stops at the first error, and that error is the one
    // named here.
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

// The chains: a CA re-issued with its old copy still trusted beside it, in either order, the
// renewal narrowed or with another key identifier; intermediates and cross-certificates sent
// expired beside their renewals; dates equal to now.
std::vector<Chain> chains() {
    std::vector<Chain> made;
    // The keys are made once and shared by every certificate of the same name. A renewal therefore
    // verifies signatures made under its old copy, and what decides between copies is dates,
    // extensions and identifiers, never the signature.
    const Key rootKey = newKey();
    const Key caKey = newKey();
    const Key intermediateKey = newKey();
    const Key serverKey = newKey();
    const Key secondRootKey = newKey();

    const Certificate root = issue("Root CA", rootKey, nullptr, nullptr, inDate(kNow), caExtensions());
    const Certificate oldCa = issue("Renewed CA", caKey, nullptr, nullptr, expired(kNow), caExtensions());
    // Issued from the expired copy, but with a key and name that the later "Renewed CA"
    // certificates share, so any of them with the same key identifier can stand in as its issuer.
    const Certificate server = issue("localhost", serverKey, oldCa, caKey, inDate(kNow), serverExtensions());
    const Certificate intermediate =
        issue("Intermediate CA", intermediateKey, oldCa, caKey, inDate(kNow), caExtensions());
    const Certificate serverBelowIntermediate =
        issue("localhost", serverKey, intermediate, intermediateKey, inDate(kNow), serverExtensions());

    // The plain case: the trusted CA is a renewal and not the very certificate the server's was
    // issued from.
    made.push_back(
        {"in date", {server}, serverKey, {issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), caExtensions())}});
    made.push_back({"only the expired CA", {server}, serverKey, {oldCa}});

    struct Narrowing {
        const char* what;
        Extensions extensions;
    };
    Extensions pathLength = caExtensions();
    // Allows no intermediate CA below this one. The path server, intermediate, CA has one, so it
    // exceeds the limit, while a server directly below the CA would not.
    pathLength.basic = "critical,CA:TRUE,pathlen:0";
    Extensions nameConstraints = caExtensions();
    // Permits only DNS names under other.example, so the server's localhost falls outside.
    nameConstraints.more.emplace_back(NID_name_constraints, "critical,permitted;DNS:other.example");
    Extensions keyUsage = caExtensions();
    // With key usage present but lacking keyCertSign, the renewal may not issue certificates,
    // although its basic constraints still say CA:TRUE.
    keyUsage.usage = "critical,digitalSignature";
    Extensions notCa = caExtensions();
    notCa.basic = "critical,CA:FALSE";
    Extensions clientOnly = caExtensions();
    clientOnly.more.emplace_back(NID_ext_key_usage, "clientAuth");
    const Narrowing narrowings[] = {{"path length 0", pathLength},
                                    {"name constraints", nameConstraints},
                                    {"key usage without certificate signing", keyUsage},
                                    {"CA:FALSE", notCa},
                                    {"client authentication only", clientOnly}};
    for (const Narrowing& narrowing : narrowings) {
        const Certificate renewal = issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), narrowing.extensions);
        // Only the path length needs an intermediate to have any effect. It is recognised by its
        // place in the array, so that entry must stay first.
        const bool belowIntermediate = &narrowing == &narrowings[0];
        const std::vector<Certificate> sent = belowIntermediate
                                                  ? std::vector<Certificate>{serverBelowIntermediate, intermediate}
                                                  : std::vector<Certificate>{server};
        made.push_back(
            {std::string("expired copy, then renewal with ") + narrowing.what, sent, serverKey, {oldCa, renewal}});
        made.push_back(
            {std::string("renewal with ") + narrowing.what + ", then expired copy", sent, serverKey, {renewal, oldCa}});
        // The same pair read from a directory, where the order comes from the file numbers: the
        // expired copy is .0 and the renewal .1.
        made.push_back({std::string("hashed directory: expired copy, then renewal with ") + narrowing.what,
                        sent,
                        serverKey,
                        {oldCa, renewal},
                        true});
    }

    Extensions otherKeyId = caExtensions();
    // Differs from the key's hash, which the server's authority key identifier holds. The renewal
    // then matches the server's issuer by name and key but not by identifier.
    otherKeyId.keyId = "01:02:03:04:05:06:07:08";
    const Certificate renewalOtherId = issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), otherKeyId);
    made.push_back(
        {"expired copy, then renewal with another key identifier", {server}, serverKey, {oldCa, renewalOtherId}});
    made.push_back(
        {"renewal with another key identifier, then expired copy", {server}, serverKey, {renewalOtherId, oldCa}});
    // Joins both differences in one renewal: it does not match by identifier, and its name
    // constraints would exclude localhost if it were used.
    Extensions otherKeyIdConstrained = otherKeyId;
    otherKeyIdConstrained.more.emplace_back(NID_name_constraints, "critical,permitted;DNS:other.example");
    const Certificate renewalOtherIdConstrained =
        issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), otherKeyIdConstrained);
    made.push_back({"expired copy, then constrained renewal with another key identifier",
                    {server},
                    serverKey,
                    {oldCa, renewalOtherIdConstrained}});
    made.push_back({"constrained renewal with another key identifier, then expired copy",
                    {server},
                    serverKey,
                    {renewalOtherIdConstrained, oldCa}});

    const Certificate oldIntermediate =
        issue("Intermediate CA", intermediateKey, root, rootKey, expired(kNow), caExtensions());
    const Certificate newIntermediate =
        issue("Intermediate CA", intermediateKey, root, rootKey, inDate(kNow), caExtensions());
    const Certificate intermediateOtherId =
        issue("Intermediate CA", intermediateKey, root, rootKey, inDate(kNow), otherKeyId);
    // Carries the key identifier shared by the old and new intermediates, so either fits as its
    // issuer. The one with another identifier does not.
    const Certificate serverOfIntermediate =
        issue("localhost", serverKey, oldIntermediate, intermediateKey, inDate(kNow), serverExtensions());
    made.push_back({"expired intermediate sent, its renewal with another key identifier trusted",
                    {serverOfIntermediate, oldIntermediate},
                    serverKey,
                    {root, intermediateOtherId}});
    // This chain and the next send the same certificates and differ only in which intermediate
    // comes first, so they show whether the order sent affects the verdict.
    made.push_back({"expired, then renewed intermediate sent",
                    {serverOfIntermediate, oldIntermediate, newIntermediate},
                    serverKey,
                    {root}});
    made.push_back({"renewed, then expired intermediate sent",
                    {serverOfIntermediate, newIntermediate, oldIntermediate},
                    serverKey,
                    {root}});

    // The second root's key also signed a cross-certificate of its name from the first, expired.
    const Certificate secondRoot =
        issue("Second Root CA", secondRootKey, nullptr, nullptr, inDate(kNow), caExtensions());
    // Has the second root's name, key and key identifier but is signed by the first root. The
    // intermediate below can therefore lead either to the trusted second root or through this
    // expired certificate to the first.
    const Certificate expiredCross =
        issue("Second Root CA", secondRootKey, root, rootKey, expired(kNow), caExtensions());
    const Certificate underSecondRoot =
        issue("Intermediate CA", intermediateKey, secondRoot, secondRootKey, inDate(kNow), caExtensions());
    const Certificate serverUnderSecondRoot =
        issue("localhost", serverKey, underSecondRoot, intermediateKey, inDate(kNow), serverExtensions());
    made.push_back({"cross-signed, the expired cross-certificate sent first",
                    {serverUnderSecondRoot, expiredCross, underSecondRoot},
                    serverKey,
                    {root, secondRoot}});
    // Here the expired cross-certificate is not sent but stands in the trust itself, ahead of the
    // self-signed second root that has the same name and key.
    made.push_back({"cross-signed, the expired cross-certificate trusted first",
                    {serverUnderSecondRoot, underSecondRoot},
                    serverKey,
                    {expiredCross, root, secondRoot}});

    Extensions selfSigned = serverExtensions();
    // Makes issue leave basic constraints out, so the certificate does not say whether it is a CA.
    selfSigned.basic.clear();
    // keyCertSign is needed for the certificate to count as its own issuer, since a key usage
    // without it bars issuing.
    selfSigned.usage = "critical,digitalSignature,keyCertSign";
    const Certificate oldSelf = issue("localhost", serverKey, nullptr, nullptr, expired(kNow), selfSigned);
    const Certificate newSelf = issue("localhost", serverKey, nullptr, nullptr, inDate(kNow), selfSigned);
    made.push_back(
        {"renewed self-signed certificate trusted after its expired copy", {newSelf}, serverKey, {oldSelf, newSelf}});

    // The reverse of the narrowings above: the limit is on the expired copy and the renewal has
    // none. A verdict that applied the old copy's constraints to the renewal would refuse
    // localhost as outside other.example.
    Extensions constrained = caExtensions();
    constrained.more.emplace_back(NID_name_constraints, "critical,permitted;DNS:other.example");
    const Certificate oldConstrained = issue("Renewed CA", caKey, nullptr, nullptr, expired(kNow), constrained);
    const Certificate unconstrained = issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), caExtensions());
    made.push_back(
        {"constrained expired copy, then unconstrained renewal", {server}, serverKey, {oldConstrained, unconstrained}});
    made.push_back({"hashed directory: constrained expired copy, then unconstrained renewal",
                    {server},
                    serverKey,
                    {oldConstrained, unconstrained},
                    true});

    // Dates equal to now.
    const Certificate newCa = issue("Renewed CA", caKey, nullptr, nullptr, inDate(kNow), caExtensions());
    // This chain and the next put now exactly on one end of a one-day period. The expected result
    // comes from the library, so the test states no rule of its own for equality.
    made.push_back({"server's notBefore now",
                    {issue("localhost", serverKey, newCa, caKey, {kNow, kNow + kDay}, serverExtensions())},
                    serverKey,
                    {newCa}});
    made.push_back({"server's notAfter now",
                    {issue("localhost", serverKey, newCa, caKey, {kNow - kDay, kNow}, serverExtensions())},
                    serverKey,
                    {newCa}});
    // Moves the boundary from the server's certificate, which is well within its dates here, to
    // the intermediate that is sent.
    const Certificate intermediateEndingNow =
        issue("Intermediate CA", intermediateKey, root, rootKey, {kNow - kDay, kNow}, caExtensions());
    made.push_back(
        {"intermediate's notAfter now",
         {issue("localhost", serverKey, intermediateEndingNow, intermediateKey, inDate(kNow), serverExtensions()),
          intermediateEndingNow},
         serverKey,
         {root}});
    // The same boundary on a trusted certificate, which the server does not send.
    const Certificate rootEndingNow = issue("Root CA", rootKey, nullptr, nullptr, {kNow - kDay, kNow}, caExtensions());
    made.push_back({"root's notAfter now",
                    {issue("localhost", serverKey, rootEndingNow, rootKey, inDate(kNow), serverExtensions())},
                    serverKey,
                    {rootEndingNow}});
    // Repeats the boundary cases on each side of the change of encoding. The dates stay within ten
    // days of mid-June, so all those of one chain share a format.
    for (const std::time_t now : {kNowIn2049, kNowIn2050}) {
        const Certificate lateCa = issue("Late CA", caKey, nullptr, nullptr, inDate(now), caExtensions());
        for (const bool ending : {false, true}) {
            const Dates dates = ending ? Dates{now - kDay, now} : Dates{now, now + kDay};
            made.push_back({std::string("server's ") + (ending ? "notAfter" : "notBefore") + " now, in " +
                                (now == kNowIn2049 ? "2049 (UTCTime)" : "2050 (GeneralizedTime)"),
                            {issue("localhost", serverKey, lateCa, caKey, dates, serverExtensions())},
                            serverKey,
                            {lateCa},
                            false,
                            now});
        }
    }
    return made;
}

// Makes the client verify at s_now for the length of a test. The destructor removes the clock
// again, so tests outside this fixture do not inherit it.
class ClientVerdict : public ::testing::Test {
protected:
    ClientVerdict() { agent::trust::setVerificationClock(testClock); }
    ~ClientVerdict() override {
        agent::trust::setVerificationClock(nullptr);
        s_now = kNow;
    }

    // The default trust, which the connections add, trusts none of the chains.
    const EnvironmentVariable defaultFile_{"SSL_CERT_FILE", "/nonexistent/cert.pem"};
    const EnvironmentVariable defaultDirectory_{"SSL_CERT_DIR", "/nonexistent/certs"};
    CapturingLogger logger;
    CompletingDelegate delegate;
    TempDirectory directory{"vln-chains"};
};

// For each chain, writes the files, asks the library for its verdict on them, then runs one real
// exchange against a server that sends the chain, and compares the logged reason and the outcome
// with that verdict.
TEST_F(ClientVerdict, EachChainGetsTheVerdictAndReasonOfTheTlsLibrary) {
    int index = 0;
    std::set<std::string> verdicts;
    for (const Chain& chain : chains()) {
        SCOPED_TRACE(chain.what);
        // A new number for each chain keeps its files apart, so a hashed directory starts empty
        // and its numbering is not shifted by an earlier chain.
        const std::string stem = directory.file(std::to_string(++index));
        const TlsServerFiles server{stem + "-chain.pem", stem + "-key.pem"};
        writePem(server.certificateFile, chain.sent);
        {
            const std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_file(server.privateKeyFile.c_str(), "w"),
                                                                &BIO_free);
            ASSERT_TRUE(key && PEM_write_bio_PrivateKey(key.get(), chain.key.get(), nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1);
        }
        const std::string trustFile = stem + "-trust.pem";
        const std::string trustDirectory = stem + "-trust";
        writePem(trustFile, chain.trusted);
        writeHashedDirectory(trustDirectory, chain.trusted);
        const std::string expected = openSslVerdict(chain, trustFile, trustDirectory);
        // Has to be set before the client connects, since testClock reads it during verification.
        s_now = chain.now;
        // The logger is shared by all chains. Without this, a refusal left from an earlier chain
        // would be read as the reason for one that was accepted.
        logger.clear();
        ControllerStandIn standIn{server};
        standIn.respond(kMetricDataPath, StandInResponse::ok("secure"));
        agent::ControllerInfo info = controllerAt(standIn);
        // Gives the client exactly one source of trust, the same one openSslVerdict loaded, and
        // leaves the other setting empty.
        info.certificateFile = chain.hashedDirectory ? std::string() : trustFile;
        info.certificateDir = chain.hashedDirectory ? trustDirectory : std::string();
        Client client(delegate, info, analyticsAt(standIn), logger);

        const Outcome outcome = exchangeOnce(client, metricDataRequest());

        // Stays empty when no refusal is logged, which matches the empty verdict of a chain that
        // verifies.
        std::string reason;
        for (const auto& line : logger.lines()) {
            if (line.message.rfind(kRefused, 0) == 0) {
                // Keeps the text after the prefix. sizeof counts the array's terminating zero as
                // well, hence the minus one.
                reason = line.message.substr(sizeof kRefused - 1);
            }
        }
        // Compares the reason word for word, so refusing a chain for a different reason than the
        // library also fails.
        EXPECT_EQ(reason, expected);
        // Checks the exchange itself, so a client that logged a refusal but still took the
        // response would not pass.
        EXPECT_EQ(outcome.type, expected.empty() ? Request::RESPONSE_RECEIVED : Request::RESPONSE_ERROR);
        // Gathers the distinct verdicts, the empty one included, so the check after the loop can
        // tell if the chains no longer cover every reason.
        verdicts.insert(expected);
    }
    // The chains are made as meant: the TLS library accepts some and refuses the others for
    // each of these reasons.
    EXPECT_EQ(verdicts, (std::set<std::string>{"", "certificate has expired", "invalid CA certificate",
                                               "path length constraint exceeded", "permitted subtree violation",
                                               "unsuitable certificate purpose"}));
}

}  // namespace
}  // namespace client_verdict
}  // namespace test
}  // namespace vln
