#pragma once

#include <cstdint>
#include <string>

#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// The controller's version, parsed from texts such as "21-5-0-100" (major, minor, patch and
// an optional hotfix). Comparisons use major, minor and patch only.
class ControllerVersion {
public:
    // Parses the text; a text that does not parse is logged and leaves the version 0.0.0.
    ControllerVersion(const std::string& versionText, const Logger& logger);
    ControllerVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, const Logger& logger);

    void parseVersionStr(const std::string& versionText);

    std::int32_t getMajor() const { return major_; }
    std::int32_t getMinor() const { return minor_; }
    std::int32_t getPatch() const { return patch_; }
    std::int32_t getHotfix() const { return hotfix_; }
    // "major.minor.patch"; empty for a version built from numbers.
    const std::string& getText() const { return text_; }

    bool operator<(const ControllerVersion& other) const;
    bool operator==(const ControllerVersion& other) const;
    bool operator>=(const ControllerVersion& other) const;

private:
    const Logger& logger_;
    std::int32_t major_;
    std::int32_t minor_;
    std::int32_t patch_;
    std::int32_t hotfix_;
    std::string text_;
};

// What the controller understands, derived from its version; both flags start off.
//
// A configuration answer updates them under the exclusive agent lock, while application threads
// read them without it (a snapshot is queued after its thread released the lock): each is an
// atomic of its own, since readers need no two of them to agree.
class ControllerCompatibilities {
public:
    explicit ControllerCompatibilities(const std::string& agentType) : agentType_(agentType) {}

    void update(const ControllerVersion& version);

    // Stack traces may be sent as diagnostic data of their own (else as error diagnostics).
    bool supportApplicationDiagnosticStackTraces() const { return stackTracesSupported_.load(); }
    // Call-graph elements may carry the CPP frame type.
    bool supportCPPTypeInCallGraph() const { return cppTypeInCallGraphSupported_.load(); }

private:
    const std::string agentType_;
    RelaxedValue<bool> stackTracesSupported_{false};
    RelaxedValue<bool> cppTypeInCallGraphSupported_{false};
};

}  // namespace agent
}  // namespace vln
