#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include "agent/core/StripedSharedMutex.h"

namespace vln {
namespace sdk {

// A backend the application declared: its identity is open to change until it is added
// (validated), then frozen. Shared by every agent of the process.
class IBackend {
public:
    using Properties = std::unordered_map<std::string, std::string>;

    virtual ~IBackend() = default;

    virtual bool isValidated() const = 0;
    virtual bool validate() = 0;
    virtual const std::string& name() const = 0;
    // The declared type when the agent core knows it, otherwise "CUSTOM".
    virtual const std::string& type() const = 0;
    // The declared type exactly as given.
    virtual const std::string& subtype() const = 0;
    virtual bool agentResolution() const = 0;
    virtual bool preventAgentResolution() = 0;
    // A snapshot taken under the backend's lock; safe to iterate while others change it.
    virtual Properties identifyingProperties() const = 0;
    virtual bool setIdentifyingProperty(const std::string& name, const std::string& value) = 0;
};

class Backend : public IBackend {
public:
    Backend(std::string declaredType, std::string name);

    bool isValidated() const override;
    bool validate() override;
    const std::string& name() const override;
    const std::string& type() const override;
    const std::string& subtype() const override;
    bool agentResolution() const override;
    bool preventAgentResolution() override;
    Properties identifyingProperties() const override;
    bool setIdentifyingProperty(const std::string& name, const std::string& value) override;

private:
    bool hasRequiredProperty() const;

    // Striped: every exit call of every thread reads the backend it calls.
    mutable agent::StripedSharedMutex mutex_;
    const std::string declaredType_;
    const std::string name_;
    std::atomic<bool> agentResolution_{true};
    bool validated_ = false;
    Properties properties_;
};

}  // namespace sdk
}  // namespace vln
