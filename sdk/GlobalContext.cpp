#include <memory>
#include <mutex>

#include "agent/concurrency/ForkGate.h"
#include "agent/concurrency/ProcessLocal.h"
#include "agent/core/NullLogger.h"
#include "sdk/Context.h"
#include "sdk/ContextualLogger.h"
#include "sdk/MessageSink.h"
#include "sdk/NativeAgent.h"

namespace vln {
namespace sdk {

namespace {

const char* const kSdkLoggerName = "sdk";

// None when the log cannot be opened, which the context refuses to start without. A forked child
// whose logging core's locks may be held (its fork gave up on a thread inside) starts with its log
// off: an agent without a log is worth more than none.
std::unique_ptr<agent::Logger> createSdkLogger(const LoggingConfig& loggingConfig) {
    auto logger = std::make_unique<ContextualLogger>(kSdkLoggerName, loggingConfig);
    if (logger->isInitialized()) {
        return logger;
    }
    if (!agent::ForkGate::coreUsable()) {
        return std::make_unique<agent::NullLogger>();
    }
    return nullptr;
}

// Forwards the configuration setters' messages to the context's logger.
class ContextSink : public MessageSink {
public:
    bool shouldLog(const std::string& channel, LogLevel level) const override {
        return getGlobalContext().shouldLog(channel, level);
    }
    void log(const std::string& channel, LogLevel level, const std::string& message) const override {
        getGlobalContext().log(channel, level, message);
    }
    void handleException(const char* text) const override { getGlobalContext().handleException(text); }
};

Context* makeGlobalContext() {
    return new Context(std::make_unique<agent::NullLogger>(), nativeAgentFactory(), createSdkLogger);
}

// A forked child starts with a context of its own, uninitialised: the parent's, with its agents,
// their schedulers and exchanges, belongs to threads the child does not have. Its calls are
// refused as before init until it initialises again, and its term and exit end at once.
agent::ProcessLocal<Context, makeGlobalContext> globalContext;

}  // namespace

Context& getGlobalContext() { return globalContext.get(); }

const MessageSink& contextMessageSink() {
    static const ContextSink* const sink = new ContextSink;
    return *sink;
}

}  // namespace sdk
}  // namespace vln
