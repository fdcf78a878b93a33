#include <memory>
#include <mutex>

#include "agent/core/NullLogger.h"
#include "sdk/Context.h"
#include "sdk/ContextualLogger.h"
#include "sdk/MessageSink.h"
#include "sdk/NativeAgent.h"

namespace vln {
namespace sdk {

namespace {

const char* const kSdkLoggerName = "sdk";

std::unique_ptr<agent::Logger> createSdkLogger(const LoggingConfig& loggingConfig) {
    auto logger = std::make_unique<ContextualLogger>(kSdkLoggerName, loggingConfig);
    if (!logger->isInitialized()) {
        return nullptr;
    }
    return logger;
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

}  // namespace

Context& getGlobalContext() {
    // Created once, also under concurrent first calls, and never destroyed: threads the host
    // leaves running may still reach it while the process's static objects go.
    static Context* const globalContext =
        new Context(std::make_unique<agent::NullLogger>(), nativeAgentFactory(), createSdkLogger);
    return *globalContext;
}

const MessageSink& contextMessageSink() {
    static const ContextSink* const sink = new ContextSink;
    return *sink;
}

}  // namespace sdk
}  // namespace vln
