#pragma once

// The private configuration: what vln_sdk_init and vln_sdk_add_app_context make of the public
// structures, kept by the SDK context and handed to each agent and SDK logger.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "sdk/LogLevel.h"

namespace vln {
namespace sdk {

struct HttpProxyInfo {
    std::string host;  // empty: no proxy
    std::uint16_t port = 0;
    std::string username;
    std::string passwordFile;
    std::string password;
};

struct ControllerInfo {
    std::string host;
    std::uint16_t port = 0;
    std::string account;
    std::string accessKey;
    bool useSsl = false;
    HttpProxyInfo proxy;
    std::string sslCertificateFile;
    std::string sslCertificateDir;
    std::string analyticsHost = "localhost";
    std::uint16_t analyticsPort = 9090;
    bool analyticsEnabled = false;
    bool analyticsUseSsl = false;
};

// Log form for messages: host, port, account and SSL, the certificate settings when SSL is on
// and the proxy when one is set. Never the access key or the proxy password.
std::ostream& operator<<(std::ostream& os, const ControllerInfo& info);

// Identity of one agent. An application context with controller settings of its own carries
// them here; without them the agent uses the default controller.
class AgentInfo {
public:
    AgentInfo() = default;
    AgentInfo(const AgentInfo& other);
    // Copies the five texts; takes a copy of other's controller settings only when it has
    // some, otherwise keeps its own.
    AgentInfo& operator=(const AgentInfo& other);
    ~AgentInfo() = default;

    // All five texts set and, when present, the controller settings complete.
    bool valid() const;
    void setControllerInfo(const ControllerInfo& info);

    std::string app;
    std::string tier;
    std::string node;
    std::string agentType;
    std::string overflowEntryPointType;
    std::unique_ptr<ControllerInfo> controllerInfo;
};

// Log form for messages: "AgentInfo[<type>] { app=.., tier=.., node=.. }".
std::ostream& operator<<(std::ostream& os, const AgentInfo& info);

struct AgentConfig {
    std::uint64_t maxEventsPerTimeWindow = 100;
    std::string sensitiveDataFilters;  // JSON text, parsed by the agent core
};

struct LoggingConfig {
    std::string logDir = "/tmp/vln";  // "__console__": standard error
    std::uint64_t maxNumFiles = 5;
    std::uint64_t maxFileSizeBytes = 5242880;
    LogLevel level = LogLevel::INFO;
};

struct Config {
    AgentInfo agentInfo;
    AgentConfig agentConfig;
    ControllerInfo controllerInfo;
    std::int64_t initTimeoutMs = 0;
    LoggingConfig loggingConfig;
    bool flushMetricsOnShutdown = false;
};

}  // namespace sdk
}  // namespace vln
