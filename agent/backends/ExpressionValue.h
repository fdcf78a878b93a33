#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/variant.hpp>

namespace vln {
namespace agent {

// Texts produced by an expression, with the name of their source: an upper-cased identifying
// property name, "_default" for a literal, "" for a property that is not there.
struct ExpressionStringValue {
    std::string name;
    std::vector<std::string> values;
};

// Same name and the same texts in the same order.
bool operator==(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs);
bool operator!=(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs);
// By name, then text by text; byte-wise, a proper prefix first.
bool operator<(const ExpressionStringValue& lhs, const ExpressionStringValue& rhs);

// The result of an expression. The alternatives' order matters: any integer sorts before any
// string value, and two values are equal only when they hold the same alternative.
using ExpressionValue = boost::variant<std::int64_t, ExpressionStringValue>;

bool isExpressionValueIntegerType(const ExpressionValue& value);
bool isExpressionValueStringType(const ExpressionValue& value);

// An integer is true when it is not 0; a string value when its name, its list and its first
// text are all non-empty.
bool isExpressionValueTrue(const ExpressionValue& value);

// Renders a value as text: an integer in decimal, a string value as its texts run together
// (its name is not part of the text).
class ExpressionValueToString : public boost::static_visitor<std::string> {
public:
    std::string operator()(std::int64_t value) const;
    std::string operator()(const ExpressionStringValue& value) const;
};

}  // namespace agent
}  // namespace vln
