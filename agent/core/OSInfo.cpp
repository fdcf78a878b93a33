/*
 * Collects facts about the kernel, the process, its container and its network addresses into
 * constant fields. The short constructor goes through computeOSInfo, which reads the live system
 * and calls the long constructor; that one runs the remaining steps in its initializer list. Each
 * step may read fields set before it: the environment yields the custom prefix, which the search
 * for a container id in the cgroup file then uses. Failures to read the kernel identity, host
 * name, working directory or addresses leave empty values instead of stopping construction.
 */
#include "agent/core/OSInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include "agent/core/CompiledRegex.h"
#include "agent/core/InputFile.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace platform {

namespace {

const std::string DOCKER_PROC_ENTRY_PATH = "/proc/self/cgroup";
const std::string CRIO = "crio-";
const std::string DOCKER = "docker-";
const std::string CONTAINER_ID_PREFIX_KEY = "VELANOR_CONTAINER_ID_PREFIX";

const char* const kUsingContainerSha = "Using container sha %1% as UniquehostID";
const char* const kUniqueHostIdFromOSInfo = "UniquehostID from OSInfo is ";
const char* const kIpAddressesError = "Error getting IP addresses for host \"%1%\": %2%";

constexpr std::size_t kHostNameBufferSize = 1024;
constexpr std::size_t kShortContainerIdLength = 12;

struct KernelIdentity {
    std::string name;
    std::string machine;
    std::string version;
};

// Empty texts when the kernel cannot be asked.
KernelIdentity readKernelIdentity() {
    struct utsname identity {};
    if (uname(&identity) != 0) {
        return {};
    }
    return {identity.sysname, identity.machine, identity.version};
}

// Empty when the host name cannot be read, whether or not the call sets an error number:
// the agent must still start, and the rest of the host information does not depend on it.
std::string readHostName() {
    char buffer[kHostNameBufferSize] = {};
    if (gethostname(buffer, sizeof(buffer)) != 0) {
        return {};
    }
    // A truncated name need not be terminated.
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

// The working directory as first seen in this process, so later changes do not show. Empty
// when it cannot be determined (for instance when it was removed before the first look).
const std::string& initialWorkingDirectory() {
    // Never destroyed, like the pattern below: a registration may run in the exit-time term.
    static const std::string& directory = *new std::string([] {
        std::error_code error;
        const std::filesystem::path current = std::filesystem::current_path(error);
        return error ? std::string() : std::filesystem::absolute(current, error).string();
    }());
    return directory;
}

// True when the last occurrence of prefix in text is at its very start.
bool lastOccurrenceStarts(const std::string& text, const std::string& prefix) { return text.rfind(prefix) == 0; }

bool isHexadecimal(const std::string& text) {
    // Compiled on the first call and reused, since the check can run for many cgroup lines.
    static const boost::regex* const pattern = new boost::regex(compileRegex("^[a-fA-F0-9]+$"));
    return boost::regex_match(text, *pattern);
}

}  // namespace

OSInfo::OSInfo(Logger& logger, bool cloudInstanceIdLookup, std::uint16_t cloudInstanceIdLookupTimeoutMs,
               const CloudInstanceIdSource& cloudInstanceIdSource)
    : OSInfo(computeOSInfo(logger, cloudInstanceIdLookup, cloudInstanceIdLookupTimeoutMs, cloudInstanceIdSource)) {}

// Asks the kernel once for three fields, so that name, machine and version come from the same
// answer.
OSInfo OSInfo::computeOSInfo(Logger& logger, bool cloudInstanceIdLookup, std::uint16_t cloudInstanceIdLookupTimeoutMs,
                             const CloudInstanceIdSource& cloudInstanceIdSource) {
    KernelIdentity kernel = readKernelIdentity();
    return OSInfo(std::move(kernel.name), std::move(kernel.machine), std::move(kernel.version), readHostName(), environ,
                  logger, cloudInstanceIdLookup, cloudInstanceIdLookupTimeoutMs, cloudInstanceIdSource,
                  DOCKER_PROC_ENTRY_PATH);
}

// Members are initialized in the order of their declaration in the class, not of this list, and
// the steps rely on it: envVars must precede containerIdCustomPrefix, and that must precede
// containerId. Moving a declaration would let a step read a field not yet built. The last line
// needs this->hostName because the parameter of the same name has been moved from.
OSInfo::OSInfo(std::string osName, std::string osArch, std::string osVersion, std::string hostName,
               const char* const* environment, Logger& logger, bool cloudInstanceIdLookup,
               std::uint16_t cloudInstanceIdLookupTimeoutMs, const CloudInstanceIdSource& cloudInstanceIdSource,
               const std::string& cgroupPath)
    : logger_(logger),
      osName(std::move(osName)),
      osArch(std::move(osArch)),
      osVersion(std::move(osVersion)),
      processId(std::to_string(getpid())),
      workingDirectory(initialWorkingDirectory()),
      hostName(std::move(hostName)),
      envVars(constructEnvVars(environment)),
      containerIdCustomPrefix(getContainerIdCustomPrefix()),
      containerId(getContainerIdFromFile(cgroupPath)),
      awsInstanceId(getAWSInstanceId(cloudInstanceIdLookup, cloudInstanceIdLookupTimeoutMs, cloudInstanceIdSource)),
      ipAddresses(getIpAddresses(this->hostName)) {}

std::string OSInfo::getUniqueHostId() const {
    if (!containerId.empty()) {
        // An id shorter than 12 characters is used whole, as substr stops at the end of the text.
        const std::string shortId = containerId.substr(0, kShortContainerIdLength);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUsingContainerSha) % shortId;
        return shortId;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kUniqueHostIdFromOSInfo << hostName;
    return hostName;
}

OSInfo::EnvVars OSInfo::constructEnvVars(const char* const* environment) const {
    EnvVars vars;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // The first separator counts, so "A=b=c" gives the name "A" and the value "b=c".
        const std::size_t separator = text.find('=');
        if (separator == std::string::npos) {
            continue;
        }
        std::string name = text.substr(0, separator);
        std::string value = text.substr(separator + 1);
        convertAscii(name);
        convertAscii(value);
        // Tested after convertAscii, since a name made up of unprintable characters becomes empty
        // there; an empty value is kept.
        if (!name.empty()) {
            vars.emplace_back(std::move(name), std::move(value));
        }
    }
    return vars;
}

// Drops unprintable characters rather than replacing them: "a", a tab and "b" become "ab". In the
// C locale this also removes every byte above 127, so accented UTF-8 letters vanish.
void OSInfo::convertAscii(std::string& text) const {
    // The classification takes unsigned char values; a plain char above 127 would be negative.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return std::isprint(static_cast<unsigned char>(c)) == 0; }),
               text.end());
}

std::string OSInfo::getContainerIdCustomPrefix() const {
    for (const auto& [name, value] : envVars) {
        if (name == CONTAINER_ID_PREFIX_KEY) {
            return value;
        }
    }
    return {};
}

std::string OSInfo::getContainerIdFromFile(const std::string& path) const {
    InputFile file(path);
    std::string line;
    // The first line that yields an id decides; a file without one gives an empty id, which
    // getUniqueHostId takes as running outside a container.
    while (std::getline(file.stream(), line)) {
        std::string id = getContainerIdFromLine(line);
        if (!id.empty()) {
            return id;
        }
    }
    return {};
}

// Takes the last path segment, removes at most one known prefix and everything from the first dot,
// and accepts the rest only if it is hexadecimal. From "0::/system.slice/docker-4f5e6a.scope" the
// segment is "docker-4f5e6a.scope", then "4f5e6a.scope", then "4f5e6a"; "session-2.scope" ends as
// "session-2" and is refused.
std::string OSInfo::getContainerIdFromLine(const std::string& line) const {
    std::vector<std::string> parts;
    boost::split(parts, line, boost::is_any_of("/"), boost::token_compress_off);
    // A line without a slash holds no path. "0::/" does split in two, but its empty last part
    // fails the hexadecimal check.
    if (parts.size() < 2) {
        return {};
    }
    std::string id = parts.back();
    if (lastOccurrenceStarts(id, CRIO)) {
        id.erase(0, CRIO.size());
    } else if (lastOccurrenceStarts(id, DOCKER)) {
        id.erase(0, DOCKER.size());
    } else if (!containerIdCustomPrefix.empty() && lastOccurrenceStarts(id, containerIdCustomPrefix)) {
        id.erase(0, containerIdCustomPrefix.size());
    }
    const std::size_t dot = id.find('.');
    if (dot != std::string::npos) {
        id.erase(dot);
    }
    return isHexadecimal(id) ? id : std::string();
}

std::string OSInfo::getAWSInstanceId(bool cloudInstanceIdLookup, std::uint16_t timeoutMs,
                                     const CloudInstanceIdSource& source) const {
    // With the lookup switched off the source is not asked, so its timeout cannot delay
    // construction.
    if (!cloudInstanceIdLookup) {
        return {};
    }
    return source.instanceId(std::chrono::milliseconds(timeoutMs));
}

std::vector<std::string> OSInfo::getIpAddresses(const std::string& hostName) const {
    std::vector<std::string> addresses;
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    // Resolves synchronously, so construction waits for the answer and the context never has to
    // run. The error code overload turns an unknown host name into a warning and an empty list
    // rather than an exception.
    const auto endpoints = resolver.resolve(hostName, "", boost::asio::ip::tcp::resolver::flags(), error);
    if (error) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kIpAddressesError) % hostName % error.message();
        return addresses;
    }
    for (const auto& entry : endpoints) {
        const boost::asio::ip::address address = entry.endpoint().address();
        // Loopback addresses are the same on every machine and say nothing about this one.
        if (!address.is_loopback()) {
            addresses.push_back(address.to_string());
        }
    }
    return addresses;
}

}  // namespace platform
}  // namespace agent
}  // namespace vln
