#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "agent/concurrency/Published.h"
#include "agent/core/Logger.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace agent {
namespace http {

// What one exchange reaches of its client (the logger and the response delegate), and the end
// of the exchange that a waiter waits for. A waiter waits a bounded time; when the bound passes
// first, the exchange is abandoned: it runs on inside the HTTP library, which keeps its own
// state alive, but from then on it touches neither the logger nor the delegate, which may go
// before it ends.
class ExchangeLink {
public:
    // kind names the exchange in the line that says it was abandoned.
    ExchangeLink(std::string kind, const Logger& logger, const ResponseDelegate& delegate)
        : kind_(std::move(kind)), logger_(logger), delegate_(delegate) {}
    ExchangeLink(const ExchangeLink&) = delete;
    ExchangeLink& operator=(const ExchangeLink&) = delete;

    // Runs step with the logger unless the exchange was abandoned; false when it was. A waiter
    // that gives up meanwhile waits for the step to return.
    template <class Step>
    bool withLogger(Step&& step) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (abandoned()) {
            return false;
        }
        step(logger_);
        return true;
    }

    // The final step: runs deliver with the logger and the delegate unless the exchange was
    // abandoned, then ends the exchange either way.
    template <class Deliver>
    void end(Deliver&& deliver) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!abandoned()) {
                deliver(logger_, delegate_);
            }
            ended_.store(true);
        }
        changed_.notify_all();
    }

    // True once the exchange has ended; false when bound passed first: the exchange is then
    // abandoned, with one line in the log (a step that ends it and had begun is waited for), and
    // later waits return false at once. The logger must still be there while this runs.
    bool waitForEnd(std::chrono::milliseconds bound);
    bool ended() const { return ended_.load(); }
    bool abandoned() const { return abandoned_.load(); }

private:
    const std::string kind_;
    const Logger& logger_;
    const ResponseDelegate& delegate_;
    // Held while abandoned_ is set and while the logger or the delegate is in use, so neither is
    // used once the exchange is abandoned.
    std::mutex mutex_;
    std::condition_variable changed_;
    Published<bool> abandoned_;
    Published<bool> ended_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
