#pragma once

#include <cstddef>
#include <string>

#include "agent/core/ResponseBody.h"

namespace vln {
namespace agent {
namespace http {

// One exchange with the controller or the analytics endpoint. The transport reads the
// accessors while it builds the exchange (and name() again while it logs the answer), so
// every accessor returns the same value for the whole life of the request.
class Request {
public:
    enum ResponseType : int {
        RESPONSE_RECEIVED = 0,  // status 200, headers accepted
        RESPONSE_ERROR = 1,     // transport failure, time-out, other status, invalid headers
        RESPONSE_ABORTED = 2,   // cancelled by the agent
    };

    virtual ~Request() = default;

    virtual const std::string& name() const = 0;
    // Which endpoint the request goes to (see Receiver in RequestKinds.h).
    virtual int receiver() const = 0;
    virtual const std::string& method() const = 0;
    // Path and query, relative to the endpoint's base address.
    virtual const std::string& path() const = 0;
    virtual const std::string& contentType() const = 0;
    virtual std::size_t postDataSize() const = 0;
    // Writes the body into buffer, which has room for exactly postDataSize() bytes.
    virtual void writePostData(unsigned char* buffer) const = 0;
    // The outcome of the exchange, delivered once, before onComplete and on the same thread but
    // without the agent lock: a kind parses and checks the body here, so that the lock, which
    // holds back every transaction start, covers only the apply of what it found. A kind may
    // read the body away (and let go of it as it reads).
    virtual void prepare(ResponseType type, int status, ResponseBody& body) const {
        static_cast<void>(type);
        static_cast<void>(status);
        static_cast<void>(body);
    }
    // The outcome of the exchange, delivered once, with what prepare left of the body.
    virtual void onComplete(ResponseType type, int status, ResponseBody& body) const = 0;
};

// The handle of one exchange in flight. Deleting it neither aborts nor waits.
class PendingRequest {
public:
    virtual ~PendingRequest() = default;
    // Asks the exchange to stop; unless its completion has begun, it then completes as
    // RESPONSE_ABORTED.
    virtual void doAbort() = 0;
    // Blocks until the exchange, including the delivery of its outcome, has finished.
    virtual void doWait() = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
