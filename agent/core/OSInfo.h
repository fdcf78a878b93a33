#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/CloudInstanceIdSource.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {
namespace platform {

// One-time snapshot of the machine and the process the agent runs in. Complete when the
// constructor returns and never changed afterwards, so readers share it without a lock.
class OSInfo {
public:
    using EnvVars = std::vector<std::pair<std::string, std::string>>;

    // Gathers everything from the running process and host at once. The cloud instance id is
    // asked of cloudInstanceIdSource only when cloudInstanceIdLookup is set; the source is used
    // during construction only and not kept.
    OSInfo(Logger& logger, bool cloudInstanceIdLookup, std::uint16_t cloudInstanceIdLookupTimeoutMs,
           const CloudInstanceIdSource& cloudInstanceIdSource);

    static OSInfo computeOSInfo(Logger& logger, bool cloudInstanceIdLookup,
                                std::uint16_t cloudInstanceIdLookupTimeoutMs,
                                const CloudInstanceIdSource& cloudInstanceIdSource);

    // Builds from given kernel texts, host name, environment (a null-terminated array of
    // "name=value" strings) and cgroup file; the process id and working directory are the
    // process's own.
    OSInfo(std::string osName, std::string osArch, std::string osVersion, std::string hostName,
           const char* const* environment, Logger& logger, bool cloudInstanceIdLookup,
           std::uint16_t cloudInstanceIdLookupTimeoutMs, const CloudInstanceIdSource& cloudInstanceIdSource,
           const std::string& cgroupPath);

    OSInfo(const OSInfo&) = default;
    OSInfo& operator=(const OSInfo&) = delete;

    // The first 12 characters of the container id, or the host name outside a container.
    std::string getUniqueHostId() const;

    // Steps of the construction.
    EnvVars constructEnvVars(const char* const* environment) const;
    void convertAscii(std::string& text) const;
    std::string getContainerIdCustomPrefix() const;
    std::string getContainerIdFromFile(const std::string& path) const;
    std::string getContainerIdFromLine(const std::string& line) const;
    std::string getAWSInstanceId(bool cloudInstanceIdLookup, std::uint16_t timeoutMs,
                                 const CloudInstanceIdSource& source) const;
    std::vector<std::string> getIpAddresses(const std::string& hostName) const;

private:
    Logger& logger_;

public:
    const std::string osName;
    const std::string osArch;
    const std::string osVersion;
    const std::string processId;
    const std::string workingDirectory;
    const std::string hostName;
    const EnvVars envVars;
    const std::string containerIdCustomPrefix;
    const std::string containerId;
    const std::string awsInstanceId;
    const std::vector<std::string> ipAddresses;
};

}  // namespace platform
}  // namespace agent
}  // namespace vln
