#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/backends/IdentifyingProperties.h"
#include "agent/concurrency/Published.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace sdk {

struct BackendIdentity;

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
    // The identity of a validated backend, built once by its validation and alive as long as the
    // backend; null before, and when one of its texts is not well-formed UTF-8.
    virtual const BackendIdentity* frozenIdentity() const = 0;
};

// A backend's identity as an exit call hands it to the agent core, every text checked as UTF-8
// before the core creates anything, so that refused text leaves no exit call half made.
struct BackendIdentity {
    // Throws std::invalid_argument when a text is not well-formed UTF-8.
    BackendIdentity(const std::string& typeText, const std::string& subtypeText, const std::string& nameText,
                    bool resolvedByAgent, const IBackend::Properties& identifyingProperties);

    const agent::utf8::string type;
    const agent::utf8::string subtype;
    const agent::utf8::string name;
    const bool agentResolution;
    std::vector<std::pair<agent::utf8::string, agent::utf8::string>> properties;
    // The same properties as the agent core keys a backend by: every exit call shares them.
    agent::IdentifyingProperties coreProperties;
    // Made when the identity is frozen, for the exit calls of many threads to share them.
    std::unique_ptr<const agent::IdentifyingProperties::StripedCopies> coreCopies;

    // The core properties for one exit call: once frozen, a copy counted on the calling
    // thread's stripe.
    agent::IdentifyingProperties corePropertiesOfCall() const {
        return coreCopies ? coreCopies->copy() : coreProperties;
    }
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
    const BackendIdentity* frozenIdentity() const override;

private:
    bool hasRequiredProperty() const;
    // Under the exclusive lock, once validated.
    void freezeIdentity();

    // Striped: every exit call of every thread reads the backend it calls.
    // Guards the properties and the validated flag until the validation freezes the identity,
    // which exit calls then read without it.
    mutable agent::StripedSharedMutex mutex_;
    const std::string declaredType_;
    const std::string name_;
    std::atomic<bool> agentResolution_{true};
    bool validated_ = false;
    // Until the identity is frozen; then the identity holds them.
    Properties properties_;
    // Made under the exclusive lock by the validation, then never changed: every thread's exit
    // calls read it without the lock (and copy nothing) once identityFrozen_ is set.
    std::optional<BackendIdentity> identity_;
    agent::Published<bool> identityFrozen_{false};
};

}  // namespace sdk
}  // namespace vln
