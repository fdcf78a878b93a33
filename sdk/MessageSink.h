#pragma once

#include <string>

#include "sdk/LogLevel.h"

namespace vln {
namespace sdk {

// The three logging operations through which the C interface writes its messages: those of the
// SDK context (through its logger) and those of an agent.
class MessageSink {
public:
    virtual ~MessageSink() = default;

    virtual bool shouldLog(const std::string& channel, LogLevel level) const = 0;
    virtual void log(const std::string& channel, LogLevel level, const std::string& message) const = 0;
    virtual void handleException(const char* text) const = 0;
};

// The SDK context's logging, for messages written without an agent (the configuration
// setters' refusals). Before the SDK is initialised it drops everything.
const MessageSink& contextMessageSink();

}  // namespace sdk
}  // namespace vln
