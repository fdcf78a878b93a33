/*
 * Builds the leaf nodes of expression trees: text, integer and entity. The functions return
 * complete messages by value, and the latter three start from the one that sets only the type.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Instrumentation.pb.h"

namespace vln {
namespace test {

// Leaves of the naming expressions the controller sends.
inline velanor::pb::Instrumentation::ExpressionNode expressionOfType(
    velanor::pb::Instrumentation::ExpressionNode::Type type) {
    // The matching payload stays unset, and protobuf then reads it as defaults. Tests pass such
    // bare nodes on purpose to cover operators without operands.
    velanor::pb::Instrumentation::ExpressionNode node;
    node.set_type(type);
    return node;
}

inline velanor::pb::Instrumentation::ExpressionNode literal(const std::string& text) {
    auto node = expressionOfType(velanor::pb::Instrumentation::ExpressionNode::STRING);
    node.set_stringvalue(text);
    return node;
}

inline velanor::pb::Instrumentation::ExpressionNode integer(std::int64_t value) {
    auto node = expressionOfType(velanor::pb::Instrumentation::ExpressionNode::INTEGER);
    node.set_integervalue(value);
    return node;
}

// An identifying property (or another entity) of the exit call, by name.
inline velanor::pb::Instrumentation::ExpressionNode entity(
    const std::string& name, velanor::pb::Instrumentation::EntityCollector::Type type =
                                 velanor::pb::Instrumentation::EntityCollector::IDENTIFYING_PROPERTY) {
    auto node = expressionOfType(velanor::pb::Instrumentation::ExpressionNode::ENTITY);
    // The type is set explicitly even for the default argument, since an entity left without one
    // reads as RETURN_VALUE.
    node.mutable_entityvalue()->set_type(type);
    node.mutable_entityvalue()->set_propertyname(name);
    return node;
}

}  // namespace test
}  // namespace vln
