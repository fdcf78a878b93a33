/*
 * Turns the properties of one exit call into a backend identity, a display name and a correlation
 * flag. identifyBackend takes one of two ways by exit point type: custom types keep all their
 * properties, while the others need an enabled rule of their type whose match conditions hold, and
 * that rule's naming expressions select the properties. Both ways end in generateDisplayName,
 * which joins the selected values in the order the property collection yields them. When no rule
 * matches, the identifier stays as constructed.
 */
#include "agent/backends/BackendNamer.h"

#include "agent/core/Utf8String.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

#include <boost/format.hpp>
#include <boost/variant/get.hpp>

#include "agent/backends/ExpressionEvaluator.h"
#include "agent/backends/ExpressionValue.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

using velanor::pb::Config::BackendConfig;
using velanor::pb::Instrumentation::ExpressionNode;
using Evaluator = ExpressionEvaluator<ExpressionNode, ExpressionValue>;

const char* const kCustomBackendType = "Custom backend type, backend naming using all properties";
const char* const kRuleMatched = "Rule matching succeeded for ";
const char* const kNameGenerated = "Backend name generated is ";
const char* const kMatchRuleNotBoolean = "Backend matchrule did not evaluate to boolean type, skipping rule ";
const char* const kNamingNotString = "Backend namer expression evaluation did not result in a string value for rule ";
const char* const kNamingEmpty = "Backend namer expression evaluation produced an empty value ";
const char* const kPropertyHasNoValue = "Property %1% does not have any value";
const char* const kHttpPrefix = "http://";
const char* const kPortPrefix = ":";
const char* const kQueryStringPrefix = "?";

const std::size_t kMaxUrlLength = 100;
const std::size_t kMaxShortValueLength = 50;

// A server pool may list several lines; the last one names the pool.
std::string displayValue(vln_identifying_property property, const std::string& value) {
    if (property != VLN_ID_PROP_SERVER_POOL) {
        return value;
    }
    // Only the part after the last line feed counts: "a:1\nb:2" gives "b:2". A text that ends in a
    // line feed gives an empty value, which generateDisplayName skips.
    const auto lineFeed = value.rfind('\n');
    return lineFeed == std::string::npos ? value : value.substr(lineFeed + 1);
}

// Shortens values for the display name only. The properties in the identifier keep the full text,
// so two URLs that differ only past the limit remain two identities with the same name.
std::string shortenedValue(vln_identifying_property property, const std::string& text) {
    switch (property) {
        case VLN_ID_PROP_URL:
            return utf8::truncate(text, kMaxUrlLength);
        case VLN_ID_PROP_HOST:
        case VLN_ID_PROP_DATABASE:
        case VLN_ID_PROP_VENDOR:
            return utf8::truncate(text, kMaxShortValueLength);
        default:
            return text;
    }
}

// These join what precedes them with a prefix of their own, or with nothing.
bool joinsWithoutSeparator(vln_identifying_property property) {
    return property == VLN_ID_PROP_HOST || property == VLN_ID_PROP_PORT || property == VLN_ID_PROP_URL ||
           property == VLN_ID_PROP_QUERY_STRING;
}

}  // namespace

const std::string BackendNamer::separator = " - ";

// Converts the type text once; findMatchingRule sends each rule's type text through the same
// getExitPointType, so both sides compare as enum values.
BackendNamer::BackendNamer(const std::string& exitPointType, const IdentifyingProperties& properties,
                           const Logger& logger, const BackendConfigs& configs)
    : exitPointType_(getExitPointType(exitPointType)), properties_(properties), logger_(logger), configs_(configs) {}

BackendIdentifier BackendNamer::identifyBackend() const {
    BackendIdentifier identifier;
    if (customBackendType()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kCustomBackendType;
        identifier.properties = customBackendProperties();
        identifier.displayName = generateDisplayName(identifier.properties);
    } else if (const BackendConfig* rule = findMatchingRule()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kRuleMatched << rule->ShortDebugString();
        identifier.properties = matchedBackendProperties(rule->namingconfigs());
        identifier.displayName = generateDisplayName(identifier.properties);
        identifier.correlationEnabled = rule->iscorrelationenabled();
        // The rule's name goes in front only when the rule has match conditions: a rule named
        // "Orders" turns "db1" into "Orders - db1". If the naming expressions gave no text, the
        // rule's name stands by itself, so the backend still counts as identified.
        if (rule->matchconditions_size() > 0 && !rule->name().empty()) {
            identifier.displayName =
                identifier.displayName.empty() ? rule->name() : rule->name() + separator + identifier.displayName;
        }
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kNameGenerated << identifier.displayName;
    return identifier;
}

bool BackendNamer::customBackendType() const {
    switch (exitPointType_) {
        case EXIT_WEBSPHERE_MQ:
        case EXIT_RABBITMQ:
        case EXIT_DOTNET_MESSAGING:
        case EXIT_CUSTOM:
        case EXIT_OTHER:
            return true;
        default:
            return false;
    }
}

// The first rule that fits wins, so the order of configs_ decides between overlapping rules. A
// rule without match conditions fits every call of its type and hides later rules of that type.
// The pointer returned leads into configs_ and must not outlive it; null means that no rule fits.
const BackendConfig* BackendNamer::findMatchingRule() const {
    for (const auto& rule : configs_) {
        if (!rule.isenabled() || getExitPointType(rule.backendtype()) != exitPointType_) {
            continue;
        }
        bool holds = true;
        for (const auto& condition : rule.matchconditions()) {
            if (!runMatchRule(condition)) {
                holds = false;
                break;
            }
        }
        if (holds) {
            return &rule;
        }
    }
    return nullptr;
}

// A truth value is expected as a 64-bit integer: 0 fails, anything else holds. A result of another
// type is logged and counts as failed, so findMatchingRule goes on to the next rule.
bool BackendNamer::runMatchRule(const ExpressionNode& condition) const {
    const ExpressionValue value = Evaluator(logger_).evaluate(condition, properties_);
    if (const auto* integer = boost::get<std::int64_t>(&value)) {
        return *integer != 0;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kMatchRuleNotBoolean << condition.ShortDebugString();
    return false;
}

// Each naming expression adds at most one property, named by the expression's result and holding
// its first value; further values are dropped. An expression without a usable string is left out,
// so the result may be empty, and the display name with it.
IdentifyingProperties BackendNamer::matchedBackendProperties(const NamingNodes& namingConfigs) const {
    IdentifyingProperties matched;
    const Evaluator evaluator(logger_);
    for (const auto& node : namingConfigs) {
        const ExpressionValue value = evaluator.evaluate(node, properties_);
        const auto* text = boost::get<ExpressionStringValue>(&value);
        if (text == nullptr) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kNamingNotString << node.ShortDebugString();
        } else if (text->values.empty() || text->values.front().empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kNamingEmpty << node.ShortDebugString();
        } else {
            matched.addProperty(text->name, text->values.front());
        }
    }
    return matched;
}

// Reads every property back the way a naming rule would, so a well-known property with an
// empty value ends up as the one empty-named property, like an absent one read by a rule.
IdentifyingProperties BackendNamer::customBackendProperties() const {
    IdentifyingProperties all;
    const Evaluator evaluator(logger_);
    for (const auto property : properties_) {
        const ExpressionValue value = evaluator.evaluate(identifyingPropertyNode(property.first), properties_);
        // The reference form of boost::get throws boost::bad_get on another type, unlike the
        // pointer form used for rules, so this relies on a property node evaluating to a string
        // value.
        const auto& text = boost::get<ExpressionStringValue>(value);
        all.addProperty(text.name, text.values.empty() ? std::string() : text.values.front());
    }
    return all;
}

std::string BackendNamer::generateDisplayName(const IdentifyingProperties& properties) const {
    std::ostringstream name;
    bool first = true;
    vln_identifying_property previous = VLN_ID_PROP_NONE;
    for (const auto property : properties) {
        const vln_identifying_property kind = IdentifyingProperties::stringToProperty(property.first);
        const std::string text = displayValue(kind, property.second);
        // A skipped property changes neither first nor previous, so an empty value between host
        // and port does not cost the port its colon, and a leading empty one brings no separator.
        if (text.empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kPropertyHasNoValue) % property.first;
            continue;
        }
        // The kinds that can get a prefix here are all among those of joinsWithoutSeparator, so a
        // value gets a prefix or a separator, never both.
        appendSpecialSeparation(kind, previous, first, name);
        if (!first && !joinsWithoutSeparator(kind)) {
            name << separator;
        }
        name << shortenedValue(kind, text);
        first = false;
        previous = kind;
    }
    return name.str();
}

// The host prefix depends on the exit point type, so hosts of other types appear bare. A query
// string that opens the name gets no question mark.
void BackendNamer::appendSpecialSeparation(vln_identifying_property property, vln_identifying_property previous,
                                           bool first, std::ostream& out) const {
    if (property == VLN_ID_PROP_HOST && exitPointType_ == EXIT_HTTP) {
        out << kHttpPrefix;
    } else if (property == VLN_ID_PROP_PORT && previous == VLN_ID_PROP_HOST) {
        out << kPortPrefix;
    } else if (property == VLN_ID_PROP_QUERY_STRING && !first) {
        out << kQueryStringPrefix;
    }
}

}  // namespace agent
}  // namespace vln
