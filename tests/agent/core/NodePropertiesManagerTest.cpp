/*
 * Sends name/value responses to a NodePropertiesManager and checks both the value a registered
 * property then holds and the log lines written on the way. The fixture registers one property,
 * starting at 300 with an allowed range of 0 to 10000, before each test body runs and keeps a
 * reference to it, so later updates show through that same reference. A test builds a message with
 * the response helper, passes it to updateNodeProperties, then reads the property and the shared
 * capturing logger. Registration logs too, so tests that count lines exactly clear the logger
 * first.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/NodePropertiesManager.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;

// Adds one pair per entry in the order given and keeps duplicates, so a repeated name reaches the
// manager twice. An empty list gives a message with only a timestamp.
com::orrisant::ee::dto::pb::NodeProperties response(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    com::orrisant::ee::dto::pb::NodeProperties properties;
    properties.set_timestamp(1);
    for (const auto& p : pairs) {
        auto* pair = properties.add_namevaluepairs();
        pair->set_name(p.first);
        pair->set_value(p.second);
    }
    return properties;
}

class NodePropertiesManagerTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order: the manager needs the logger, and the
    // reference needs the manager, so these three must stay in this sequence.
    CapturingLogger logger;
    NodePropertiesManager manager{logger};
    const NodeProperty& backends = manager.registerNodeProperty("max-discovered-backends", 300, {0, 10000});
};

TEST_F(NodePropertiesManagerTest, RegistrationLogsAndKeepsTheFirstValue) {
    EXPECT_EQ(300u, backends.value());
    manager.updateNodeProperties(response({{"max-discovered-backends", "250"}}));

    // A second registration returns the existing object: the new default 7 is not applied, and 250
    // survives although it lies outside the new range 0 to 1.
    const NodeProperty& again = manager.registerNodeProperty("max-discovered-backends", 7, {0, 1});
    EXPECT_EQ(&backends, &again);
    EXPECT_EQ(250u, again.value());

    const auto lines = logger.lines();
    ASSERT_FALSE(lines.empty());
    // The first line comes from the fixture's registration. The last shows the default passed in
    // the second call, 7, not the 250 the property holds.
    EXPECT_EQ("Register node property max-discovered-backends: 300", lines.front().message);
    EXPECT_EQ("Register node property max-discovered-backends: 7", lines.back().message);
    EXPECT_EQ(LogLevel::DEBUG, lines.back().level);
    EXPECT_EQ("agent", lines.back().channel);
    EXPECT_EQ("unnamed", lines.back().component);
}

TEST_F(NodePropertiesManagerTest, ConvertsValueTexts) {
    const struct {
        std::string text;
        std::uint64_t value;
    } cases[] = {
        {"250", 250}, {"+42", 42}, {"0", 0}, {"true", 1}, {"false", 0}, {"10000", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Puts the property at 123, a value no case uses, so that each text causes a real change
        // and the old value in the message is known.
        manager.updateNodeProperties(response({{"max-discovered-backends", "123"}}));
        logger.clear();
        manager.updateNodeProperties(response({{"max-discovered-backends", c.text}}));
        EXPECT_EQ(c.value, backends.value());
        ASSERT_EQ(1u, logger.lines().size());
        EXPECT_EQ(LogLevel::INFO, logger.lines()[0].level);
        EXPECT_EQ("Updating node property max-discovered-backends: 123 -> " + std::to_string(c.value),
                  logger.lines()[0].message);
    }
}

TEST_F(NodePropertiesManagerTest, UnsupportedValuesAreLoggedAndIgnored) {
    // A text must match exactly: no other letter case, surrounding blanks, fractions or
    // hexadecimal. 18446744073709551616 is 2^64, one more than 64 bits hold, so it counts as
    // unsupported rather than as out of range.
    const std::string texts[] = {"TRUE", "yes", "1.5", " 5", "5 ", "", "abc", "18446744073709551616", "0x10"};
    for (const std::string& text : texts) {
        SCOPED_TRACE("'" + text + "'");
        logger.clear();
        manager.updateNodeProperties(response({{"max-discovered-backends", text}}));
        EXPECT_EQ(300u, backends.value());
        ASSERT_EQ(1u, logger.lines().size());
        EXPECT_EQ(LogLevel::WARN, logger.lines()[0].level);
        EXPECT_EQ("Unsupported node property value max-discovered-backends: " + text, logger.lines()[0].message);
    }
}

TEST_F(NodePropertiesManagerTest, NegativeAndOutOfRangeValuesAreRefusedAndKeepThePreviousValue) {
    manager.updateNodeProperties(response({{"max-discovered-backends", "250"}}));
    // These read as numbers but get the other message, with the limits. "-0" is refused for its
    // sign, 10001 is one past the limit, and 18446744073709551615 still fits 64 bits, so only the
    // range stops it.
    const std::string texts[] = {"-1", "-0", "-250", "10001", "18446744073709551615"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        logger.clear();
        manager.updateNodeProperties(response({{"max-discovered-backends", text}}));
        EXPECT_EQ(250u, backends.value());
        ASSERT_EQ(1u, logger.lines().size());
        EXPECT_EQ(LogLevel::WARN, logger.lines()[0].level);
        EXPECT_EQ("Refused node property value max-discovered-backends: " + text + ", allowed 0 to 10000",
                  logger.lines()[0].message);
    }
}

TEST_F(NodePropertiesManagerTest, ASwitchTakesAnyNumberButANegativeOne) {
    const NodeProperty& federation = manager.registerNodeProperty("support-federated-app-correlation", 1, kSwitchRange);
    manager.updateNodeProperties(response({{"support-federated-app-correlation", "18446744073709551615"}}));
    EXPECT_EQ(18446744073709551615u, federation.value());
    manager.updateNodeProperties(response({{"support-federated-app-correlation", "-1"}}));
    EXPECT_EQ(18446744073709551615u, federation.value());
}

TEST_F(NodePropertiesManagerTest, AnUnsupportedLongValueReachesTheLogOnlyInPart) {
    logger.clear();
    // 4 << 20 gives 4,194,304 sevens, and the final x makes the text no number. Only the first 64
    // characters are logged, so the size of the line does not grow with the response.
    manager.updateNodeProperties(response({{"max-discovered-backends", std::string(4 << 20, '7') + "x"}}));
    EXPECT_EQ(300u, backends.value());
    ASSERT_EQ(1u, logger.lines().size());
    EXPECT_EQ("Unsupported node property value max-discovered-backends: " + std::string(64, '7'),
              logger.lines()[0].message);
}

TEST_F(NodePropertiesManagerTest, UnchangedUnknownAndRepeatedNames) {
    const NodeProperty& bts = manager.registerNodeProperty("max-business-transactions", 50, {0, 5000});
    logger.clear();

    // Five pairs give three messages: the unchanged 300, then 50 -> 60 and 60 -> 70, since pairs
    // apply in order and the last one wins. The two unregistered names leave no line, even with a
    // value that could not be converted.
    manager.updateNodeProperties(response({{"max-discovered-backends", "300"},
                                           {"not-registered", "abc"},
                                           {"disable-agent", "true"},
                                           {"max-business-transactions", "60"},
                                           {"max-business-transactions", "70"}}));

    EXPECT_EQ(300u, backends.value());
    EXPECT_EQ(70u, bts.value());
    const auto messages = logger.messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("Ignoring unchanged property max-discovered-backends: 300", messages[0]);
    EXPECT_EQ(LogLevel::DEBUG, logger.lines()[0].level);
    EXPECT_EQ("Updating node property max-business-transactions: 50 -> 60", messages[1]);
    EXPECT_EQ("Updating node property max-business-transactions: 60 -> 70", messages[2]);

    // A later response that leaves a property out keeps its value.
    manager.updateNodeProperties(response({}));
    EXPECT_EQ(70u, bts.value());
}

}  // namespace
}  // namespace agent
}  // namespace vln
