/*
 * Keeps named numbers that start at a registered default and can be changed by name from a
 * controller message. updateNodeProperties looks up each pair and passes known ones to update,
 * which parses the text, checks it against the property's range and only then stores it. A refused
 * value leaves the property as it was, and the remaining pairs are still handled.
 */
#include "agent/core/NodePropertiesManager.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

namespace {

const char* const kRegisterNodeProperty = "Register node property %1%: %2%";
const char* const kUnsupportedValue = "Unsupported node property value %1%: %2%";
const char* const kIgnoringUnchanged = "Ignoring unchanged property %1%: %2%";
const char* const kUpdating = "Updating node property %1%: %2% -> %3%";
const char* const kOutOfRange = "Refused node property value %1%: %2%, allowed %3% to %4%";
const char* const kTrue = "true";
const char* const kFalse = "false";
const char kMinus = '-';
// No accepted value is longer; a longer text goes to the log only this far.
constexpr std::size_t kLoggedValueBytes = 64;

// Decimal digits with an optional plus sign, else "true" or "false". A negative number is a
// number, to be refused as out of range rather than read modulo 2^64.
bool parseValue(const std::string& text, std::uint64_t& value, bool& negative) {
    // The conversion reads "-1" as 18446744073709551615, which a range without an upper bound
    // would admit, so the sign is noted separately.
    negative = !text.empty() && text.front() == kMinus;
    if (boost::conversion::try_lexical_convert(text, value)) {
        return true;
    }
    if (text == kTrue || text == kFalse) {
        // The result still has to pass the range check: "true" is 1 and is refused where the
        // minimum is 10.
        value = text == kTrue ? 1 : 0;
        return true;
    }
    return false;
}

}  // namespace

const NodeProperty& NodePropertiesManager::registerNodeProperty(const std::string& name, std::uint64_t defaultValue,
                                                                NodePropertyRange range) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kRegisterNodeProperty) % name % defaultValue;
    // try_emplace builds the property inside the map, as NodeProperty cannot be copied, and hands
    // back the existing entry for a known name.
    return properties_.try_emplace(name, defaultValue, range).first->second;
}

void NodePropertiesManager::updateNodeProperties(const com::orrisant::ee::dto::pb::NodeProperties& properties) {
    for (const auto& pair : properties.namevaluepairs()) {
        // Names nobody has registered are skipped and not remembered; a later registration starts
        // from its own default.
        const auto found = properties_.find(pair.name());
        if (found != properties_.end()) {
            update(found->second, pair.name(), pair.value());
        }
    }
}

void NodePropertiesManager::update(NodeProperty& property, const std::string& name, const std::string& text) {
    std::uint64_t value = 0;
    bool negative = false;
    if (!parseValue(text, value, negative)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kUnsupportedValue) % name % utf8::truncate(text, kLoggedValueBytes);
        return;
    }
    const NodePropertyRange& range = property.range();
    // Both bounds are allowed values: with 1 to 100, 100 passes and 101 is refused.
    if (negative || !range.contains(value)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kOutOfRange) % name % utf8::truncate(text, kLoggedValueBytes) % range.min % range.max;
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
