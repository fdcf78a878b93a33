#pragma once

#include "tests/support/TestCertificates.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace vln::test {

// One request as the stand-in received it.
struct RecordedRequest {
    std::string method;                                        // "POST", "GET", ...
    std::string target;                                        // as sent: path with query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;                                          // decoded (chunked bodies joined)
    std::size_t connection = 0;                                // 1-based number of the connection it came on

    // The target without its query (and without scheme and authority, if sent in
    // absolute form); "/a/b?x=1" -> "/a/b".
    std::string path() const;
    // The text after the first '?', empty when there is none.
    std::string query() const;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The decoded "user:password" of a Basic "Authorization" header, if there is one.
    std::optional<std::string> basicCredentials() const;
    // Parses the body into message; false when it is not a valid encoding.
    bool parseBody(google::protobuf::MessageLite& message) const;
};

// Holds back the answers programmed with it (StandInResponse::heldBy) until the test releases
// it: the exchange stays open, as with a controller that takes its time or never answers,
// while the test looks at what the client does meanwhile. Once released it holds nothing more.
// Every member may be called from any thread.
class StandInGate {
public:
    // Lets every held answer go on, and every later one pass at once.
    void release();
    std::size_t holding() const;  // answers held now
    // True once at least count answers are held at the same time; false if timeout passes first.
    bool waitUntilHolding(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // True once no answer is held; false if timeout passes first.
    bool waitUntilHoldingNone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // For the stand-in's connections: holds an answer, to be resumed by the call; 0 when the
    // gate is released already (the answer goes on at once), else a token for forget().
    std::uint64_t hold(std::function<void()> resume);
    // The held answer's client has gone: it is no longer held.
    void forget(std::uint64_t token);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::uint64_t lastToken_ = 0;
    std::map<std::uint64_t, std::function<void()>> held_;
};

// How the stand-in frames a response body.
enum class BodyFraming {
    ContentLength,   // "Content-Length: <body size>" (or StandInResponse::contentLength)
    Chunked,         // "Transfer-Encoding: chunked", body cut into chunks of chunkSize
    CloseDelimited,  // no length at all: the body ends when the connection closes
};

// A programmed answer. Build it with the factories and refine it with the chained
// setters, e.g.  StandInResponse::ok("abc").chunked().after(std::chrono::milliseconds(50))
struct StandInResponse {
    int status = 200;    // written as is in the status line, even outside 100..999
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
    std::string body;
    BodyFraming framing = BodyFraming::ContentLength;
    std::size_t chunkSize = 4096;
    // When set, "Content-Length" carries this value whatever the framing and the real body
    // size; when it lies, the connection is closed after the body is written.
    std::optional<std::uint64_t> contentLength;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop = false;                   // close the connection instead of answering
    bool closeConnection = false;        // send "Connection: close" and close afterwards
    // When set, the answer (a dropped connection too) waits for the gate's release; with
    // bodyBytesFirst, the head and the body's first bytes (whole chunks, when chunked) go first.
    std::shared_ptr<StandInGate> gate;
    std::optional<std::size_t> bodyBytesFirst;
    // When set, the answer is written this many bytes at a time with pause between the writes, so
    // that the client receives and handles it piece by piece.
    std::size_t paceBytes = 0;
    std::chrono::milliseconds pause{0};

    static StandInResponse ok(std::string body = {});
    static StandInResponse withStatus(int status, std::string body = {});
    // The message serialised, "Content-Type: application/x-protobuf".
    static StandInResponse protobuf(const google::protobuf::MessageLite& message, int status = 200);
    // No answer: the connection is closed once the request has been read (after any delay).
    static StandInResponse dropConnection();

    StandInResponse& header(std::string name, std::string value);
    StandInResponse& chunked(std::size_t chunkBytes = 4096);
    StandInResponse& closeDelimited();
    StandInResponse& lyingContentLength(std::uint64_t value);
    StandInResponse& after(std::chrono::milliseconds wait);
    StandInResponse& closing();
    StandInResponse& heldBy(std::shared_ptr<StandInGate> holder,
                            std::optional<std::size_t> bodyBytesBeforeHolding = std::nullopt);
    StandInResponse& paced(std::size_t bytesPerWrite, std::chrono::milliseconds pauseBetween);
};

// Computes the answer to a request (a stand-in that keeps state, such as the local controller).
// Runs on the server thread, one request at a time.
using StandInResponder = std::function<StandInResponse(const RecordedRequest& request)>;

// A local HTTP/1.1 server standing in for the controller (and the analytics endpoint).
// It listens on 127.0.0.1 at a free port from construction until stop() or destruction,
// serves all connections on a thread of its own (keep-alive, several requests per connection,
// Content-Length and chunked request bodies, "Expect: 100-continue"), records each
// request before answering it, and answers from the programmed responses:
//   one-shot responses for the exact path (in the order given), then the standing
//   response for the exact path, then the responder of the longest matching prefix, then
//   the response of the longest matching prefix, then the default
//   (404 with an empty body unless setDefaultResponse changed it).
// Paths are matched without the query.
//
//   ControllerStandIn standIn;                          // or standIn{certificates.server()}
//   standIn.respond("/controller/instance/0/applicationConfiguration_PB_2",
//                   StandInResponse::protobuf(configResponse));
//   ... point the client at standIn.baseUrl() / standIn.port() and send ...
//   ASSERT_TRUE(standIn.waitForRequests(1));
//   RecordedRequest request = standIn.requests().at(0);
//   EXPECT_EQ(request.header("content-type"), "application/x-protobuf");
//
// Every member may be called from any thread. Construction throws std::runtime_error
// when the socket or the TLS files cannot be set up.
class ControllerStandIn {
public:
    ControllerStandIn();                                    // plain HTTP
    explicit ControllerStandIn(const TlsServerFiles& tls);  // HTTPS with that certificate and key
    // On a fixed port of 127.0.0.1 (0: a free one); tls null for plain HTTP. Throws
    // boost::system::system_error when the port cannot be bound.
    ControllerStandIn(std::uint16_t port, const TlsServerFiles* tls);
    // On a free port below the system's ephemeral range, which no outgoing connection takes:
    // after stop(), a new stand-in can bind that port again while other processes connect.
    static std::unique_ptr<ControllerStandIn> onPortToBindAgain(const TlsServerFiles* tls);
    ~ControllerStandIn();  // stop()

    ControllerStandIn(const ControllerStandIn&) = delete;
    ControllerStandIn& operator=(const ControllerStandIn&) = delete;

    std::string host() const;  // "127.0.0.1"
    std::uint16_t port() const;
    bool usesTls() const;
    std::string baseUrl() const;  // "http://127.0.0.1:<port>" or "https://..."

    void respond(std::string path, StandInResponse response);
    void respondOnce(std::string path, StandInResponse response);
    void respondToPrefix(std::string prefix, StandInResponse response);
    void respondWith(std::string prefix, StandInResponder responder);
    void setDefaultResponse(StandInResponse response);

    // Copies of the requests received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // True once at least count requests have arrived; false if timeout passes first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();

    std::size_t connectionCount() const;       // TCP connections accepted
    std::size_t failedHandshakeCount() const;  // TLS handshakes that did not complete
    // Exchanges whose client closed the connection while a gate held their answer.
    std::size_t abandonedExchangeCount() const;
    // True once at least count exchanges were abandoned; false if timeout passes first.
    bool waitForAbandonedExchanges(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes the listener and every connection and joins the server thread; later
    // connection attempts are refused. Idempotent.
    void stop();

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace vln::test
