#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include "Instrumentation.pb.h"
#include "agent/backends/ExpressionValue.h"
#include "agent/core/CompiledRegex.h"
#include "agent/core/Logger.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {

namespace expression_detail {

// Literals carry this name, so they never equal a property's value of the same text.
const std::string& literalName();

// Reports a capture pattern that the regular-expression library refused or gave up on.
void logRegexFailure(const Logger& logger, const std::string& pattern, const char* what);

// Trees from the controller pass protobuf's parser, whose nesting limit (100 messages, two per
// level of nodes) admits fewer levels than this; the bound keeps any other tree from taking the
// evaluation deeper than the stack allows. A node below it evaluates to 0.
constexpr unsigned kMaxNodeDepth = 64;

}  // namespace expression_detail

// Evaluates a backend naming expression over the identifying properties of one exit call.
// Only nodes that the properties can answer are evaluated; any other node is the integer 0.
// Holds nothing but the logger, so build one where needed and use it from any thread, as long
// as nobody changes the node or the properties meanwhile. Never throws for a bad tree.
//
// The properties type needs hasProperty(name) and operator[](name), both const.
template <typename Node, typename Value>
class ExpressionEvaluator {
public:
    explicit ExpressionEvaluator(const Logger& logger) : logger_(logger) {}

    template <typename Properties>
    Value evaluate(const Node& node, const Properties& properties) const {
        return evaluateAt(node, properties, 0);
    }

private:
    using StringValue = ExpressionStringValue;

    static Value integer(std::int64_t number) { return Value(number); }
    static Value truth(bool holds) { return integer(holds ? 1 : 0); }

    // The text an operation works on; a value whose list is empty reads as the empty text.
    static const std::string& firstText(const StringValue& value) {
        // Never destroyed: application threads still call while the static objects go.
        static const std::string* const empty = new std::string;
        return value.values.empty() ? *empty : value.values.front();
    }

    template <typename Properties>
    Value evaluateAt(const Node& node, const Properties& properties, unsigned depth) const {
        if (depth > expression_detail::kMaxNodeDepth) {
            return integer(0);
        }
        const unsigned next = depth + 1;
        switch (node.type()) {
            case Node::EQUALS:
            case Node::NOT_EQUALS:
            case Node::LT:
            case Node::GT:
            case Node::LE:
            case Node::GE:
                return evaluateComparison(node, properties, next);
            case Node::NOT:
                return truth(!isExpressionValueTrue(evaluateAt(node.notop().operand(), properties, next)));
            case Node::AND:
            case Node::OR:
                return evaluateLogicalExpression(node, properties, next);
            case Node::STRINGMATCH:
                return evaluateStringMatch(node, properties, next);
            case Node::MERGE:
                return mergeStrings(node, properties, next);
            case Node::SPLIT:
                return split(node, properties, next);
            case Node::REGEXCAPTURE:
                return captureRegex(node, properties, next);
            case Node::ENTITY:
                return evaluateEntity(node, properties);
            case Node::STRING:
                return Value(StringValue{expression_detail::literalName(), {node.stringvalue()}});
            case Node::INTEGER:
                return integer(node.integervalue());
            default:
                return integer(0);
        }
    }

    template <typename Properties>
    Value evaluateComparison(const Node& node, const Properties& properties, unsigned depth) const {
        const Value lhs = evaluateAt(node.comparisonop().lhs(), properties, depth);
        const Value rhs = evaluateAt(node.comparisonop().rhs(), properties, depth);
        switch (node.type()) {
            case Node::EQUALS:
                return truth(lhs == rhs);
            case Node::NOT_EQUALS:
                return truth(!(lhs == rhs));
            case Node::LT:
                return truth(lhs < rhs);
            case Node::GT:
                return truth(rhs < lhs);
            case Node::LE:
                return truth(!(rhs < lhs));
            default:
                return truth(!(lhs < rhs));
        }
    }

    // AND stops at the first false operand, OR at the first true one.
    template <typename Properties>
    Value evaluateLogicalExpression(const Node& node, const Properties& properties, unsigned depth) const {
        const bool isAnd = node.type() == Node::AND;
        const auto& operands = isAnd ? node.andop().operands() : node.orop().operands();
        for (const auto& operand : operands) {
            if (isExpressionValueTrue(evaluateAt(operand, properties, depth)) != isAnd) {
                return truth(!isAnd);
            }
        }
        return truth(isAnd);
    }

    // The string operations work on a string value; an integer input gives the integer 0.
    template <typename Properties, typename Operation>
    Value overStringInput(const Node& input, const Properties& properties, unsigned depth,
                          const Operation& operation) const {
        const Value value = evaluateAt(input, properties, depth);
        const auto* text = boost::get<StringValue>(&value);
        return text == nullptr ? integer(0) : operation(*text);
    }

    template <typename Properties>
    Value evaluateStringMatch(const Node& node, const Properties& properties, unsigned depth) const {
        const auto& op = node.stringmatchop();
        return overStringInput(op.input(), properties, depth, [&](const StringValue& text) {
            return truth(naming::StringMatcher(logger_).matches(firstText(text), op.condition(), false));
        });
    }

    template <typename Properties>
    Value mergeStrings(const Node& node, const Properties& properties, unsigned depth) const {
        const auto& op = node.mergeop();
        return overStringInput(op.inputarray(), properties, depth, [&](const StringValue& text) {
            return Value(StringValue{text.name, {boost::algorithm::join(text.values, op.delimiter())}});
        });
    }

    // Every character of the delimiter separates on its own; empty pieces are kept.
    template <typename Properties>
    Value split(const Node& node, const Properties& properties, unsigned depth) const {
        const auto& op = node.splitop();
        return overStringInput(op.input(), properties, depth, [&](const StringValue& text) {
            std::vector<std::string> pieces;
            boost::algorithm::split(pieces, firstText(text), boost::algorithm::is_any_of(op.delimiter()));
            return Value(StringValue{text.name, selectSegments(pieces, op.segments())});
        });
    }

    template <typename Segments>
    static std::vector<std::string> selectSegments(const std::vector<std::string>& pieces, const Segments& segments) {
        const std::size_t count = pieces.size();
        // A negative count reads as a huge unsigned one and so keeps every piece.
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::uint32_t>(segments.numsegments()), count);
        switch (segments.type()) {
            case Segments::FIRST:
                return {pieces.begin(), pieces.begin() + wanted};
            case Segments::LAST:
                return {pieces.end() - wanted, pieces.end()};
            case Segments::SELECTED: {
                std::vector<std::string> selected;
                for (const auto position : segments.selectedsegments()) {
                    if (position >= 1 && static_cast<std::size_t>(position) <= count) {
                        selected.push_back(pieces[position - 1]);
                    }
                }
                return selected;
            }
            default:
                return {};
        }
    }

    template <typename Properties>
    Value captureRegex(const Node& node, const Properties& properties, unsigned depth) const {
        const auto& op = node.regexcaptureop();
        return overStringInput(op.input(), properties, depth, [&](const StringValue& text) {
            return Value(StringValue{text.name, captureGroups(firstText(text), op)});
        });
    }

    // The pattern must match the whole text. A pattern the library rejects, or a match it
    // gives up on, is logged and counts as no match.
    template <typename Capture>
    std::vector<std::string> captureGroups(const std::string& text, const Capture& op) const {
        std::vector<std::string> captured;
        try {
            const boost::regex pattern = compileRegex(op.regex());
            boost::smatch match;
            if (!boost::regex_match(text, match, pattern)) {
                return captured;
            }
            if (op.regexgroups().empty()) {
                captured.push_back(match.str(0));
            }
            for (const auto group : op.regexgroups()) {
                if (group != 0 && group < match.size() && match[group].matched) {
                    captured.push_back(match.str(group));
                }
            }
        } catch (const std::exception& e) {
            expression_detail::logRegexFailure(logger_, op.regex(), e.what());
            captured.clear();
        }
        return captured;
    }

    // Only identifying properties can be read here; the name is looked up upper-cased.
    template <typename Properties>
    Value evaluateEntity(const Node& node, const Properties& properties) const {
        const auto& entity = node.entityvalue();
        if (entity.type() != std::decay_t<decltype(entity)>::IDENTIFYING_PROPERTY) {
            return integer(0);
        }
        const std::string name = boost::algorithm::to_upper_copy(entity.propertyname());
        if (!properties.hasProperty(name)) {
            return Value(StringValue{std::string(), {std::string()}});
        }
        return Value(StringValue{name, {properties[name]}});
    }

    const Logger& logger_;
};

}  // namespace agent
}  // namespace vln
