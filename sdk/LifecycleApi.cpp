// Start-up, shutdown and application contexts of the C interface.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sdk/CallBoundary.h"
#include "sdk/CallsInFlight.h"
#include "sdk/ConfigMapping.h"
#include "sdk/Context.h"
#include "sdk/PublicConfig.h"
#include "velanor.h"

using vln::sdk::LogLevel;
using vln::sdk::writeMessage;

namespace {

const char* const kNullConfig = "%1%: E_INVALID_ARG: null config";
const char* const kInvalidConfig =
    "%1%: E_INVALID_ARG: invalid config -- did you call vln_config_init before setting config?";
const char* const kMappingError = "%1%: E_INVALID_ARG: %2%";
const char* const kInitFailed = "%1%: E_INIT_FAILED: could not initialize the SDK";
const char* const kWaiting = "Waiting for agents to be ready";
const char* const kWaitedTooLong =
    "Waited %1%ms, but not every agent was ready -- proceeding, but some BTs may be skipped";
const char* const kTerminating = "Terminating Velanor Native SDK";
const char* const kNullContextConfig = "%1%: E_INVALID_ARG: null context config for agent %2%";
const char* const kInvalidContextConfig =
    "%1%: E_INVALID_ARG: invalid config for %2% -- did you call vln_context_config_init before setting config?";
const char* const kLifecycleEmptyContextName = "%1%: E_INVALID_ARG: empty name for agent (app context)";
const char* const kEmptyNodeName = "%1%: E_INVALID_ARG: empty node name for agent %2%";
const char* const kEmptyAppName = "%1%: empty app name, default values will be used for agent %2%";
const char* const kEmptyTierName = "%1%: empty tier name, default values will be used for agent %2%";
const char* const kLifecycleCreateFailed = "%1%: E_CREATE_FAILED: no agent created for %2%";

const char* const kInitName = "vln_sdk_init";
const char* const kAddContextName = "vln_sdk_add_app_context";

// Runs at process exit, before the process's static objects go and while other threads may
// still call: from here on every call fails at its boundary, and the agents stop once the calls
// already admitted have ended. The context itself is never destroyed.
void terminateAtExit() {
    vln::sdk::CallsInFlight::closeForGood();
    try {
        auto& context = vln::sdk::getGlobalContext();
        writeMessage(context, LogLevel::INFO, kTerminating);
        context.reset();
    } catch (...) {
    }
}

// Once per process, at the first init: every later init would only add another handler.
void terminateAtExitOnce() {
    static const bool registered = std::atexit(terminateAtExit) == 0;
    static_cast<void>(registered);
}

// Builds the identity of an application context; its own controller settings, when it has
// any, are mapped without reporting gaps: the agent creation refuses incomplete ones.
vln::sdk::AgentInfo agentInfoOf(const vln_context_config& contextConfig, const vln::sdk::IContext& context) {
    vln::sdk::AgentInfo info;
    info.app = contextConfig.app_name;
    info.tier = contextConfig.tier_name;
    info.node = contextConfig.node_name;
    info.agentType = context.agentType();
    info.overflowEntryPointType = context.overflowEntryPointType();
    if (contextConfig.controller_config) {
        vln::sdk::ControllerInfo controllerInfo;
        std::vector<std::string> ignoredErrors;
        vln::sdk::map_public_to_private_controller_info(*contextConfig.controller_config, controllerInfo,
                                                        ignoredErrors);
        info.setControllerInfo(controllerInfo);
    }
    return info;
}

int addAppContext(vln::sdk::IContext& context, const vln_context_config& contextConfig) {
    const void* const pointer = &contextConfig;
    if (contextConfig.context_name.empty()) {
        writeMessage(context, LogLevel::ERROR, kLifecycleEmptyContextName, kAddContextName);
        return -1;
    }
    const std::string& name = contextConfig.context_name;
    if (contextConfig.node_name.empty()) {
        writeMessage(context, LogLevel::ERROR, kEmptyNodeName, kAddContextName, name);
        return -1;
    }
    // Each missing name is filled from the default agent on its own, so each gets its note.
    if (contextConfig.app_name.empty()) {
        writeMessage(context, LogLevel::DEBUG, kEmptyAppName, kAddContextName, name);
    }
    if (contextConfig.tier_name.empty()) {
        writeMessage(context, LogLevel::DEBUG, kEmptyTierName, kAddContextName, name);
    }
    if (context.addTenant(name, agentInfoOf(contextConfig, context))) {
        return 0;
    }
    writeMessage(context, LogLevel::DEBUG, kLifecycleCreateFailed, kAddContextName, pointer);
    return -1;
}

}  // namespace

extern "C" {

int vln_sdk_init(const vln_config* cfg) {
    return vln::sdk::guardedCall(-1, [cfg]() {
        auto& context = vln::sdk::getGlobalContext();
        if (cfg == nullptr) {
            writeMessage(context, LogLevel::ERROR, kNullConfig, kInitName);
            return -1;
        }
        if (cfg->initialized != vln::sdk::kConfigMarker) {
            writeMessage(context, LogLevel::ERROR, kInvalidConfig, kInitName);
            return -1;
        }

        vln::sdk::Config config;
        std::vector<std::string> errors;
        if (!vln::sdk::map_public_config_to_private_config(*cfg, config, errors)) {
            for (const auto& error : errors) {
                writeMessage(context, LogLevel::ERROR, kMappingError, kInitName, error);
            }
            return -1;
        }

        const bool initialized = context.init(config);
        terminateAtExitOnce();
        if (!initialized) {
            writeMessage(context, LogLevel::ERROR, kInitFailed, kInitName);
            return -1;
        }

        const std::int32_t timeoutMs = cfg->init_timeout_ms;
        if (timeoutMs == 0) {
            return 0;
        }
        writeMessage(context, LogLevel::INFO, kWaiting);
        if (!context.waitUntilReady(static_cast<std::int64_t>(timeoutMs))) {
            writeMessage(context, LogLevel::INFO, kWaitedTooLong, timeoutMs);
        }
        return 0;
    });
}

void vln_sdk_term(void) {
    vln::sdk::guardedCall([]() {
        auto& context = vln::sdk::getGlobalContext();
        writeMessage(context, LogLevel::INFO, kTerminating);
        context.reset();
    });
}

int vln_sdk_add_app_context(vln_context_config* context_cfg) {
    return vln::sdk::guardedCall(-1, [context_cfg]() {
        auto& context = vln::sdk::getGlobalContext();
        if (context_cfg == nullptr) {
            writeMessage(context, LogLevel::ERROR, kNullContextConfig, kAddContextName,
                         static_cast<const void*>(context_cfg));
            return -1;
        }
        if (context_cfg->initialized != vln::sdk::kConfigMarker) {
            writeMessage(context, LogLevel::ERROR, kInvalidContextConfig, kAddContextName,
                         static_cast<const void*>(context_cfg));
            return -1;
        }
        // The structure is released on every path once it is known to be ours.
        const std::unique_ptr<vln_context_config> owned(context_cfg);
        return addAppContext(context, *owned);
    });
}

void vln_sdk_remove_app_context(const char* context) {
    if (context == nullptr) {
        return;
    }
    vln::sdk::guardedCall([context]() { vln::sdk::getGlobalContext().removeTenant(context); });
}

}  // extern "C"
