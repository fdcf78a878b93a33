// Backend naming expressions as the controller sends them (the tree in protobuf's text form),
// evaluated over an exit call's identifying properties: any tree evaluates without throwing,
// the same tree gives the same value twice, and a condition always yields 0 or 1.

#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Instrumentation.pb.h"
#include "agent/backends/ExpressionEvaluator.h"
#include "agent/backends/ExpressionValue.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/CapturingLogger.h"

namespace {

using velanor::pb::Instrumentation::ExpressionNode;
using vln::agent::ExpressionValue;
using vln::fuzz::check;
using Evaluator = vln::agent::ExpressionEvaluator<ExpressionNode, ExpressionValue>;

// Identifying properties as an exit call holds them: upper-case names.
class Properties {
public:
    // Cuts the text into lines and each line at its first '=', so "A=1\nB=x=y" gives A the value
    // "1" and B the value "x=y". A line without '=' is skipped, and a name given twice keeps its
    // last value.
    explicit Properties(const std::string& lines) {
        std::size_t start = 0;
        while (start < lines.size()) {
            std::size_t end = lines.find('\n', start);
            if (end == std::string::npos) {
                end = lines.size();
            }
            const std::string line = lines.substr(start, end - start);
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) {
                values_[line.substr(0, equals)] = line.substr(equals + 1);
            }
            // When the last line has no newline, end is the text's size, so start passes it and
            // the loop stops.
            start = end + 1;
        }
    }
    bool hasProperty(const std::string& name) const { return values_.count(name) > 0; }
    // Throws std::out_of_range for an absent name, so callers ask hasProperty first.
    const std::string& operator[](const std::string& name) const { return values_.at(name); }

private:
    std::map<std::string, std::string> values_;
};

// A type not listed here falls to the default and its value goes unchecked, so a new condition
// operator has to be added.
bool isCondition(ExpressionNode::Type type) {
    switch (type) {
        case ExpressionNode::EQUALS:
        case ExpressionNode::NOT_EQUALS:
        case ExpressionNode::LT:
        case ExpressionNode::GT:
        case ExpressionNode::LE:
        case ExpressionNode::GE:
        case ExpressionNode::NOT:
        case ExpressionNode::AND:
        case ExpressionNode::OR:
        case ExpressionNode::STRINGMATCH:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vln::fuzz::fields(data, size, 2);
    ExpressionNode node;
    google::protobuf::TextFormat::Parser parser;
    // Trees that lack required fields are let through too, so the evaluator also meets incomplete
    // nodes.
    parser.AllowPartialMessage(true);
    if (!parser.ParseFromString(parts[0], &node)) {
        return 0;
    }
    const Properties properties(parts[1]);
    vln::test::CapturingLogger logger;
    const Evaluator evaluator(logger);

    const ExpressionValue first = evaluator.evaluate(node, properties);
    // Uses the same evaluator again, so state left over from the first run would show as a
    // different value.
    const ExpressionValue second = evaluator.evaluate(node, properties);
    check(first == second, "the same tree over the same properties gives the same value");
    // Only the root's type is looked at; conditions deeper in the tree count only through the
    // root's value.
    if (isCondition(node.type())) {
        // The pointer form of boost::get gives null for another held type instead of throwing, so
        // a wrong type fails the check below.
        const auto* number = boost::get<std::int64_t>(&first);
        check(number != nullptr && (*number == 0 || *number == 1), "a condition yields 0 or 1");
    }
    return 0;
}
