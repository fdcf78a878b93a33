#pragma once

// The frame every exported function follows: messages of the form "<function>: E_CODE: text"
// on the channel "Agent", built only when the logger wants them and never allowed to fail the
// call, and no exception ever crossing into the application.

#include <exception>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "sdk/CallsInFlight.h"
#include "sdk/LogLevel.h"

namespace vln {
namespace sdk {

// The channel of every message of the C interface and the SDK runtime.
extern const std::string defaultChannelName;

// Text arguments that are null or empty are refused before anything is made of them.
inline bool isNullOrEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Fills a positional pattern ("%1%: E_INVALID_ARG: null/empty %2%") with its arguments:
// texts as they are, integers in decimal, pointers in their stream form. Throws on a pattern
// that does not match its arguments.
template <typename... Args>
std::string formatMessage(const char* pattern, const Args&... args) {
    boost::format format(pattern);
    static_cast<void>((format % ... % args));
    return format.str();
}

// Writes one message through `log`, which is anything with the SDK context's three logging
// operations (the context itself, an agent, a MessageSink): nothing is built unless
// shouldLog accepts the level, and a standard exception while the message is built or written
// goes to handleException of the same object.
template <typename Log, typename... Args>
void writeMessage(const Log& log, LogLevel level, const char* pattern, const Args&... args) {
    try {
        if (log.shouldLog(defaultChannelName, level)) {
            log.log(defaultChannelName, level, formatMessage(pattern, args...));
        }
    } catch (const std::exception& e) {
        log.handleException(e.what());
    }
}

// Runs the work of an exported function so that no exception leaves the library: an exception
// from the work yields the function's failure value. The call counts as in flight meanwhile;
// once the process's exit closed the count, the work does not run and the call fails.
template <typename Result, typename Work>
Result guardedCall(Result failure, Work&& work) noexcept {
    const CallsInFlight::Call call;
    if (!call.admitted()) {
        return failure;
    }
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return failure;
    }
}

// The same for functions without a result: an exception simply ends the call.
template <typename Work>
void guardedCall(Work&& work) noexcept {
    const CallsInFlight::Call call;
    if (!call.admitted()) {
        return;
    }
    try {
        std::forward<Work>(work)();
    } catch (...) {
    }
}

}  // namespace sdk
}  // namespace vln
