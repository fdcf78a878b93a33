/*
 * Builds small protobuf expression trees, runs them through the evaluator and compares the
 * resulting integer or named list of texts with an expected value. Builder helpers shape the
 * nodes, a fixture evaluates them against a fixed property table, and most tests are tables of
 * labelled cases walked by one loop. A capturing logger shared by the fixture's evaluations shows
 * whether a subtree was really run, because a capture with a broken pattern writes one log line.
 * The last tests use the real property class and check the value type on its own, without the
 * evaluator.
 */
#include "agent/backends/ExpressionEvaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "agent/backends/ExpressionValue.h"
#include "agent/backends/IdentifyingProperties.h"
#include "tests/agent/backends/ExpressionNodes.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {

// Readable failure output for values; found by argument-dependent lookup.
void PrintTo(const ExpressionValue& value, std::ostream* os) {
    // The pointer form of boost::get returns null when the variant holds the other type, so this
    // doubles as the type test.
    if (const auto* integer = boost::get<std::int64_t>(&value)) {
        *os << *integer;
        return;
    }
    // The reference form throws boost::bad_get on a mismatch, so it has to come after the integer
    // case has returned.
    const auto& text = boost::get<ExpressionStringValue>(value);
    *os << "{\"" << text.name << "\", [";
    // The separator goes before every text but the first, so two texts print as {"PATH", ["b",
    // "c"]} and an empty list as {"_default", []}. That keeps an empty list distinct from a list
    // with one empty text, which prints as [""].
    for (std::size_t i = 0; i < text.values.size(); ++i) {
        *os << (i == 0 ? "\"" : ", \"") << text.values[i] << '"';
    }
    *os << "]}";
}

namespace {

using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Instrumentation::EntityCollector;
using velanor::pb::Instrumentation::ExpressionNode;
using velanor::pb::Instrumentation::Segments;
using Evaluator = ExpressionEvaluator<ExpressionNode, ExpressionValue>;
using Texts = std::vector<std::string>;

// Identifying properties as the evaluator sees them: names are stored upper-cased and looked
// up exactly as given.
class PropertyTable {
public:
    // Keys must be given in upper case, since nothing here converts them; a lower-case key would
    // never be found by an upper-cased lookup.
    PropertyTable(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    bool hasProperty(const std::string& name) const { return values_.count(name) > 0; }
    // Throws std::out_of_range for an unknown name, so an evaluator that reads a property without
    // first asking hasProperty fails the test instead of receiving a made-up text.
    const std::string& operator[](const std::string& name) const { return values_.at(name); }

private:
    std::map<std::string, std::string> values_;
};

// EMPTY is present with an empty text while PORT is absent, which lets the cases tell the two
// apart: the first keeps its name in the result, the second yields an empty name.
const PropertyTable kProperties(
    {{"HOST", "h1"}, {"SERVER POOL", "pool-a"}, {"PATH", "a.b.c"}, {"X", "a"}, {"EMPTY", ""}});

ExpressionValue num(std::int64_t value) { return ExpressionValue(value); }
// The name is part of the value under comparison, so two results with the same texts but different
// names are unequal.
ExpressionValue str(const std::string& name, Texts texts) {
    return ExpressionValue(ExpressionStringValue{name, std::move(texts)});
}
// A text that comes from a literal carries the name "_default". A one-piece split or capture of a
// literal compares equal to this too, because those operations keep the name of their input.
ExpressionValue lit(const std::string& text) { return str("_default", {text}); }

using test::entity;
using test::integer;
using test::literal;

// Leaves the operator's own message unset. Passing such a node straight to the evaluator is how
// the tests cover absent operands and collectors.
ExpressionNode ofType(ExpressionNode::Type type) { return test::expressionOfType(type); }

// The six comparison operators share one message for their operands, so the node type alone
// selects the operator. Both operands are copied into the new tree, and callers may reuse theirs,
// as the cases with five and fiveText do.
ExpressionNode compare(ExpressionNode::Type type, const ExpressionNode& lhs, const ExpressionNode& rhs) {
    auto node = ofType(type);
    *node.mutable_comparisonop()->mutable_lhs() = lhs;
    *node.mutable_comparisonop()->mutable_rhs() = rhs;
    return node;
}

ExpressionNode negate(const ExpressionNode& operand) {
    auto node = ofType(ExpressionNode::NOT);
    *node.mutable_notop()->mutable_operand() = operand;
    return node;
}

// With an empty vector the operator message is still created, only without operands, which is the
// "AND of nothing" case.
ExpressionNode allOf(const std::vector<ExpressionNode>& operands) {
    auto node = ofType(ExpressionNode::AND);
    auto* op = node.mutable_andop();
    for (const auto& operand : operands) {
        *op->add_operands() = operand;
    }
    return node;
}

ExpressionNode anyOf(const std::vector<ExpressionNode>& operands) {
    auto node = ofType(ExpressionNode::OR);
    auto* op = node.mutable_orop();
    for (const auto& operand : operands) {
        *op->add_operands() = operand;
    }
    return node;
}

// The patterns may be empty for conditions that need none, such as IS_NOT_EMPTY. The negation flag
// sits on the condition, not on a surrounding NOT node.
ExpressionNode stringMatch(StringMatchCondition::Type type, const Texts& patterns, const ExpressionNode& input,
                           bool isNot = false) {
    auto node = ofType(ExpressionNode::STRINGMATCH);
    auto* condition = node.mutable_stringmatchop()->mutable_condition();
    condition->set_type(type);
    condition->set_isnot(isNot);
    for (const auto& pattern : patterns) {
        condition->add_matchstrings(pattern);
    }
    *node.mutable_stringmatchop()->mutable_input() = input;
    return node;
}

// The input is expected to give a list of texts; the delimiter goes between the texts, so {"c",
// "a"} with "-" becomes "c-a".
ExpressionNode merge(const ExpressionNode& input, const std::string& delimiter) {
    auto node = ofType(ExpressionNode::MERGE);
    *node.mutable_mergeop()->mutable_inputarray() = input;
    node.mutable_mergeop()->set_delimiter(delimiter);
    return node;
}

// Leaves the segments message out, so the split has no rule for which pieces to keep and the
// result is an empty list.
ExpressionNode splitWithoutSegments(const ExpressionNode& input, const std::string& delimiter) {
    auto node = ofType(ExpressionNode::SPLIT);
    *node.mutable_splitop()->mutable_input() = input;
    node.mutable_splitop()->set_delimiter(delimiter);
    return node;
}

// Both numSegments and the positions are written whatever the type is. FIRST and LAST go by the
// count and SELECTED by the positions: SELECTED with a count of 3 and no positions keeps nothing.
ExpressionNode split(const ExpressionNode& input, const std::string& delimiter, Segments::Type type,
                     std::int32_t numSegments, const std::vector<std::int32_t>& selected = {}) {
    auto node = splitWithoutSegments(input, delimiter);
    auto* segments = node.mutable_splitop()->mutable_segments();
    segments->set_type(type);
    segments->set_numsegments(numSegments);
    for (const auto position : selected) {
        segments->add_selectedsegments(position);
    }
    return node;
}

// Without groups the capture yields the whole matched text; with groups it yields their texts in
// the order asked for.
ExpressionNode capture(const ExpressionNode& input, const std::string& regex,
                       const std::vector<std::uint32_t>& groups = {}) {
    auto node = ofType(ExpressionNode::REGEXCAPTURE);
    *node.mutable_regexcaptureop()->mutable_input() = input;
    node.mutable_regexcaptureop()->set_regex(regex);
    for (const auto group : groups) {
        node.mutable_regexcaptureop()->add_regexgroups(group);
    }
    return node;
}

// A SPLIT that selects nothing: a string value with an empty list.
ExpressionNode emptyList() { return splitWithoutSegments(literal("a"), "."); }

// The label is printed when a comparison fails, and is the only hint at which row of a table went
// wrong.
struct Case {
    const char* label;
    ExpressionNode node;
    ExpressionValue expected;
};

class ExpressionEvaluatorTest : public ::testing::Test {
protected:
    // Makes a new evaluator for each call, so the only thing that carries over from one evaluation
    // to the next within a test is the log.
    ExpressionValue evaluate(const ExpressionNode& node) const {
        return Evaluator(logger_).evaluate(node, kProperties);
    }

    // Uses EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
    // it.
    void expectAll(const std::vector<Case>& cases) const {
        for (const auto& c : cases) {
            EXPECT_EQ(evaluate(c.node), c.expected) << c.label;
        }
    }

    // GoogleTest builds a new fixture for each test, so log counts start from zero in each of
    // them.
    test::CapturingLogger logger_;
};

TEST_F(ExpressionEvaluatorTest, LeavesAndEntities) {
    // A property that is missing gives an empty name with one empty text, not an empty list, while
    // collector types and node types that yield no property here give the integer 0. The row with
    // the absent collector relies on the protobuf default of the type field.
    expectAll({
        {"string literal", literal("abc"), lit("abc")},
        {"node without a type is an empty literal", ExpressionNode(), lit("")},
        {"integer literal", integer(-7), num(-7)},
        {"property name is upper-cased", entity("host"), str("HOST", {"h1"})},
        {"name with a space", entity("Server Pool"), str("SERVER POOL", {"pool-a"})},
        {"property with an empty value", entity("empty"), str("EMPTY", {""})},
        {"missing property", entity("port"), str("", {""})},
        {"other collector type", entity("host", EntityCollector::RETURN_VALUE), num(0)},
        {"absent collector reads as RETURN_VALUE", ofType(ExpressionNode::ENTITY), num(0)},
        {"getter", ofType(ExpressionNode::GETTER), num(0)},
        {"xpath", ofType(ExpressionNode::XPATH), num(0)},
        {"xml binding", ofType(ExpressionNode::XML_BINDING), num(0)},
    });
}

TEST_F(ExpressionEvaluatorTest, Comparisons) {
    const auto five = integer(5);
    const auto fiveText = literal("5");
    // An integer sorts before any text, whatever its digits, so 5 against "5" is less and never
    // equal. Texts compare by name first: HOST against _default is less because 'H' is 0x48 and
    // '_' is 0x5F, although "h1" alone would sort after "a". Then the texts decide byte by byte as
    // unsigned values, so 0xff comes after 'a' even where char is signed.
    expectAll({
        {"integer never equals text", compare(ExpressionNode::EQUALS, five, fiveText), num(0)},
        {"integer differs from text", compare(ExpressionNode::NOT_EQUALS, five, fiveText), num(1)},
        {"integers sort first", compare(ExpressionNode::LT, five, fiveText), num(1)},
        {"text is not less than integer", compare(ExpressionNode::LT, fiveText, five), num(0)},
        {"GT integer text", compare(ExpressionNode::GT, five, fiveText), num(0)},
        {"LE integer text", compare(ExpressionNode::LE, five, fiveText), num(1)},
        {"GE integer text", compare(ExpressionNode::GE, five, fiveText), num(0)},
        {"signed integers", compare(ExpressionNode::LT, integer(-3), integer(2)), num(1)},
        {"GT signed integers", compare(ExpressionNode::GT, integer(-3), integer(2)), num(0)},
        {"LE equal", compare(ExpressionNode::LE, integer(4), integer(4)), num(1)},
        {"GE equal", compare(ExpressionNode::GE, integer(4), integer(4)), num(1)},
        {"equal literals", compare(ExpressionNode::EQUALS, literal("a"), literal("a")), num(1)},
        {"different literals", compare(ExpressionNode::NOT_EQUALS, literal("a"), literal("b")), num(1)},
        {"entity never equals a literal", compare(ExpressionNode::EQUALS, entity("host"), literal("h1")), num(0)},
        {"names sort before texts", compare(ExpressionNode::LT, entity("host"), literal("a")), num(1)},
        {"proper prefix first", compare(ExpressionNode::LT, literal("a"), literal("ab")), num(1)},
        {"text order", compare(ExpressionNode::GE, literal("b"), literal("ab")), num(1)},
        {"bytes compare unsigned", compare(ExpressionNode::LT, literal("a"), literal("\xff")), num(1)},
        {"shorter list first",
         compare(ExpressionNode::LT, split(literal("a"), ".", Segments::FIRST, 9),
                 split(literal("a.b"), ".", Segments::FIRST, 9)),
         num(1)},
        {"equal lists",
         compare(ExpressionNode::EQUALS, split(literal("a.b"), ".", Segments::FIRST, 9),
                 split(literal("a.b"), ".", Segments::FIRST, 9)),
         num(1)},
        {"absent operands are equal empty literals", ofType(ExpressionNode::EQUALS), num(1)},
    });
}

TEST_F(ExpressionEvaluatorTest, Logic) {
    // Any integer but 0 counts as true. A text value counts as true by its name and first text, so
    // a missing property, an empty text and an empty list are all false. An AND without operands
    // is 1 and an OR without operands is 0, the neutral result of each.
    expectAll({
        {"AND of nothing", allOf({}), num(1)},
        {"OR of nothing", anyOf({}), num(0)},
        {"AND of true values", allOf({integer(-1), literal("a"), entity("x")}), num(1)},
        {"AND with a zero", allOf({integer(1), integer(0)}), num(0)},
        {"AND with an empty text", allOf({integer(1), entity("empty")}), num(0)},
        {"AND with a missing property", allOf({entity("port")}), num(0)},
        {"AND with an empty list", allOf({emptyList()}), num(0)},
        {"OR of false values", anyOf({integer(0), literal(""), entity("port")}), num(0)},
        {"OR with a property", anyOf({integer(0), entity("host")}), num(1)},
        {"NOT zero", negate(integer(0)), num(1)},
        {"NOT minus one", negate(integer(-1)), num(0)},
        {"NOT text", negate(literal("x")), num(0)},
        {"NOT empty text", negate(literal("")), num(1)},
        {"NOT missing property", negate(entity("port")), num(1)},
        {"NOT empty list", negate(emptyList()), num(1)},
        {"NOT without operand", ofType(ExpressionNode::NOT), num(1)},
    });
}

TEST_F(ExpressionEvaluatorTest, LogicStopsAtTheDecidingOperand) {
    // The unclosed group makes this pattern invalid, so evaluating the node leaves a log line. It
    // works as a probe for whether the operand was reached.
    const auto failingCapture = capture(literal("a"), "a(");

    // The 0 settles the AND and the 1 settles the OR, so the second operand must stay untouched
    // and the log empty.
    EXPECT_EQ(evaluate(allOf({integer(0), failingCapture})), num(0));
    EXPECT_EQ(evaluate(anyOf({integer(1), failingCapture})), num(1));
    EXPECT_TRUE(logger_.lines().empty());

    // Here the 1 leaves the AND undecided, so the probe does run: it logs once and gives an empty
    // list, which is false and turns the result into 0. This also proves that the probe would have
    // shown up in the checks above.
    EXPECT_EQ(evaluate(allOf({integer(1), failingCapture})), num(0));
    EXPECT_EQ(logger_.lines().size(), 1u);
}

TEST_F(ExpressionEvaluatorTest, StringMatch) {
    // Evaluates to the two texts "a" and "b"; a match looks at the first only.
    const auto multi = split(literal("a.b"), ".", Segments::FIRST, 9);
    // The "integer input" row gives 0 although its condition is negated. The empty text under the
    // same negated condition gives 1, as the missing property row shows, so an integer is not read
    // as an empty text.
    expectAll({
        {"matching prefix", stringMatch(StringMatchCondition::STARTS_WITH, {"ab"}, literal("abc")), num(1)},
        {"other prefix", stringMatch(StringMatchCondition::STARTS_WITH, {"ab"}, literal("xbc")), num(0)},
        {"case is not folded", stringMatch(StringMatchCondition::EQUALS, {"ABC"}, literal("abc")), num(0)},
        {"regex searches", stringMatch(StringMatchCondition::MATCHES_REGEX, {"b"}, literal("abc")), num(1)},
        {"negated condition", stringMatch(StringMatchCondition::EQUALS, {"h1"}, entity("host"), true), num(0)},
        {"integer input", stringMatch(StringMatchCondition::IS_NOT_EMPTY, {}, integer(7), true), num(0)},
        {"missing property tests the empty text",
         stringMatch(StringMatchCondition::IS_NOT_EMPTY, {}, entity("port"), true), num(1)},
        {"empty list tests the empty text", stringMatch(StringMatchCondition::EQUALS, {""}, emptyList()), num(1)},
        {"first text only", stringMatch(StringMatchCondition::EQUALS, {"a"}, multi), num(1)},
        {"not the second text", stringMatch(StringMatchCondition::EQUALS, {"b"}, multi), num(0)},
    });
}

TEST_F(ExpressionEvaluatorTest, Merge) {
    // Merging always leaves one text: the three pieces of "a.b.c" picked as 3 and 1 give "c-a",
    // and no pieces at all give one empty text. An integer has no list to join and gives 0.
    expectAll({
        {"selected pieces joined", merge(split(literal("a.b.c"), ".", Segments::SELECTED, 0, {3, 1}), "-"), lit("c-a")},
        {"empty list joins to the empty text", merge(emptyList(), "-"), lit("")},
        {"keeps the input's name", merge(split(entity("path"), ".", Segments::LAST, 2), "/"), str("PATH", {"b/c"})},
        {"single text unchanged", merge(entity("host"), "-"), str("HOST", {"h1"})},
        {"integer input", merge(integer(3), "-"), num(0)},
    });
}

TEST_F(ExpressionEvaluatorTest, Split) {
    const auto abc = literal("a.b.c");
    // Positions count from 1, so in {3, 1, 3, 0, 7, -1} over three pieces the 3, 1 and 3 give c,
    // a, c and the rest fall outside. For FIRST and LAST a negative count means no limit, while 0
    // keeps nothing. The delimiter is a set of characters rather than one string, and with none
    // the text stays whole.
    expectAll({
        {"selected in order, repeats kept, out of range skipped",
         split(abc, ".", Segments::SELECTED, 0, {3, 1, 3, 0, 7, -1}), str("_default", {"c", "a", "c"})},
        {"last two", split(abc, ".", Segments::LAST, 2), str("_default", {"b", "c"})},
        {"first two", split(abc, ".", Segments::FIRST, 2), str("_default", {"a", "b"})},
        {"negative count keeps all", split(abc, ".", Segments::FIRST, -1), str("_default", {"a", "b", "c"})},
        {"count capped at the pieces", split(abc, ".", Segments::LAST, 10), str("_default", {"a", "b", "c"})},
        {"zero keeps none", split(abc, ".", Segments::FIRST, 0), str("_default", {})},
        {"without segments keeps none", splitWithoutSegments(abc, "."), str("_default", {})},
        {"selected without positions", split(abc, ".", Segments::SELECTED, 3), str("_default", {})},
        {"empty pieces kept", split(literal("a,,b"), ",", Segments::FIRST, 5), str("_default", {"a", "", "b"})},
        {"separators at both ends", split(literal(",a,"), ",", Segments::FIRST, 5), str("_default", {"", "a", ""})},
        {"each delimiter character separates", split(literal("x;y,z"), ",;", Segments::FIRST, 5),
         str("_default", {"x", "y", "z"})},
        {"no separator", split(literal("abc"), ".", Segments::FIRST, 5), lit("abc")},
        {"empty delimiter", split(literal("a.b"), "", Segments::FIRST, 5), lit("a.b")},
        {"empty text gives one empty piece", split(literal(""), ".", Segments::FIRST, 5), lit("")},
        {"empty list splits the empty text", split(emptyList(), ".", Segments::FIRST, 5), lit("")},
        {"keeps the input's name", split(entity("path"), ".", Segments::FIRST, 1), str("PATH", {"a"})},
        {"integer input", split(integer(1), ".", Segments::FIRST, 5), num(0)},
    });
    // Only the first text of a multi-text input is cut.
    EXPECT_EQ(evaluate(split(split(abc, ".", Segments::LAST, 2), ".", Segments::FIRST, 5)), lit("b"));
}

TEST_F(ExpressionEvaluatorTest, RegexCapture) {
    // The pattern has to cover the whole text, unlike MATCHES_REGEX, which searches: "b" fails on
    // "abc" here. With "(a)(b)?" on "a", groups {2, 1} give only "a", as group 2 took no part in
    // the match. Group 0 is skipped rather than read as the whole match.
    expectAll({
        {"groups in order, unmatched skipped", capture(literal("a"), "(a)(b)?", {2, 1}), lit("a")},
        {"no groups gives the whole text", capture(literal("ab"), "(a)(b)?"), lit("ab")},
        {"repeats kept, 0 and unknown skipped", capture(literal("ab"), "(a)(b)?", {1, 2, 1, 0, 9}),
         str("_default", {"a", "b", "a"})},
        {"must match the whole text", capture(literal("abc"), "b"), str("_default", {})},
        {"keeps the input's name", capture(entity("host"), "h(\\d)", {1}), str("HOST", {"1"})},
        {"missing property", capture(entity("port"), "(.*)", {1}), str("", {""})},
        {"empty list matches the empty text", capture(emptyList(), "x*"), lit("")},
        {"integer input", capture(integer(1), ".*"), num(0)},
    });
    // A pattern that just does not match, or an input of the wrong kind, is an ordinary result and
    // must not be logged.
    EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(ExpressionEvaluatorTest, InvalidCapturePatternIsLoggedAndMatchesNothing) {
    // The failed capture still keeps the name of its input and only loses the texts, the same
    // value as for a pattern that does not match.
    EXPECT_EQ(evaluate(capture(entity("host"), "h(")), str("HOST", {}));

    const auto lines = logger_.lines();
    // Has to be an ASSERT, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_EQ(lines[0].channel, AGENT_CHANNEL);
    EXPECT_THAT(lines[0].message, ::testing::StartsWith("Could not apply the regular expression \"h(\": "));
    // The regex library words the reason, so only its presence is checked: the message must be
    // longer than the fixed prefix.
    EXPECT_GT(lines[0].message.size(), std::string("Could not apply the regular expression \"h(\": ").size());
}

TEST_F(ExpressionEvaluatorTest, CaptureThatExhaustsTheMatcherIsLoggedAndMatchesNothing) {
    // Catastrophic backtracking: the library gives up instead of running for ages.
    const auto node = capture(literal(std::string(64, 'a') + "b"), "(a*)*(a*)*c");

    // The text has no c, so no match exists, yet the nested stars can divide the 64 letters in a
    // huge number of ways. The matcher's error ends up like an invalid pattern: an empty list and
    // one log line.
    EXPECT_EQ(evaluate(node), str("_default", {}));
    EXPECT_EQ(logger_.lines().size(), 1u);
}

TEST_F(ExpressionEvaluatorTest, DeeplyNestedTreeIsCutOffNotFollowed) {
    // Each level is a NOT whose operand is the next level; the bottom would log if reached.
    const auto nested = [](int levels) {
        ExpressionNode root;
        // Points into the tree owned by root and moves down one operand per step; the mutable
        // accessors create the missing messages on the way.
        ExpressionNode* level = &root;
        for (int i = 0; i < levels; ++i) {
            level->set_type(ExpressionNode::NOT);
            level = level->mutable_notop()->mutable_operand();
        }
        *level = capture(literal("a"), "a(");
        return root;
    };

    // The bottom capture fails and is false, so the first NOT above it gives 1, the second 0, and
    // so on. After 41, an odd number, the result is 1, and the single log line proves that the
    // bottom was reached.
    EXPECT_EQ(evaluate(nested(41)), num(1));
    EXPECT_EQ(logger_.lines().size(), 1u);
    logger_.clear();

    // At this depth the log must stay empty, so evaluation ended before the bottom. Only the kind
    // of the result is checked, not its value, because that depends on the level at which the tree
    // is cut.
    const auto result = evaluate(nested(1000));
    EXPECT_TRUE(isExpressionValueIntegerType(result));
    EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(ExpressionEvaluatorTest, ReadsRealIdentifyingProperties) {
    // A well-known property set to the empty text is not there; another name is, even empty.
    IdentifyingProperties properties;
    properties.addProperty("host", "");
    // Stored and looked up with different case to show that both sides meet at the upper-cased
    // name PORT.
    properties.addProperty("Port", "80");
    properties.addProperty("queue", "");
    const Evaluator evaluator(logger_);

    EXPECT_EQ(evaluator.evaluate(entity("host"), properties), str("", {""}));
    EXPECT_EQ(evaluator.evaluate(entity("port"), properties), str("PORT", {"80"}));
    EXPECT_EQ(evaluator.evaluate(entity("Queue"), properties), str("QUEUE", {""}));
    EXPECT_EQ(evaluator.evaluate(entity("database"), properties), str("", {""}));
    // The absent host is tested as an empty text, so the condition fails with 0 instead of being
    // skipped.
    EXPECT_EQ(evaluator.evaluate(stringMatch(StringMatchCondition::IS_NOT_EMPTY, {}, entity("host")), properties),
              num(0));
}

TEST(ExpressionValueTest, TruthAndKind) {
    // For texts, both the name and the first text must be non-empty to count as true. That is why
    // {"X", ["", "a"]} is false: the second text is not looked at.
    const struct {
        const char* label;
        ExpressionValue value;
        bool integer;
        bool truth;
    } cases[] = {
        {"zero", num(0), true, false},
        {"minus one", num(-1), true, true},
        {"named text", str("X", {"a"}), false, true},
        {"named empty text", str("X", {""}), false, false},
        {"unnamed text", str("", {"a"}), false, false},
        {"empty list", str("X", {}), false, false},
        {"only the first text counts", str("X", {"", "a"}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isExpressionValueIntegerType(c.value), c.integer) << c.label;
        // A value is of exactly one kind, so the two type checks must always disagree.
        EXPECT_EQ(isExpressionValueStringType(c.value), !c.integer) << c.label;
        EXPECT_EQ(isExpressionValueTrue(c.value), c.truth) << c.label;
    }
}

TEST(ExpressionValueTest, RendersAsText) {
    // Rendering drops the name and joins the texts with nothing between them, so "a" and "b"
    // become "ab". The lowest 64-bit integer is written as a subtraction because its positive
    // counterpart does not fit a signed literal.
    const struct {
        ExpressionValue value;
        std::string text;
    } cases[] = {
        {num(42), "42"},
        {num(-9223372036854775807LL - 1), "-9223372036854775808"},
        {str("HOST", {"a", "b"}), "ab"},
        {str("HOST", {}), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boost::apply_visitor(ExpressionValueToString(), c.value), c.text);
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
