#include "agent/core/NodePropertiesManager.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kRegisterNodeProperty = "Register node property %1%: %2%";
const char* const kUnsupportedValue = "Unsupported node property value %1%: %2%";
const char* const kIgnoringUnchanged = "Ignoring unchanged property %1%: %2%";
const char* const kUpdating = "Updating node property %1%: %2% -> %3%";
const char* const kTrue = "true";
const char* const kFalse = "false";

// Decimal digits with an optional sign (a minus negates modulo 2^64), else "true" or "false".
bool parseValue(const std::string& text, std::uint64_t& value) {
    if (boost::conversion::try_lexical_convert(text, value)) {
        return true;
    }
    if (text == kTrue || text == kFalse) {
        value = text == kTrue ? 1 : 0;
        return true;
    }
    return false;
}

}  // namespace

const NodeProperty& NodePropertiesManager::registerNodeProperty(const std::string& name, std::uint64_t defaultValue) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kRegisterNodeProperty) % name % defaultValue;
    return properties_.try_emplace(name, defaultValue).first->second;
}

void NodePropertiesManager::updateNodeProperties(const com::orrisant::ee::dto::pb::NodeProperties& properties) {
    for (const auto& pair : properties.namevaluepairs()) {
        const auto found = properties_.find(pair.name());
        if (found != properties_.end()) {
            update(found->second, pair.name(), pair.value());
        }
    }
}

void NodePropertiesManager::update(NodeProperty& property, const std::string& name, const std::string& text) {
    std::uint64_t value = 0;
    if (!parseValue(text, value)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kUnsupportedValue) % name % text;
        return;
    }
    const std::uint64_t old = property.value();
    if (value == old) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kIgnoringUnchanged) % name % value;
    } else {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kUpdating) % name % old % value;
    }
    property.set(value);
}

}  // namespace agent
}  // namespace vln
