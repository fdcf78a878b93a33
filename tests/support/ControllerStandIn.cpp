/*
 * Runs an HTTP/1.1 server on the loopback address, plain or over TLS, that gives a test scripted
 * answers and keeps the requests it received. One thread serves all connections: a connection
 * reads a request, hands it to the server, which records it and picks an answer, and then writes
 * that answer in pieces, possibly after a delay, with pauses, or held at a gate. Connection state
 * belongs to that thread alone, while the script, the journal and the gates are shared with test
 * threads and have their own mutexes. A gate hands its release back to the server thread by
 * posting. The server starts accepting when it is constructed, and stopping it closes the
 * connections and joins the thread.
 */
#include "tests/support/ControllerStandIn.h"

#include <google/protobuf/message_lite.h>
#include <openssl/evp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

namespace vln::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Tcp = asio::ip::tcp;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kProtobufContentType = "application/x-protobuf";
constexpr const char* kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kUnknownReason = "Unknown";
// Both limits are set well above Beast's defaults for a request (1 MiB of body, 8 KiB of header),
// so that a large upload is recorded rather than refused by the parser.
constexpr std::uint64_t kRequestBodyLimit = 256ULL * 1024 * 1024;
constexpr std::uint32_t kRequestHeaderLimit = 64 * 1024;
// How long a closing TLS connection waits for the client's close_notify.
constexpr std::chrono::milliseconds kTlsShutdownGrace{1000};
// The most one write puts on a connection: a large answer goes out in pieces, between which
// the server thread serves the other connections.
constexpr std::size_t kWritePiece = 64 * 1024;
// Where the ports a stand-in can bind again are drawn from (up to the ephemeral range), and
// how many taken ones are skipped before giving up.
constexpr unsigned kFirstPortToBindAgain = 10000;
constexpr int kPortsToTry = 64;

// The sizes are compared first because std::equal gets only the start of the right text and would
// otherwise read past its end. The casts are needed because tolower is undefined for negative char
// values.
bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string reasonFor(const StandInResponse& response) {
    if (!response.reason.empty()) {
        return response.reason;
    }
    // Checked before the cast below, which would turn a negative status into a huge unsigned
    // number. Codes that Beast does not know get the same text, while 404 gives "Not Found".
    if (response.status < 0) {
        return kUnknownReason;
    }
    http::status status = http::int_to_status(static_cast<unsigned>(response.status));
    return status == http::status::unknown ? kUnknownReason : std::string(http::obsolete_reason(status));
}

// The body of a response as written after the head. A chunked body is framed piece by piece
// as it is written, never whole: a body of many megabytes then costs the one thread serving
// every connection no more than the piece at hand.
class FramedBody {
public:
    FramedBody() = default;
    // The step divides the body, so it must not be 0: a chunk size of 0 means the whole body in
    // one chunk, and an empty body then gets a step of 1. A body of 10 bytes with chunks of 4
    // gives 2 full chunks and a rest of 2. The last two members are computed from step_, so step_
    // has to stay declared before them.
    FramedBody(std::string_view body, bool chunked, std::size_t chunkSize)
        : body_(body),
          chunked_(chunked),
          step_(chunkSize == 0 ? std::max<std::size_t>(body.size(), 1) : chunkSize),
          fullChunks_(body.size() / step_),
          rest_(body.size() % step_) {}

    std::size_t size() const {
        if (!chunked_) {
            return body_.size();
        }
        // For 10 bytes in chunks of 4: two frames of 9 bytes ("4\r\n", 4 bytes, "\r\n"), one of 7
        // for the rest, and 5 for the closing chunk, 30 in all. The result must match what
        // appendSlice() produces, since write() uses it as the end of the answer.
        return fullChunks_ * frameSize(step_) + (rest_ == 0 ? 0 : frameSize(rest_)) + kLastChunk.size();
    }

    // How many framed bytes carry the body's first bytes: whole chunks when it is chunked.
    std::size_t prefixCovering(std::size_t bodyBytes) const {
        std::size_t const bytes = std::min(bodyBytes, body_.size());
        if (!chunked_) {
            return bytes;
        }
        // Rounds up to whole chunks. With 10 bytes in chunks of 4, asking for 5 gives 2 chunks and
        // 18 framed bytes; asking for 10 gives 3, which is more than the full chunks, so the
        // shorter frame of the rest is added: 25. The closing chunk is not counted, so a client
        // held there still sees an unfinished body.
        std::size_t const chunks = (bytes + step_ - 1) / step_;
        return chunks <= fullChunks_ ? chunks * frameSize(step_) : fullChunks_ * frameSize(step_) + frameSize(rest_);
    }

    // Appends the framed bytes from offset `from` to `to`.
    void appendSlice(std::size_t from, std::size_t to, std::string& out) const {
        if (!chunked_) {
            appendPart(body_, 0, from, to, out);
            return;
        }
        std::size_t const fullFrame = frameSize(step_);
        // Jumps straight to the chunk holding `from` instead of walking from the start. The cap
        // matters past the full frames, where the frames are shorter: with 10 bytes in chunks of
        // 4, offset 27 divided by 9 would give chunk 3 at offset 27, though the closing chunk
        // begins at 25. Capped to 2, the walk starts at 18 and arrives there correctly.
        std::size_t chunk = std::min(from / fullFrame, fullChunks_);
        std::size_t offset = chunk * fullFrame;
        char sizeLine[32];
        for (; offset < to && chunk * step_ < body_.size(); ++chunk) {
            std::size_t const size = std::min(step_, body_.size() - chunk * step_);
            const int lineLength = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
            std::string_view const line(sizeLine, static_cast<std::size_t>(lineLength));
            offset = appendPart(line, offset, from, to, out);
            offset = appendPart(body_.substr(chunk * step_, size), offset, from, to, out);
            offset = appendPart(kChunkEnd, offset, from, to, out);
        }
        // When the loop ended because `to` was reached, this appends nothing, as the closing chunk
        // then lies wholly after the slice. An empty body skips the loop and consists of this
        // chunk alone.
        appendPart(kLastChunk, offset, from, to, out);
    }

private:
    static constexpr std::string_view kChunkEnd = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";

    static std::size_t frameSize(std::size_t size) {
        char sizeLine[32];
        // Lets snprintf count the hexadecimal digits, so 255 bytes take 4 ("ff\r\n") + 255 + 2 =
        // 261. The format has to stay the same as in appendSlice(), or the offsets computed here
        // would no longer fit the bytes written.
        return static_cast<std::size_t>(std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size)) + size +
               kChunkEnd.size();
    }

    // Appends what of the text, lying at `offset`, falls between `from` and `to`; returns the offset after it.
    static std::size_t appendPart(std::string_view text, std::size_t offset, std::size_t from, std::size_t to,
                                  std::string& out) {
        // Taking the maximum before subtracting keeps the unsigned values from wrapping when the
        // slice begins or ends before the text. A text of 4 bytes at offset 3, asked for 5 to 6,
        // gives begin 2 and end 3, hence one byte.
        std::size_t const begin = std::min(std::max(from, offset) - offset, text.size());
        std::size_t const end = std::min(std::max(to, offset) - offset, text.size());
        if (begin < end) {
            out.append(text.substr(begin, end - begin));
        }
        // Advances by the whole text even when nothing of it was appended, so that the next part
        // is placed correctly.
        return offset + text.size();
    }

    // Only a view: the text must stay alive and unchanged until the last slice has been taken.
    std::string_view body_;
    bool chunked_ = false;
    std::size_t step_ = 1;
    std::size_t fullChunks_ = 0;
    std::size_t rest_ = 0;
};

// Whether the connection can carry another request after this response.
bool keepsConnection(const StandInResponse& response, bool clientKeepsAlive) {
    // With a length that differs from the body, the client could not tell where the next response
    // begins, so such a connection is closed after the answer. A body without length or chunks
    // likewise ends only when the connection does. An explicit length equal to the body's size
    // counts as honest.
    const bool lengthIsHonest = !response.contentLength || *response.contentLength == response.body.size();
    return clientKeepsAlive && !response.closeConnection && response.framing != BodyFraming::CloseDelimited &&
           lengthIsHonest;
}

// The status line and the headers.
std::string responseHead(const StandInResponse& response, bool keepOpen) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonFor(response) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // An explicit length is written whatever the framing and replaces the computed one. A
    // close-delimited answer without it carries neither a length nor a transfer encoding, which
    // leaves the end of the connection as the end of the body.
    if (response.contentLength) {
        out += "Content-Length: " + std::to_string(*response.contentLength) + "\r\n";
    } else if (response.framing == BodyFraming::ContentLength) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (response.framing == BodyFraming::Chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepOpen) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

// What the server, a class of the header, is made of has a name outside this file too, so
// that the server's base and members do not have internal linkage.
namespace standin {

// Responses are shared, not copied, between the script and the connections: bodies may be large.
using SharedResponse = std::shared_ptr<const StandInResponse>;

// What a connection needs from the server it belongs to; called on the server thread.
class RequestSink {
public:
    virtual ~RequestSink() = default;
    // Records the request and picks its response.
    virtual SharedResponse answer(RecordedRequest request) = 0;
    virtual void handshakeFailed() = 0;
    // The client closed the connection while a gate held its answer.
    virtual void exchangeAbandoned() = 0;
};

// Hides the stream type, so that the server can keep plain and TLS connections in one list and
// close them alike.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    // Closes the socket at once; pending operations end with an error.
    virtual void abort() = 0;
};

}  // namespace standin

using standin::Connection;
using standin::RequestSink;
using standin::SharedResponse;

namespace {

using PlainStream = Tcp::socket;
using TlsStream = asio::ssl::stream<Tcp::socket>;

// One accepted connection, serving one request after another: the header and body are read, the
// sink picks the answer, reply() and write() send it, and finish() either reads the next header or
// closes. Each pending operation holds a shared pointer to the connection while the server keeps
// only a weak one, so the object goes away once no operation is left.
template <typename Stream>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<Stream>> {
public:
    // The extra arguments go to the stream's constructor: the TLS context for a TLS stream, none
    // for a plain socket. The timer takes its executor from the stream, so stream_ must stay
    // declared before timer_.
    template <typename... StreamArguments>
    StreamConnection(RequestSink& sink, std::size_t number, Tcp::socket socket, StreamArguments&... arguments)
        : sink_(sink), number_(number), stream_(std::move(socket), arguments...), timer_(stream_.get_executor()) {}

    void start() override {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code error) {
                                        if (error) {
                                            self->sink_.handshakeFailed();
                                            self->abort();
                                            return;
                                        }
                                        self->readHeader();
                                    });
        } else {
            readHeader();
        }
    }

    void abort() override {
        // Set before the socket is closed, so that a watch at the gate, which then ends with an
        // error, does not report the client as having given up. Calling abort() again is harmless,
        // and the paths that end a TLS connection rely on that.
        closedHere_ = true;
        timer_.cancel();
        error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

private:
    void readHeader() {
        // A Beast parser handles a single message, so each request gets a new one. The buffer is
        // kept, because it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kRequestBodyLimit);
        parser_->header_limit(kRequestHeaderLimit);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code error, std::size_t) { self->onHeader(error); });
    }

    void onHeader(error_code error) {
        if (error) {
            abort();
            return;
        }
        const auto expect = parser_->get()[http::field::expect];
        // A client that sent this header holds its body back until it sees the interim line, so
        // that line must be written before the body is read. Without the header the field is empty
        // and the body is read at once.
        if (equalsIgnoringCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
            asio::async_write(stream_, asio::buffer(std::string_view(kContinueLine)),
                              [self = this->shared_from_this()](error_code writeError, std::size_t) {
                                  if (writeError) {
                                      self->abort();
                                      return;
                                  }
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        // A request without a body is complete with its header.
        if (parser_->is_done()) {
            onRequest({});
            return;
        }
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code error, std::size_t) { self->onRequest(error); });
    }

    void onRequest(error_code error) {
        if (error) {
            abort();
            return;
        }
        // The message is moved out of the parser. The header fields are copied one by one in their
        // order, repeated ones included, and keep_alive() still works after the body has been
        // moved away because it depends on the version and the header.
        http::request<http::string_body> message = parser_->release();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.connection = number_;
        clientKeepsAlive_ = message.keep_alive();

        // The answer is picked before any delay starts, so changing the script during the delay
        // does not affect this request. The connection holds the shared response until finish(),
        // which keeps the body viewed by body_ alive.
        response_ = sink_.answer(std::move(request));
        if (response_->delay.count() > 0) {
            timer_.expires_after(response_->delay);
            timer_.async_wait([self = this->shared_from_this()](error_code timerError) {
                // An error means that abort() cancelled the timer and has closed the socket
                // already, so there is nothing left to send.
                if (!timerError) {
                    self->reply();
                }
            });
            return;
        }
        reply();
    }

    void reply() {
        // Without a gate a dropped answer closes the connection right away. With one it goes on
        // with an empty head and body, waits at the gate at offset 0, and is closed by
        // afterGate().
        if (response_->drop && !response_->gate) {
            abort();
            return;
        }
        keepOpen_ = keepsConnection(*response_, clientKeepsAlive_);
        head_ = response_->drop ? std::string() : responseHead(*response_, keepOpen_);
        body_ = response_->drop
                    ? FramedBody()
                    : FramedBody(response_->body, response_->framing == BodyFraming::Chunked, response_->chunkSize);
        std::size_t const total = head_.size() + body_.size();
        if (!response_->gate) {
            write(0, total, [](StreamConnection& self) { self.finish(); });
            return;
        }
        // Without a byte count the gate holds back everything, the status line included. A count
        // of 0 lets the head through and holds the body. A count of 5 for a body in chunks of 4
        // lets the head and two whole chunks through.
        gateAt_ = response_->bodyBytesFirst ? head_.size() + body_.prefixCovering(*response_->bodyBytesFirst) : 0;
        write(0, gateAt_, [](StreamConnection& self) { self.holdAtGate(); });
    }

    // Writes the bytes between the offsets of the head and body taken as one, a piece at a time
    // (with pauses, when the answer asks for it), then goes on.
    void write(std::size_t from, std::size_t to, void (*then)(StreamConnection&)) {
        // An empty range goes straight on, as when a gate holds the answer before its first byte,
        // and this is also how the chain of pieces ends.
        if (from >= to) {
            then(*this);
            return;
        }
        const std::size_t pace = response_->paceBytes;
        // Without pacing, 150000 bytes go out as pieces ending at 65536, 131072 and 150000. With
        // pacing, the piece size counts the head and the chunk framing as well as the body.
        const std::size_t until = std::min(to, from + (pace == 0 ? kWritePiece : pace));
        piece_.clear();
        // A piece may cross from the head into the body. With a head of 100 bytes, a first piece
        // of 65536 takes all of the head and the framed body bytes from 0 to 65436. It is built in
        // a member because the bytes must stay valid until the write completes.
        if (from < head_.size()) {
            piece_.append(std::string_view(head_).substr(from, std::min(until, head_.size()) - from));
        }
        if (until > head_.size()) {
            body_.appendSlice(std::max(from, head_.size()) - head_.size(), until - head_.size(), piece_);
        }
        asio::async_write(stream_, asio::buffer(piece_),
                          [self = this->shared_from_this(), until, to, then](error_code error, std::size_t) {
                              if (error) {
                                  self->abort();
                              } else if (until < to && self->response_->paceBytes != 0) {
                                  // Pauses lie only between pieces: after the last one, `until`
                                  // equals `to` and the next step follows without waiting.
                                  self->pauseThenWrite(until, to, then);
                              } else {
                                  self->write(until, to, then);
                              }
                          });
    }

    void pauseThenWrite(std::size_t from, std::size_t to, void (*then)(StreamConnection&)) {
        timer_.expires_after(response_->pause);
        timer_.async_wait([self = this->shared_from_this(), from, to, then](error_code error) {
            if (error) {
                self->abort();
                return;
            }
            self->write(from, to, then);
        });
    }

    // Waits for the gate while watching the socket: a client that gives up closes it.
    void holdAtGate() {
        // The gate gets only a weak reference. A strong one would form a cycle, since the
        // connection holds the response, the response holds the gate, and the gate would hold the
        // connection.
        std::weak_ptr<StreamConnection> weak = this->shared_from_this();
        holdToken_ = response_->gate->hold([weak] {
            if (auto self = weak.lock()) {
                // The gate calls this on the thread that releases it, while the connection may be
                // touched on the server thread only. Posting also means that resume() runs after
                // the current handler has returned, by which time the watch below has begun and
                // there is a read to cancel.
                asio::post(self->stream_.get_executor(), [self] { self->resume(); });
            }
        });
        // A token of 0 means that the gate was open already and has kept no callback, so nobody
        // would call resume().
        if (holdToken_ == 0) {
            afterGate();
            return;
        }
        watchForClose();
    }

    void watchForClose() {
        // No other operation is pending while the answer is held, so this read is what notices
        // that the client closed its side.
        stream_.async_read_some(
            buffer_.prepare(4096), [self = this->shared_from_this()](error_code error, std::size_t size) {
                if (!error) {
                    self->buffer_.commit(size);  // a request sent ahead waits in the buffer for its turn
                    self->watchForClose();
                } else if (error == asio::error::operation_aborted && self->resuming_) {
                    // This is the read that resume() cancelled, not a failure. The flag is cleared
                    // so that a later answer held on the same connection starts afresh.
                    self->resuming_ = false;
                    self->afterGate();
                } else {
                    // Takes this answer out of the gate's count and discards its callback. If
                    // release() has taken it already, this does nothing.
                    self->response_->gate->forget(self->holdToken_);
                    if (!self->closedHere_) {
                        self->sink_.exchangeAbandoned();
                    }
                    self->abort();
                }
            });
    }

    // The gate opened: the watch on the socket ends, and the answer goes on from there.
    void resume() {
        // Lets the handler of the watch tell this cancellation from the one abort() causes, as
        // both arrive as operation_aborted. The writing goes on in that handler, once the read has
        // ended.
        resuming_ = true;
        error_code ignored;
        stream_.lowest_layer().cancel(ignored);
    }

    void afterGate() {
        if (response_->drop) {
            abort();
            return;
        }
        // Goes on from the offset where the gate stopped the answer, so the bytes sent before are
        // not repeated.
        write(gateAt_, head_.size() + body_.size(), [](StreamConnection& self) { self.finish(); });
    }

    void finish() {
        // The view is dropped before the response that owns its text. Giving back the piece's
        // memory matters for a connection that stays open and idle, and releasing the response
        // also lets go of its gate.
        body_ = {};
        piece_.clear();
        piece_.shrink_to_fit();
        response_.reset();
        if (keepOpen_) {
            readHeader();
        } else {
            closeGracefully();
        }
    }

    // Ends the connection so that the client reads everything written before.
    void closeGracefully() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The TLS shutdown sends close_notify and waits for the client's. A client that does
            // not answer would keep the connection open, so the timer ends it after one second. If
            // the shutdown completes first, abort() cancels the timer.
            timer_.expires_after(kTlsShutdownGrace);
            timer_.async_wait([self = this->shared_from_this()](error_code error) {
                if (!error) {
                    self->abort();
                }
            });
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->abort(); });
        } else {
            error_code ignored;
            // Ends the sending side first, so that the end of the stream follows the bytes already
            // queued.
            stream_.shutdown(Tcp::socket::shutdown_send, ignored);
            abort();
        }
    }

    RequestSink& sink_;
    std::size_t const number_;
    Stream stream_;
    asio::steady_timer timer_;
    // Lives as long as the connection, because it can hold bytes read beyond the current request.
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    SharedResponse response_;
    bool clientKeepsAlive_ = false;
    std::string head_;
    FramedBody body_;    // written after the head; views the body of response_
    std::string piece_;  // the bytes of the write under way
    bool keepOpen_ = false;
    std::size_t gateAt_ = 0;  // offset in head and body where the gate holds the answer
    std::uint64_t holdToken_ = 0;
    bool resuming_ = false;
    bool closedHere_ = false;  // by the stand-in (stop, a dropped answer), not by the client
};

std::string base64Decode(std::string_view text) {
    // Trailing white space would spoil the check for a multiple of 4 below.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    if (text.size() % 4 != 0) {
        return {};
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the '=' signs among the last two
    // characters are subtracted. "YTo=" decodes to 3 bytes, of which 1 is padding, leaving "a:".
    // Text that cannot be decoded gives an empty string, just like empty text.
    std::size_t const padding = std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=');
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

}  // namespace

// ---- RecordedRequest ----------------------------------------------------------------

std::string RecordedRequest::path() const {
    std::string_view rest = target;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
        auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find('?')));
}

std::string RecordedRequest::query() const {
    // A target without '?' and one ending in '?' both give an empty string. The text is returned
    // as sent, without percent-decoding.
    auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first match wins when a header is repeated; the others can be found in `headers`.
    for (const auto& [headerName, value] : headers) {
        if (equalsIgnoringCase(headerName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::basicCredentials() const {
    constexpr std::string_view scheme = "Basic ";
    auto authorization = header("Authorization");
    // No value means that the header is absent or uses another scheme. A Basic header whose text
    // cannot be decoded still gives a value, an empty string. The size is checked before the
    // scheme is cut off.
    if (!authorization || authorization->size() < scheme.size() ||
        !equalsIgnoringCase(std::string_view(*authorization).substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    return base64Decode(std::string_view(*authorization).substr(scheme.size()));
}

bool RecordedRequest::parseBody(google::protobuf::MessageLite& message) const { return message.ParseFromString(body); }

// ---- StandInGate --------------------------------------------------------------------

void StandInGate::release() {
    std::map<std::uint64_t, std::function<void()>> held;
    {
        // Setting the flag and taking the callbacks under one lock leaves no gap: a concurrent
        // hold() is either among those taken here or sees the flag and returns 0. The callbacks
        // run after the lock is released, so one that comes back to the gate does not deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        held.swap(held_);
        changed_.notify_all();
    }
    for (auto& entry : held) {
        entry.second();
    }
}

std::size_t StandInGate::holding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

bool StandInGate::waitUntilHolding(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns as soon as at least this many answers are held, and otherwise whether that is so
    // when the time runs out.
    return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

bool StandInGate::waitUntilHoldingNone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // True at once when nothing has been held yet, so a test that wants to see answers leave must
    // first wait for them to arrive.
    return changed_.wait_for(lock, timeout, [&] { return held_.empty(); });
}

std::uint64_t StandInGate::hold(std::function<void()> resume) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback is discarded here, and the caller has to go on by itself.
    if (released_) {
        return 0;
    }
    held_.emplace(++lastToken_, std::move(resume));
    changed_.notify_all();
    return lastToken_;
}

void StandInGate::forget(std::uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown token is ignored. The notification wakes those waiting for the gate to become
    // empty.
    held_.erase(token);
    changed_.notify_all();
}

// ---- StandInResponse ----------------------------------------------------------------

StandInResponse StandInResponse::ok(std::string body) { return withStatus(200, std::move(body)); }

StandInResponse StandInResponse::withStatus(int status, std::string body) {
    StandInResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

StandInResponse StandInResponse::protobuf(const google::protobuf::MessageLite& message, int status) {
    StandInResponse response = withStatus(status, message.SerializeAsString());
    response.header("Content-Type", kProtobufContentType);
    return response;
}

StandInResponse StandInResponse::dropConnection() {
    StandInResponse response;
    // Nothing is written for such an answer, but a delay or a gate still applies before the
    // connection closes.
    response.drop = true;
    return response;
}

StandInResponse& StandInResponse::header(std::string name, std::string value) {
    // Adds without replacing, so setting the same name twice writes two header lines.
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

StandInResponse& StandInResponse::chunked(std::size_t chunkBytes) {
    framing = BodyFraming::Chunked;
    // A size of 0 sends the whole body as a single chunk.
    chunkSize = chunkBytes;
    return *this;
}

StandInResponse& StandInResponse::closeDelimited() {
    framing = BodyFraming::CloseDelimited;
    return *this;
}

StandInResponse& StandInResponse::lyingContentLength(std::uint64_t value) {
    // Only the header changes: the body is still sent whole. When the value differs from the
    // body's size, the connection closes after the answer.
    contentLength = value;
    return *this;
}

StandInResponse& StandInResponse::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

StandInResponse& StandInResponse::closing() {
    closeConnection = true;
    return *this;
}

StandInResponse& StandInResponse::heldBy(std::shared_ptr<StandInGate> holder,
                                         std::optional<std::size_t> bodyBytesBeforeHolding) {
    // A null gate means no holding, and the byte count is then ignored, so callers can pass an
    // optional gate straight through.
    gate = std::move(holder);
    bodyBytesFirst = bodyBytesBeforeHolding;
    return *this;
}

StandInResponse& StandInResponse::paced(std::size_t bytesPerWrite, std::chrono::milliseconds pauseBetween) {
    // A size of 0 turns pacing off, and the pause with it.
    paceBytes = bytesPerWrite;
    pause = pauseBetween;
    return *this;
}

// ---- the server -------------------------------------------------------------------

namespace standin {

// The programmed responses and how a path picks one.
class ResponseScript {
public:
    void respond(std::string path, StandInResponse response) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces an earlier standing answer for this path, whereas respondOnce() queues its
        // answers in order.
        exact_[std::move(path)] = share(std::move(response));
    }

    void respondOnce(std::string path, StandInResponse response) {
        std::lock_guard<std::mutex> lock(mutex_);
        once_[std::move(path)].push_back(share(std::move(response)));
    }

    void respondToPrefix(std::string prefix, StandInResponse response) {
        std::lock_guard<std::mutex> lock(mutex_);
        prefixes_[std::move(prefix)] = share(std::move(response));
    }

    void respondWith(std::string prefix, StandInResponder responder) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shared so that pick() can run the responder without the lock even if it is replaced
        // meanwhile.
        responders_[std::move(prefix)] = std::make_shared<const StandInResponder>(std::move(responder));
    }

    void setDefault(StandInResponse response) {
        std::lock_guard<std::mutex> lock(mutex_);
        default_ = share(std::move(response));
    }

    SharedResponse pick(const RecordedRequest& request) {
        // Matches the path without its query, in this order: a queued one-time answer, the exact
        // path, the longest matching responder, the longest matching prefix, the default. A
        // responder for "/a" therefore wins over a plain prefix "/a/b" for the path "/a/b/c",
        // though not over an exact answer for that path.
        std::string const path = request.path();
        std::shared_ptr<const StandInResponder> responder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A used-up queue stays in the map, so it must be tested for being empty before its
            // front is taken.
            if (auto once = once_.find(path); once != once_.end() && !once->second.empty()) {
                SharedResponse response = std::move(once->second.front());
                once->second.pop_front();
                return response;
            }
            if (auto exact = exact_.find(path); exact != exact_.end()) {
                return exact->second;
            }
            responder = longestPrefixMatch(responders_, path);
            if (!responder) {
                SharedResponse best = longestPrefixMatch(prefixes_, path);
                return best ? best : default_;
            }
        }
        // Outside the lock: a responder may take its own locks and take its time.
        return share((*responder)(request));
    }

private:
    static SharedResponse share(StandInResponse response) {
        return std::make_shared<const StandInResponse>(std::move(response));
    }

    template <typename Value>
    static Value longestPrefixMatch(const std::map<std::string, Value>& byPrefix, const std::string& path) {
        Value best;
        std::size_t bestLength = 0;
        for (const auto& [prefix, value] : byPrefix) {
            // Compares characters, not path segments, so "/a" also matches "/ab". The test for a
            // missing best lets an empty prefix match, whose length of 0 would not exceed the
            // starting length.
            if (path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > bestLength)) {
                best = value;
                bestLength = prefix.size();
            }
        }
        return best;
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<SharedResponse>> once_;
    std::map<std::string, SharedResponse> exact_;
    std::map<std::string, std::shared_ptr<const StandInResponder>> responders_;
    std::map<std::string, SharedResponse> prefixes_;
    // Paths without a programmed answer get a 404 until setDefault() is called.
    SharedResponse default_ = share(StandInResponse::withStatus(404));
};

// The requests received, in order, with a way to wait for more.
class RequestJournal {
public:
    void record(RecordedRequest request) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
        arrived_.notify_all();
    }

    std::vector<RecordedRequest> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller can read it while more requests
        // arrive.
        return requests_;
    }

    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts the requests in the journal since it was last cleared, not only those that arrive
        // during the wait.
        return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace standin

using standin::RequestJournal;
using standin::ResponseScript;

// The listener and its connections, on one thread of their own.
class ControllerStandIn::Server final : public RequestSink {
public:
    Server(const TlsServerFiles* tls, std::uint16_t port) : acceptor_(io_) {
        if (tls != nullptr) {
            tlsContext_.emplace(asio::ssl::context::tls_server);
            tlsContext_->set_options(asio::ssl::context::default_workarounds);
            tlsContext_->use_certificate_chain_file(tls->certificateFile);
            tlsContext_->use_private_key_file(tls->privateKeyFile, asio::ssl::context::pem);
        }
        Tcp::endpoint const endpoint(asio::ip::make_address(kLoopback), port);
        acceptor_.open(endpoint.protocol());
        // Has to be set before bind() to take effect. It allows a port to be bound again while
        // earlier connections to it linger in TIME_WAIT.
        acceptor_.set_option(Tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Read back because the system chooses the port when 0 was asked for.
        port_ = acceptor_.local_endpoint().port();
        // The first accept is pending before the thread starts, because run() returns at once when
        // the io_context has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Server() override { stop(); }

    void stop() {
        // Repeated or concurrent calls are fine: later ones wait for the first and find the thread
        // joined. The call must not come from the server thread itself, for instance from a
        // responder, since a thread cannot join itself.
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (!thread_.joinable()) {
            return;
        }
        // The acceptor and the list of connections belong to the server thread, so closing them is
        // posted there. Handlers still pending after the io_context stops are not run, but are
        // destroyed together with it.
        asio::post(io_, [this] {
            error_code ignored;
            acceptor_.close(ignored);
            for (auto const& weak : connections_) {
                if (auto connection = weak.lock()) {
                    connection->abort();
                }
            }
            io_.stop();
        });
        thread_.join();
    }

    SharedResponse answer(RecordedRequest request) override {
        // Recorded before the answer is picked, so a test waiting for the request can go on while
        // a responder is still working on it.
        journal_.record(request);
        return script_.pick(request);
    }

    void handshakeFailed() override { ++failedHandshakes_; }

    void exchangeAbandoned() override {
        std::lock_guard<std::mutex> lock(abandonedMutex_);
        ++abandoned_;
        abandonedChanged_.notify_all();
    }

    std::size_t abandonedExchangeCount() const {
        std::lock_guard<std::mutex> lock(abandonedMutex_);
        return abandoned_;
    }

    bool waitForAbandonedExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(abandonedMutex_);
        return abandonedChanged_.wait_for(lock, timeout, [&] { return abandoned_ >= count; });
    }

    std::uint16_t port() const { return port_; }
    bool usesTls() const { return tlsContext_.has_value(); }
    std::size_t connectionCount() const { return connectionCount_; }
    std::size_t failedHandshakeCount() const { return failedHandshakes_; }
    ResponseScript& script() { return script_; }
    RequestJournal& journal() { return journal_; }

private:
    // On the server thread only.
    void accept() {
        acceptor_.async_accept([this](error_code error, Tcp::socket socket) {
            if (error) {
                // A failed accept is tried again while the acceptor is open. Once stop() has
                // closed it, the chain ends here.
                if (acceptor_.is_open()) {
                    accept();
                }
                return;
            }
            error_code ignored;
            // Sends small pieces right away instead of letting TCP gather them, which would blur
            // the pacing of an answer.
            socket.set_option(Tcp::no_delay(true), ignored);
            std::size_t const number = ++connectionCount_;
            std::shared_ptr<Connection> connection;
            if (tlsContext_) {
                connection =
                    std::make_shared<StreamConnection<TlsStream>>(*this, number, std::move(socket), *tlsContext_);
            } else {
                connection = std::make_shared<StreamConnection<PlainStream>>(*this, number, std::move(socket));
            }
            // Drops the entries of finished connections at each new one, so that the list does not
            // grow over a long test.
            connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                              [](auto const& weak) { return weak.expired(); }),
                               connections_.end());
            connections_.push_back(connection);
            // Needs the shared pointer to exist already, because it calls shared_from_this(), and
            // so it cannot be part of the constructor. The operation it starts keeps the
            // connection alive after the local pointer is gone.
            connection->start();
            accept();
        });
    }

    ResponseScript script_;
    RequestJournal journal_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> connectionCount_{0};
    std::atomic<std::size_t> failedHandshakes_{0};
    mutable std::mutex abandonedMutex_;
    mutable std::condition_variable abandonedChanged_;
    std::size_t abandoned_ = 0;
    // Declared before the io_context: connections still pending when it is destroyed use it.
    std::optional<asio::ssl::context> tlsContext_;
    asio::io_context io_;
    Tcp::acceptor acceptor_;
    std::vector<std::weak_ptr<Connection>> connections_;  // on the server thread only
    std::mutex stopMutex_;
    std::thread thread_;
};

// ---- ControllerStandIn ----------------------------------------------------------------

ControllerStandIn::ControllerStandIn() : server_(std::make_unique<Server>(nullptr, 0)) {}

ControllerStandIn::ControllerStandIn(const TlsServerFiles& tls) : server_(std::make_unique<Server>(&tls, 0)) {}

ControllerStandIn::ControllerStandIn(std::uint16_t port, const TlsServerFiles* tls)
    : server_(std::make_unique<Server>(tls, port)) {}

std::unique_ptr<ControllerStandIn> ControllerStandIn::onPortToBindAgain(const TlsServerFiles* tls) {
    // Ports an outgoing connection may take (Linux's default when the file cannot be read).
    unsigned ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // The file begins with the lowest port of the range. If it cannot be opened, the extraction
    // leaves the default untouched.
    range >> ephemeralLow;
    // With no room below the ephemeral range, the system chooses the port instead, and an outgoing
    // connection could then take it between two bindings.
    if (ephemeralLow <= kFirstPortToBindAgain) {
        return std::make_unique<ControllerStandIn>(0, tls);
    }
    std::minstd_rand pick(std::random_device{}());
    // The bounds are inclusive, so the default range gives ports from 10000 to 32767, which the
    // system does not hand out to outgoing connections by itself.
    std::uniform_int_distribution<unsigned> ports(kFirstPortToBindAgain, ephemeralLow - 1);
    for (int attempt = 1;; ++attempt) {
        try {
            return std::make_unique<ControllerStandIn>(static_cast<std::uint16_t>(ports(pick)), tls);
        } catch (const boost::system::system_error& error) {
            // Only a port in use leads to another draw. Any other error, and the 64th port in use,
            // reaches the caller.
            if (error.code() != asio::error::address_in_use || attempt == kPortsToTry) {
                throw;
            }
        }
    }
}

// Defined here because the unique pointer needs the complete Server type to destroy it. That
// destructor stops the server and joins its thread.
ControllerStandIn::~ControllerStandIn() = default;

std::string ControllerStandIn::host() const { return kLoopback; }

std::uint16_t ControllerStandIn::port() const { return server_->port(); }

bool ControllerStandIn::usesTls() const { return server_->usesTls(); }

std::string ControllerStandIn::baseUrl() const {
    return std::string(usesTls() ? "https://" : "http://") + host() + ":" + std::to_string(port());
}

void ControllerStandIn::respond(std::string path, StandInResponse response) {
    server_->script().respond(std::move(path), std::move(response));
}

void ControllerStandIn::respondOnce(std::string path, StandInResponse response) {
    server_->script().respondOnce(std::move(path), std::move(response));
}

void ControllerStandIn::respondToPrefix(std::string prefix, StandInResponse response) {
    server_->script().respondToPrefix(std::move(prefix), std::move(response));
}

void ControllerStandIn::respondWith(std::string prefix, StandInResponder responder) {
    // The responder runs on the server thread, so no other connection is served while it works.
    server_->script().respondWith(std::move(prefix), std::move(responder));
}

void ControllerStandIn::setDefaultResponse(StandInResponse response) {
    server_->script().setDefault(std::move(response));
}

std::vector<RecordedRequest> ControllerStandIn::requests() const { return server_->journal().all(); }

std::size_t ControllerStandIn::requestCount() const { return server_->journal().count(); }

bool ControllerStandIn::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_->journal().waitFor(count, timeout);
}

void ControllerStandIn::clearRequests() { server_->journal().clear(); }

// Includes connections whose TLS handshake fails later, as they are counted on being accepted.
std::size_t ControllerStandIn::connectionCount() const { return server_->connectionCount(); }

std::size_t ControllerStandIn::failedHandshakeCount() const { return server_->failedHandshakeCount(); }

std::size_t ControllerStandIn::abandonedExchangeCount() const { return server_->abandonedExchangeCount(); }

bool ControllerStandIn::waitForAbandonedExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_->waitForAbandonedExchanges(count, timeout);
}

// The server object remains, so the recorded requests and the counters can still be read
// afterwards.
void ControllerStandIn::stop() { server_->stop(); }

}  // namespace vln::test
