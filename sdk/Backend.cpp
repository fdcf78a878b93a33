/*
 * Turns a backend the application declares into a fixed identity once it is validated. Until then
 * setIdentifyingProperty fills a map under the exclusive lock; validate checks that map, and
 * freezeIdentity moves its contents into a BackendIdentity and sets identityFrozen_. Readers of
 * the properties pick their source by that flag. A validated backend whose texts are refused stays
 * unfrozen and keeps answering from the map.
 */
#include "sdk/Backend.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace vln {
namespace sdk {
namespace {

const std::string CUSTOM_TYPE = "CUSTOM";
const std::string DEFAULT_ID_PROP = "NAME";

// WEBSPHERE_MQ has required properties below but is absent here, so such a backend gets the type
// CUSTOM and the subtype WEBSPHERE_MQ.
const std::unordered_set<std::string> LEGACY_TYPES = {"HTTP", "DB", "CACHE", "RABBITMQ", "WEB_SERVICE", "JMS"};

// Any one of a type's properties identifies a backend of that type.
const std::unordered_map<std::string, std::vector<std::string>> REQUIRED_PROPERTIES = {
    {"HTTP", {"HOST", "PORT", "URL", "QUERY STRING"}},
    {"DB", {"HOST", "PORT", "DATABASE", "VENDOR", "VERSION"}},
    {"CACHE", {"SERVER POOL", "VENDOR"}},
    {"RABBITMQ", {"HOST", "PORT", "ROUTING KEY", "EXCHANGE"}},
    {"WEB_SERVICE", {"SERVICE", "URL", "OPERATION", "SOAP ACTION", "VENDOR"}},
    {"JMS", {"DESTINATION", "DESTINATIONTYPE", "VENDOR"}},
    {"WEBSPHERE_MQ", {"HOST", "PORT", "DESTINATION", "DESTINATIONTYPE", "MAJOR VERSION", "VENDOR"}},
};

}  // namespace

BackendIdentity::BackendIdentity(const std::string& typeText, const std::string& subtypeText,
                                 const std::string& nameText, bool resolvedByAgent,
                                 const IBackend::Properties& identifyingProperties)
    : type(typeText), subtype(subtypeText), name(nameText), agentResolution(resolvedByAgent) {
    for (const auto& property : identifyingProperties) {
        properties.emplace_back(property.first, property.second);
        coreProperties.addProperty(property.first, property.second);
    }
}

Backend::Backend(std::string declaredType, std::string name)
    : declaredType_(std::move(declaredType)), name_(std::move(name)) {}

bool Backend::isValidated() const {
    agent::StripedSharedLock shared(mutex_);
    return validated_;
}

bool Backend::validate() {
    const std::lock_guard<agent::StripedSharedMutex> exclusive(mutex_);
    if (validated_) {
        return true;
    }
    // One listed property is enough: an HTTP backend with just HOST passes, one with just VENDOR
    // does not. A refused backend stays open, so a property can be added and validation tried
    // again.
    if (REQUIRED_PROPERTIES.count(declaredType_) != 0) {
        if (!hasRequiredProperty()) {
            return false;
        }
    } else if (properties_.empty()) {
        properties_[DEFAULT_ID_PROP] = name_;
    }
    validated_ = !declaredType_.empty() && !name_.empty();
    if (validated_) {
        freezeIdentity();
    }
    return validated_;
}

void Backend::freezeIdentity() {
    try {
        // When a text is refused here, validated_ stays true but the flag stays unset and the map
        // is kept, so frozenIdentity returns null.
        identity_.emplace(type(), subtype(), name_, agentResolution_, properties_);
        identity_->coreCopies =
            std::make_unique<const agent::IdentifyingProperties::StripedCopies>(identity_->coreProperties);
    } catch (const std::invalid_argument&) {
        // Each exit call reads the texts again and is refused, as before validation.
        return;
    }
    // The identity holds the properties from now on: a text of up to a few KiB is kept once,
    // not twice.
    Properties().swap(properties_);
    // Set last: frozenIdentity takes no lock, so a thread that sees the flag must find identity_
    // and its coreCopies complete.
    identityFrozen_.store(true);
}

const BackendIdentity* Backend::frozenIdentity() const { return identityFrozen_.load() ? &*identity_ : nullptr; }

bool Backend::hasRequiredProperty() const {
    // at throws for a type without an entry, so validate checks for the entry first.
    for (const std::string& required : REQUIRED_PROPERTIES.at(declaredType_)) {
        if (properties_.count(required) != 0) {
            return true;
        }
    }
    return false;
}

const std::string& Backend::name() const { return name_; }

const std::string& Backend::type() const {
    return LEGACY_TYPES.count(declaredType_) != 0 ? declaredType_ : CUSTOM_TYPE;
}

const std::string& Backend::subtype() const { return declaredType_; }

bool Backend::agentResolution() const { return agentResolution_; }

bool Backend::preventAgentResolution() {
    // Shared is enough: only the atomic flag changes, and validate cannot run meanwhile.
    agent::StripedSharedLock shared(mutex_);
    // Validation copies the flag into the identity, so a later change would make the two differ.
    // From then on, true just means that resolution was already off.
    if (!validated_) {
        agentResolution_ = false;
        return true;
    }
    return !agentResolution_;
}

IBackend::Properties Backend::identifyingProperties() const {
    agent::StripedSharedLock shared(mutex_);
    if (!identityFrozen_.load()) {
        return properties_;
    }
    Properties frozen;
    for (const auto& [key, text] : identity_->properties) {
        frozen.emplace(key.data(), text.data());
    }
    return frozen;
}

bool Backend::setIdentifyingProperty(const std::string& name, const std::string& value) {
    const std::lock_guard<agent::StripedSharedMutex> exclusive(mutex_);
    // After validation nothing is written; the result tells whether the same pair is already held.
    // With PORT frozen as 5432, setting 5432 again returns true, while 5433 or a new key returns
    // false.
    if (!validated_) {
        properties_[name] = value;
        return true;
    }
    if (identityFrozen_.load()) {
        const auto& frozen = identity_->properties;
        return std::any_of(frozen.begin(), frozen.end(), [&](const auto& property) {
            return property.first.data() == name && property.second.data() == value;
        });
    }
    // Reached when validated but not frozen: the map still holds the pairs.
    const auto held = properties_.find(name);
    return held != properties_.end() && held->second == value;
}

}  // namespace sdk
}  // namespace vln
