// The controller stand-in and its helpers are what every transport test relies on, so
// they are checked here with plain sockets, independently of the agent's HTTP client.
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace vln::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Response = http::response<http::string_body>;

Tcp::socket connectTo(asio::io_context& io, std::uint16_t port) {
    Tcp::socket socket(io);
    socket.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
}

// A template, so that it serves plain sockets and TLS streams alike. asio::write blocks until the
// whole string is written and throws on failure, which ends the test.
template <typename Stream>
void sendRaw(Stream& stream, const std::string& bytes) {
    asio::write(stream, asio::buffer(bytes));
}

// The buffer belongs to the caller because a read may take in bytes beyond the message. On a
// connection that stays open, the same buffer has to be passed again or those bytes are lost.
template <typename Stream>
Response readResponse(Stream& stream, boost::beast::flat_buffer& buffer) {
    Response response;
    http::read(stream, buffer, response);
    return response;
}

// Everything the server sends until it closes the connection.
std::string readUntilClose(Tcp::socket& socket) {
    std::string received;
    boost::system::error_code error;
    // The overload with an error code is needed, since the end of the stream is the expected
    // outcome here and would otherwise throw. A reset connection gives a different error and fails
    // the check below.
    asio::read(socket, asio::dynamic_buffer(received), error);
    EXPECT_EQ(error, asio::error::eof);
    return received;
}

// The extra headers are pasted in as they are, so each must end with its own line break. The
// length is counted in bytes, which lets a body contain zero bytes.
std::string postRequest(const std::string& target, const std::string& body, const std::string& extraHeaders = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Without a Connection header, HTTP/1.1 keeps the connection open. Tests that expect a normal
// answer to be followed by a close therefore write their own request text.
std::string getRequest(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(ControllerStandInTest, RecordsTheRequestAndAnswersWithTheProgrammedResponse) {
    ControllerStandIn standIn;
    // Programmed without a query, while the request below carries "?x=1": the query takes no part
    // in the match.
    standIn.respond("/controller/instance/0/applicationConfiguration_PB_2",
                    StandInResponse::ok("config").header("X-Reply", "yes"));
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    // "user:secret" in base64.
    sendRaw(socket, postRequest("/controller/instance/0/applicationConfiguration_PB_2?x=1", std::string("a\0b", 3),
                                "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));

    boost::beast::flat_buffer buffer;
    Response response = readResponse(socket, buffer);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "config");
    EXPECT_EQ(response["X-Reply"], "yes");

    // No waiting time is needed, because the answer has been read already and the request is
    // recorded before it is answered.
    ASSERT_TRUE(standIn.waitForRequests(1, 0ms));
    const RecordedRequest request = standIn.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/controller/instance/0/applicationConfiguration_PB_2?x=1");
    EXPECT_EQ(request.path(), "/controller/instance/0/applicationConfiguration_PB_2");
    EXPECT_EQ(request.query(), "x=1");
    // The name is spelled differently from the one sent, as header names are compared without
    // regard to case.
    EXPECT_EQ(request.header("content-TYPE"), "application/x-protobuf");
    // A header that was not sent gives no value at all, which keeps it apart from one sent empty.
    EXPECT_EQ(request.header("Accept"), std::nullopt);
    EXPECT_EQ(request.basicCredentials(), "user:secret");
    // The length of 3 is given explicitly, because a string built from the bare literal would end
    // at the zero byte.
    EXPECT_EQ(request.body, std::string("a\0b", 3));
}

TEST(ControllerStandInTest, PicksOneShotThenExactThenLongestPrefixThenDefault) {
    ControllerStandIn standIn;
    // The shorter prefix is programmed first and also matches the instance path, so the longer one
    // has to win by its length.
    standIn.respondToPrefix("/controller/", StandInResponse::withStatus(500));
    standIn.respondToPrefix("/controller/instance/", StandInResponse::ok("prefix"));
    standIn.respond("/controller/exact", StandInResponse::ok("exact"));
    standIn.respondOnce("/controller/exact", StandInResponse::withStatus(503, "first"));
    standIn.respondOnce("/controller/exact", StandInResponse::withStatus(204));

    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // The order of the cases matters. The first two requests use up the one-shot answers 503 and
    // 204 in the order they were added, and the third falls back to the exact answer.
    // "/controller/instance/0/x" matches both prefixes and takes the longer, "/controller/other"
    // matches the shorter alone, and the last target matches nothing and gets 404.
    const std::vector<Case> cases{
        {"/controller/exact?q", 503, "first"}, {"/controller/exact", 204, ""},
        {"/controller/exact", 200, "exact"},   {"/controller/instance/0/x", 200, "prefix"},
        {"/controller/other", 500, ""},        {"/v1/sinks/bt/", 404, ""},
    };
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    // Kept outside the loop, since the answers arrive on one connection and bytes read ahead
    // belong to the next one.
    boost::beast::flat_buffer buffer;
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.target);
        sendRaw(socket, getRequest(expected.target));
        Response response = readResponse(socket, buffer);
        EXPECT_EQ(response.result_int(), expected.status);
        EXPECT_EQ(response.body(), expected.body);
    }
    // All on one kept-alive connection.
    ASSERT_EQ(standIn.requestCount(), cases.size());
    EXPECT_EQ(standIn.connectionCount(), 1u);
    // Connections are numbered from 1, so the last request carries the same number as the first.
    EXPECT_EQ(standIn.requests().back().connection, 1u);
}

TEST(ControllerStandInTest, ReadsChunkedAndExpectContinueRequestBodies) {
    ControllerStandIn standIn;
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    boost::beast::flat_buffer buffer;
    sendRaw(socket,
            "POST /upload?name=x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // Nothing is programmed for this path, so 404 is the normal answer. The body is still read and
    // recorded: chunks of 5 and 6 bytes become the 11 bytes checked below.
    EXPECT_EQ(readResponse(socket, buffer).result_int(), 404u);

    // The headers go out alone. The client holds back its four bytes until the interim answer 100
    // arrives, and the final answer follows the body.
    sendRaw(socket, "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(readResponse(socket, buffer).result_int(), 100u);
    sendRaw(socket, "body");
    EXPECT_EQ(readResponse(socket, buffer).result_int(), 404u);

    ASSERT_EQ(standIn.requestCount(), 2u);
    EXPECT_EQ(standIn.requests().at(0).body, "hello world");
    EXPECT_EQ(standIn.requests().at(1).body, "body");
}

TEST(ControllerStandInTest, AnswersProtobufMessages) {
    ControllerStandIn standIn;
    // A message type that ships with protobuf is enough here, as the test is about the encoding
    // and the content type.
    google::protobuf::StringValue message;
    message.set_value("payload");
    standIn.respond("/pb", StandInResponse::protobuf(message));
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    // The same bytes travel in both directions, so one exchange covers the programmed answer and
    // the parsing of a recorded request.
    sendRaw(socket, postRequest("/pb", message.SerializeAsString()));
    boost::beast::flat_buffer buffer;
    Response response = readResponse(socket, buffer);
    EXPECT_EQ(response[http::field::content_type], "application/x-protobuf");
    EXPECT_EQ(response.body(), message.SerializeAsString());

    google::protobuf::StringValue received;
    ASSERT_TRUE(standIn.requests().at(0).parseBody(received));
    EXPECT_EQ(received.value(), "payload");
}

TEST(ControllerStandInTest, SendsChunkedAndOddlyFramedResponses) {
    ControllerStandIn standIn;
    standIn.respond("/chunked", StandInResponse::ok("0123456789").chunked(4));
    // Declares 60,000,000 bytes but sends five and closes, which is what a client sees when a
    // transfer breaks off.
    standIn.respond("/liar", StandInResponse::ok("short").lyingContentLength(60'000'000));
    // HTTP status codes have three digits, so this four-digit one is compared as raw text and not
    // through the response parser.
    standIn.respond("/status", StandInResponse::withStatus(1000, "odd"));
    standIn.respond("/close", StandInResponse::ok("until close").closeDelimited());

    struct Case {
        std::string target;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"/chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "4\r\n0123\r\n4\r\n4567\r\n2\r\n89\r\n0\r\n\r\n"},
        {"/liar", "HTTP/1.1 200 OK\r\nContent-Length: 60000000\r\nConnection: close\r\n\r\nshort"},
        {"/status", "HTTP/1.1 1000 Unknown\r\nContent-Length: 3\r\nConnection: close\r\n\r\nodd"},
        {"/close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close"},
    };
    asio::io_context io;
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.target);
        // A new connection per case, because the answers end theirs.
        Tcp::socket socket = connectTo(io, standIn.port());
        sendRaw(socket, "GET " + expected.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(readUntilClose(socket), expected.expected);
    }
}

TEST(ControllerStandInTest, ServesAnOversizedBodyAndSurvivesAClientThatHangsUp) {
    // One byte more than 50 MiB, which is 52,428,801 bytes.
    constexpr std::size_t kOversized = 50 * 1024 * 1024 + 1;
    ControllerStandIn standIn;
    standIn.respond("/big", StandInResponse::ok(std::string(kOversized, 'x')));
    standIn.respond("/small", StandInResponse::ok("fine"));
    asio::io_context io;
    boost::beast::flat_buffer buffer;
    {
        Tcp::socket socket = connectTo(io, standIn.port());
        sendRaw(socket, getRequest("/big"));
        // The header is parsed on its own, so the large body need not be taken in.
        http::response_parser<http::empty_body> header;
        // The parser compares the declared length with its limit, and the default limit is smaller
        // than this body.
        header.body_limit(kOversized);
        http::read_header(socket, buffer, header);
        EXPECT_EQ(header.content_length().value_or(0), kOversized);
    }
    Tcp::socket socket = connectTo(io, standIn.port());
    sendRaw(socket, getRequest("/small"));
    // Reading the first header may have pulled in some of the large body. Those bytes belong to
    // the closed connection and would be parsed as the start of this answer.
    buffer.clear();
    EXPECT_EQ(readResponse(socket, buffer).body(), "fine");
}

// A large chunked body is framed as it is written, in pieces that end anywhere in a chunk.
TEST(ControllerStandInTest, FramesALargeChunkedBodyAcrossItsWrites) {
    std::string body;
    // Counting upwards makes the text differ from place to place, so a lost, repeated or swapped
    // piece shows in the comparison. The loop stops at the first size of at least 307,207 bytes.
    for (std::size_t i = 0; body.size() < 300 * 1024 + 7; ++i) {
        body += std::to_string(i) + ",";
    }
    constexpr std::size_t kChunk = 1000;
    std::string framed;
    for (std::size_t offset = 0; offset < body.size(); offset += kChunk) {
        // substr cuts the last piece short when fewer than 1000 bytes remain.
        const std::string piece = body.substr(offset, kChunk);
        std::ostringstream sizeLine;
        // Chunk sizes are written in hexadecimal: a full piece of 1000 bytes gets the line "3e8".
        sizeLine << std::hex << piece.size() << "\r\n";
        framed += sizeLine.str() + piece + "\r\n";
    }
    framed += "0\r\n\r\n";
    ControllerStandIn standIn;
    standIn.respond("/large", StandInResponse::ok(body).chunked(kChunk));

    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    sendRaw(socket, "GET /large HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readUntilClose(socket),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + framed);
}

TEST(ControllerStandInTest, RecordsTheRequestBeforeADelayedAnswer) {
    ControllerStandIn standIn;
    standIn.respond("/slow", StandInResponse::ok("late").after(50ms));
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    const auto sent = std::chrono::steady_clock::now();
    sendRaw(socket, getRequest("/slow"));
    // Returns once the request is recorded, while the answer is still being held back. The next
    // check relies on that moment.
    ASSERT_TRUE(standIn.waitForRequests(1));
    EXPECT_EQ(socket.available(), 0u);

    boost::beast::flat_buffer buffer;
    EXPECT_EQ(readResponse(socket, buffer).body(), "late");
    // Measured from before the request was sent, and checked as a lower bound, so a slow machine
    // does not fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms);
}

TEST(ControllerStandInTest, AGateHoldsAnAnswerOrItsRestUntilReleasedAndCountsClientsThatHangUp) {
    ControllerStandIn standIn;
    // Shared by the test and by both programmed responses, so one release lets go of whatever is
    // held.
    auto gate = std::make_shared<StandInGate>();
    standIn.respond("/held", StandInResponse::ok("late").heldBy(gate));
    // The 5 counts body bytes and not framing. Byte five lies in the second chunk of four, so
    // eight bytes go out and "89" stays behind.
    standIn.respond("/drip", StandInResponse::ok("0123456789").chunked(4).heldBy(gate, 5));
    std::string const close = "Connection: close\r\n";
    asio::io_context io;
    Tcp::socket held = connectTo(io, standIn.port());
    sendRaw(held, "GET /held HTTP/1.1\r\nHost: h\r\n" + close + "\r\n");
    Tcp::socket drip = connectTo(io, standIn.port());
    sendRaw(drip, "GET /drip HTTP/1.1\r\nHost: h\r\n" + close + "\r\n");
    {
        Tcp::socket gone = connectTo(io, standIn.port());
        sendRaw(gone, "GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
        // The third client may hang up only after its request has reached the gate. Leaving
        // earlier would not exercise an exchange that is abandoned while held.
        ASSERT_TRUE(gate->waitUntilHolding(3));
    }
    ASSERT_TRUE(standIn.waitForAbandonedExchanges(1));
    // Three were held and one hung up, so two remain: the abandoned exchange has left the gate.
    EXPECT_EQ(gate->holding(), 2u);

    // The first five bytes of the dripped body are two whole chunks.
    std::string dripped;
    // read_until may take in more than the delimiter. Comparing the whole string therefore also
    // shows that nothing beyond the second chunk had arrived.
    asio::read_until(drip, asio::dynamic_buffer(dripped), "4567\r\n");
    EXPECT_EQ(dripped,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "4\r\n0123\r\n4\r\n4567\r\n");
    EXPECT_EQ(held.available(), 0u);

    gate->release();
    EXPECT_EQ(readUntilClose(held), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
    // The header and two chunks were read above, so this is just the remaining chunk of two bytes
    // and the end marker.
    EXPECT_EQ(readUntilClose(drip), "2\r\n89\r\n0\r\n\r\n");
    // The gate stays open once released: a request that arrives later is answered without a second
    // release.
    Tcp::socket after = connectTo(io, standIn.port());
    sendRaw(after, "GET /held HTTP/1.1\r\nHost: h\r\n" + close + "\r\n");
    EXPECT_EQ(readUntilClose(after), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
    // Still one, so the clients that received their full answers are not counted.
    EXPECT_EQ(standIn.abandonedExchangeCount(), 1u);
}

TEST(ControllerStandInTest, DropsTheConnectionWithoutAnswering) {
    ControllerStandIn standIn;
    standIn.respond("/drop", StandInResponse::dropConnection());
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    sendRaw(socket, getRequest("/drop"));
    // An empty result together with the end-of-stream check in readUntilClose means an orderly
    // close without a single byte of answer.
    EXPECT_EQ(readUntilClose(socket), "");
    EXPECT_EQ(standIn.requestCount(), 1u);
}

TEST(ControllerStandInTest, StopEndsOpenConnectionsAndRefusesNewOnes) {
    ControllerStandIn standIn;
    // An hour is far longer than the test runs, so the connection can end only because stop breaks
    // off the wait.
    standIn.respond("/forever", StandInResponse::ok().after(1h));
    asio::io_context io;
    Tcp::socket socket = connectTo(io, standIn.port());
    sendRaw(socket, getRequest("/forever"));
    // Makes sure that stop meets an exchange in progress and not a request that is still on its
    // way.
    ASSERT_TRUE(standIn.waitForRequests(1));

    standIn.stop();
    EXPECT_EQ(readUntilClose(socket), "");
    Tcp::socket refused(io);
    boost::system::error_code error;
    refused.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), standIn.port()), error);
    EXPECT_EQ(error, asio::error::connection_refused);
}

// ---- TLS ------------------------------------------------------------------------------

class ControllerStandInTlsTest : public ::testing::Test {
protected:
    // The two ways in which OpenSSL takes a CA: one file read at once, or a directory in which
    // certificates are looked up by a hash of their subject name.
    enum class Trust { File, Directory };

    // Handshakes as a verifying client expecting host "localhost"; sends one GET when it succeeds.
    boost::system::error_code exchange(const ControllerStandIn& standIn, Trust trust, std::string* body = nullptr) {
        // Made anew per call, so an exchange trusts just the source chosen for it and nothing left
        // from an earlier one.
        asio::ssl::context context(asio::ssl::context::tls_client);
        if (trust == Trust::File) {
            context.load_verify_file(certificates_.caFile());
        } else {
            context.add_verify_path(certificates_.caDirectory());
        }
        asio::io_context io;
        asio::ssl::stream<Tcp::socket> stream(connectTo(io, standIn.port()), context);
        // Both settings are needed: verify_peer makes a failed check end the handshake, and the
        // callback compares the certificate with the host name. The socket connects to an IP
        // address, so the name has to be given here.
        stream.set_verify_mode(asio::ssl::verify_peer);
        stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        // Handshake errors are returned for the caller to examine, while an error in the later
        // exchange throws. No request is sent after a failed handshake.
        if (error) {
            return error;
        }
        sendRaw(stream, getRequest("/secure"));
        boost::beast::flat_buffer buffer;
        Response response = readResponse(stream, buffer);
        if (body != nullptr) {
            *body = response.body();
        }
        return {};
    }

    static bool waitForHandshakeFailures(const ControllerStandIn& standIn, std::size_t count) {
        for (int attempt = 0; attempt < 1000 && standIn.failedHandshakeCount() < count; ++attempt) {
            std::this_thread::sleep_for(5ms);
        }
        return standIn.failedHandshakeCount() >= count;
    }

    TestCertificates certificates_;
};

TEST_F(ControllerStandInTlsTest, ServesHttpsTrustedThroughTheCaFileOrTheHashedDirectory) {
    ControllerStandIn standIn{certificates_.server()};
    // Close-delimited: the body ends with a proper TLS shutdown, not a truncated stream.
    standIn.respond("/secure", StandInResponse::ok("over tls").closeDelimited());
    EXPECT_TRUE(standIn.usesTls());
    EXPECT_EQ(standIn.baseUrl(), "https://127.0.0.1:" + std::to_string(standIn.port()));

    // The one entry is what the directory lookup below has to find.
    const auto entries = std::distance(std::filesystem::directory_iterator(certificates_.caDirectory()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);

    for (Trust trust : {Trust::File, Trust::Directory}) {
        std::string body;
        // An error code converts to false when there is no error, so this expects success.
        EXPECT_FALSE(exchange(standIn, trust, &body));
        EXPECT_EQ(body, "over tls");
    }
    EXPECT_EQ(standIn.requestCount(), 2u);
}

TEST_F(ControllerStandInTlsTest, UntrustedAndWrongHostCertificatesFailVerification) {
    // Both kinds of certificate are refused with the same reason, so the trace names the file in
    // use.
    for (const auto& files : {certificates_.untrustedServer(), certificates_.wrongHostServer()}) {
        SCOPED_TRACE(files.certificateFile);
        ControllerStandIn standIn{files};
        boost::system::error_code const error = exchange(standIn, Trust::File);
        ASSERT_EQ(error.category(), asio::error::get_ssl_category()) << error.message();
        // OpenSSL packs several parts into one error number, and the reason has to be taken out
        // before it can be compared.
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(error.value())), SSL_R_CERTIFICATE_VERIFY_FAILED);
        EXPECT_TRUE(waitForHandshakeFailures(standIn, 1));
        // The handshake ended the exchange before any HTTP was sent, so there is nothing to
        // record.
        EXPECT_EQ(standIn.requestCount(), 0u);
    }
}

// ---- through tinyproxy ---------------------------------------------------------------

TEST(ControllerStandInProxyTest, PlainRequestsReachTheStandInThroughTheProxy) {
    ControllerStandIn standIn;
    standIn.respond("/via", StandInResponse::ok("proxied"));
    TinyProxy proxy;
    asio::io_context io;
    Tcp::socket socket = connectTo(io, proxy.port());
    // A client asks a proxy for plain HTTP with the full URL as the target, from which the proxy
    // learns where to connect.
    sendRaw(socket, getRequest(standIn.baseUrl() + "/via?q=1"));
    boost::beast::flat_buffer buffer;
    Response response = readResponse(socket, buffer);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "proxied");
    ASSERT_EQ(standIn.requestCount(), 1u);
    // The recorded path holds neither scheme nor host, although the client sent both.
    EXPECT_EQ(standIn.requests().at(0).path(), "/via");
    EXPECT_EQ(standIn.requests().at(0).query(), "q=1");
}

TEST(ControllerStandInProxyTest, ProxyWithCredentialsDemandsThemAndTunnelsTls) {
    TestCertificates certificates;
    ControllerStandIn standIn{certificates.server()};
    standIn.respond("/secure", StandInResponse::ok("tunnelled"));
    TinyProxy proxy{{"agent", "s3cret"}};
    std::string const authority = "127.0.0.1:" + std::to_string(standIn.port());
    // Left without the closing blank line, so that the first attempt can end it at once and the
    // second can add its credentials.
    std::string const connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    asio::io_context io;

    {
        // The refused attempt has its own connection, so the tunnel below does not depend on what
        // the proxy does with this one.
        Tcp::socket socket = connectTo(io, proxy.port());
        sendRaw(socket, connect + "\r\n");
        boost::beast::flat_buffer buffer;
        Response refused = readResponse(socket, buffer);
        EXPECT_EQ(refused.result_int(), 407u);
        EXPECT_NE(refused[http::field::proxy_authenticate].find("Basic"), std::string::npos);
    }

    Tcp::socket socket = connectTo(io, proxy.port());
    // "agent:s3cret" in base64.
    sendRaw(socket, connect + "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n\r\n");
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> tunnel;
    tunnel.skip(true);  // a CONNECT answer has no body
    http::read_header(socket, buffer, tunnel);
    ASSERT_EQ(tunnel.get().result_int(), 200u);
    // Bytes read beyond the proxy's answer would belong to the TLS stream, which reads from the
    // socket and would miss them. The buffer has to be empty before the handshake.
    ASSERT_EQ(buffer.size(), 0u);

    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(certificates.caFile());
    // Holds a reference to the tunnelled socket, which must therefore outlive the stream.
    asio::ssl::stream<Tcp::socket&> stream(socket, context);
    stream.set_verify_mode(asio::ssl::verify_peer);
    // This handshake verifies the address, while the TLS fixture verifies "localhost": the server
    // certificate has to be valid for both.
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    stream.handshake(asio::ssl::stream_base::client);
    sendRaw(stream, getRequest("/secure"));
    EXPECT_EQ(readResponse(stream, buffer).body(), "tunnelled");
    EXPECT_EQ(standIn.requestCount(), 1u);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

}  // namespace
}  // namespace vln::test
