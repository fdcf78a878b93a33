/*
 * Compares, tests and renders expression results, which hold either a 64-bit integer or named
 * texts. The type checks and the truth test use the pointer form of boost::get, which gives null
 * for the other alternative where the reference form would throw.
 */
#include "agent/backends/ExpressionValue.h"

#include <tuple>

namespace vln {
namespace agent {

bool operator==(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs) {
    return lhs.name == rhs.name && lhs.values == rhs.values;
}

bool operator!=(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs) { return !(lhs == rhs); }

bool operator<(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs) {
    return std::tie(lhs.name, lhs.values) < std::tie(rhs.name, rhs.values);
}

bool isExpressionValueIntegerType(const ExpressionValue& value) { return boost::get<std::int64_t>(&value) != nullptr; }

bool isExpressionValueStringType(const ExpressionValue& value) {
    return boost::get<ExpressionStringValue>(&value) != nullptr;
}

bool isExpressionValueTrue(const ExpressionValue& value) {
    if (const auto* integer = boost::get<std::int64_t>(&value)) {
        return *integer != 0;
    }
    // The integer case has returned above, so only the string alternative is left and this get
    // cannot throw. Later texts do not count: the list {"", "x"} is false.
    const auto& text = boost::get<ExpressionStringValue>(value);
    return !text.name.empty() && !text.values.empty() && !text.values.front().empty();
}

std::string ExpressionValueToString::operator()(std::int64_t value) const { return std::to_string(value); }

std::string ExpressionValueToString::operator()(const ExpressionStringValue& value) const {
    std::string text;
    for (const auto& piece : value.values) {
        text += piece;
    }
    return text;
}

}  // namespace agent
}  // namespace vln
