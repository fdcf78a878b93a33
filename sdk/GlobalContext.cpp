#include <memory>
#include <mutex>
#include <stdexcept>

#include "agent/core/NullLogger.h"
#include "sdk/ContextualLogger.h"
#include "sdk/Context.h"
#include "sdk/MessageSink.h"

namespace vln {
namespace sdk {

namespace {

const char* const kSdkLoggerName = "sdk";
const char* const kNoNativeAgent = "this build of the library has no native agent";

std::unique_ptr<agent::Logger> createSdkLogger(const LoggingConfig& loggingConfig) {
    auto logger = std::make_unique<ContextualLogger>(kSdkLoggerName, loggingConfig);
    if (!logger->isInitialized()) {
        return nullptr;
    }
    return logger;
}

// Agents that talk to the controller are not part of this build; refusing to create one keeps
// vln_sdk_init from reporting success for an agent that would never report anything.
std::unique_ptr<IAgent> refuseAgent(const ControllerInfo&, const AgentInfo&, const AgentConfig&, const LoggingConfig&,
                                    AgentInitializationWatcher&, bool) {
    throw std::logic_error(kNoNativeAgent);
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
    // Created once, also under concurrent first calls, and destroyed with the library's static
    // objects, after the exit handler that terminates the SDK.
    static const std::unique_ptr<Context> globalContext =
        std::make_unique<Context>(std::make_unique<agent::NullLogger>(), refuseAgent, createSdkLogger);
    return *globalContext;
}

const MessageSink& contextMessageSink() {
    static const ContextSink sink;
    return sink;
}

}  // namespace sdk
}  // namespace vln
