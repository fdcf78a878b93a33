#include "agent/backends/CorrelationSubHeaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "agent/backends/CorrelationHeader.h"
#include "agent/core/Guid.h"
#include "agent/core/SharedText.h"

namespace vln {
namespace agent {
namespace {

using Map = std::map<std::string, std::string>;

Map pairsOf(const CorrelationSubHeaders& subHeaders) {
    Map pairs;
    subHeaders.forEach([&pairs](const std::string& key, const std::string& value) {
        EXPECT_TRUE(pairs.emplace(key, value).second) << "visited twice: " << key;
    });
    return pairs;
}

std::shared_ptr<const CorrelationSubHeaders> sharedPairs() {
    auto shared = std::make_shared<CorrelationSubHeaders>();
    (*shared)["a"] = "1";
    (*shared)["b"] = "2";
    (*shared)["c"] = "3";
    return shared;
}

struct LayerCase {
    const char* name;
    std::function<void(CorrelationSubHeaders&)> write;
    Map expected;
};

class LayerOverSharedPairs : public testing::TestWithParam<LayerCase> {};

// Each exit call writes its hop over the pairs the request's calls share: what one call writes
// or removes must show in its own header and never in the shared pairs or another call's.
TEST_P(LayerOverSharedPairs, ShowsItsOwnChangesOverTheSharedPairsAndLeavesThemAlone) {
    const std::shared_ptr<const CorrelationSubHeaders> shared = sharedPairs();
    CorrelationSubHeaders layer(shared);
    CorrelationSubHeaders otherCall(shared);
    GetParam().write(layer);

    EXPECT_EQ(GetParam().expected, pairsOf(layer));
    EXPECT_EQ(GetParam().expected.empty(), layer.empty());
    for (const char* key : {"a", "b", "c", "d", "z"}) {
        const auto expected = GetParam().expected.find(key);
        const CorrelationSubHeaders::Value value = layer.find(key);
        ASSERT_EQ(expected != GetParam().expected.end(), static_cast<bool>(value)) << key;
        EXPECT_EQ(value ? 1U : 0U, layer.count(key)) << key;
        if (value) {
            EXPECT_EQ(expected->second, value.text()) << key;
        }
    }
    const Map untouched{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    EXPECT_EQ(untouched, pairsOf(*shared));
    EXPECT_EQ(untouched, pairsOf(otherCall));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LayerOverSharedPairs,
    testing::Values(LayerCase{"NothingWritten", [](CorrelationSubHeaders&) {}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
                    LayerCase{"AppendsToASharedValue",
                              [](CorrelationSubHeaders& layer) { layer["b"] += ",x"; },
                              {{"a", "1"}, {"b", "2,x"}, {"c", "3"}}},
                    LayerCase{"AppendsTwice",
                              [](CorrelationSubHeaders& layer) {
                                  layer["b"] += ",x";
                                  layer["b"] += ",y";
                              },
                              {{"a", "1"}, {"b", "2,x,y"}, {"c", "3"}}},
                    LayerCase{"AddsAPair",
                              [](CorrelationSubHeaders& layer) { layer["d"] = "4"; },
                              {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
                    LayerCase{"RemovesASharedPair",
                              [](CorrelationSubHeaders& layer) { layer.erase("c"); },
                              {{"a", "1"}, {"b", "2"}}},
                    LayerCase{"WritesARemovedPairAnewFromEmpty",
                              [](CorrelationSubHeaders& layer) {
                                  layer.erase("c");
                                  layer["c"] += "5";
                              },
                              {{"a", "1"}, {"b", "2"}, {"c", "5"}}},
                    LayerCase{"RemovesAPairItAdded",
                              [](CorrelationSubHeaders& layer) {
                                  layer["d"] = "4";
                                  layer.erase("d");
                              },
                              {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
                    LayerCase{"RemovingAnAbsentKeyChangesNothing",
                              [](CorrelationSubHeaders& layer) { layer.erase("z"); },
                              {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
                    LayerCase{"RemovesEveryPair",
                              [](CorrelationSubHeaders& layer) {
                                  layer.erase("a");
                                  layer.erase("b");
                                  layer.erase("c");
                              },
                              {}}),
    [](const testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// A layer keeps the header's own keys by their address and any other key by a copy of its own:
// pairs moved as the layer grows, copied with it and removed and written again keep their keys.
TEST(LayerOverSharedPairs, KeepsItsKeysThroughGrowthCopiesAndRemovals) {
    const std::shared_ptr<const CorrelationSubHeaders> shared = sharedPairs();
    auto layer = std::make_unique<CorrelationSubHeaders>(shared);
    Map expected{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const std::string* const headerKeys[] = {&CorrelationHeader::COMPONENT_ID_FROM, &CorrelationHeader::COMPONENT_ID_TO,
                                             &CorrelationHeader::EXIT_POINT_GUID, &CorrelationHeader::DONOTRESOLVE};
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string other = "key-of-a-length-beyond-the-short-text-" + std::to_string(i);
        (*layer)[other] = std::to_string(i);
        expected[other] = std::to_string(i);
        if (i < std::size(headerKeys)) {
            (*layer)[*headerKeys[i]] = "h" + std::to_string(i);
            expected[*headerKeys[i]] = "h" + std::to_string(i);
        }
    }
    layer->erase("b");
    layer->erase(CorrelationHeader::COMPONENT_ID_TO);
    layer->erase("key-of-a-length-beyond-the-short-text-3");
    expected.erase("b");
    expected.erase(CorrelationHeader::COMPONENT_ID_TO);
    expected.erase("key-of-a-length-beyond-the-short-text-3");
    (*layer)["key-of-a-length-beyond-the-short-text-3"] += "again";
    expected["key-of-a-length-beyond-the-short-text-3"] = "again";

    const CorrelationSubHeaders copy = *layer;
    CorrelationSubHeaders assigned(shared);
    assigned = *layer;
    layer.reset();
    EXPECT_EQ(expected, pairsOf(copy));
    EXPECT_EQ(expected, pairsOf(assigned));
    EXPECT_FALSE(copy.find("b"));
    EXPECT_EQ("h0", copy.find(CorrelationHeader::COMPONENT_ID_FROM).text());
    const Map untouched{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    EXPECT_EQ(untouched, pairsOf(*shared));
}

class StandalonePairs : public testing::TestWithParam<const char*> {};

// The keys a request's stamp writes are kept apart from the others: each key, a stamp key or one
// of the same length, must be found, removed and written anew as itself and nothing else.
TEST_P(StandalonePairs, KeepEachKeyApartFromTheKeysOfItsLength) {
    const std::string key = GetParam();
    CorrelationSubHeaders pairs;
    const Map others{{"ts", "t"},       {"tx", "u"},       {"btid", "7"},     {"guid", "g"},        {"tcop", "1:2"},
                     {"appId", "10"},   {"cidto", "2"},    {"btname", "n"},   {"bttype", "WEB"},    {"btcomp", "3"},
                     {"ctrlguid", "c"}, {"acctguid", "a"}, {"exitguid", "1"}, {"esubtype", "HTTP"}, {"", "v"}};
    for (const auto& pair : others) {
        if (pair.first != key) {
            pairs[pair.first] = pair.second;
        }
    }
    Map expected = pairsOf(pairs);

    pairs[key] = "x";
    pairs[key] += "y";
    expected[key] = "xy";
    EXPECT_EQ(expected, pairsOf(pairs));
    ASSERT_TRUE(pairs.find(key));
    EXPECT_EQ("xy", pairs.find(key).text());

    const CorrelationSubHeaders copy = pairs;
    pairs.erase(key);
    expected.erase(key);
    EXPECT_FALSE(pairs.find(key));
    EXPECT_EQ(0U, pairs.count(key));
    EXPECT_EQ(expected, pairsOf(pairs));
    ASSERT_TRUE(copy.find(key));
    EXPECT_EQ("xy", copy.find(key).text());

    pairs[key] += "z";
    EXPECT_EQ("z", pairs.find(key).text());
}

INSTANTIATE_TEST_SUITE_P(Keys, StandalonePairs,
                         testing::Values("ts", "tx", "btid", "guid", "tcop", "appId", "cidto", "btname", "bttype",
                                         "btcomp", "ctrlguid", "acctguid", "exitguid", "esubtype", "",
                                         "unresolvedexitid"));

TEST(StandalonePairs, AreEmptyUntilAPairIsWrittenAndAgainOnceEveryPairIsRemoved) {
    CorrelationSubHeaders pairs;
    EXPECT_TRUE(pairs.empty());
    EXPECT_FALSE(pairs.find("appId"));
    pairs.erase("appId");
    EXPECT_TRUE(pairs.empty());
    pairs["appId"] = "10";
    pairs["cidfrom"] = "1";
    EXPECT_FALSE(pairs.empty());
    pairs.erase("cidfrom");
    EXPECT_FALSE(pairs.empty());
    pairs.erase("appId");
    EXPECT_TRUE(pairs.empty());
}

// A copy of standalone pairs owns all of them: the pairs outside the stamp included, whether the
// original had any yet or not, so that writing either leaves the other as it was.
TEST(StandalonePairs, ACopyAndItsOriginalWriteTheirPairsApart) {
    CorrelationSubHeaders stampOnly;
    stampOnly["guid"] = "g";
    CorrelationSubHeaders copyOfStampOnly = stampOnly;
    copyOfStampOnly["cidfrom"] = "1";
    stampOnly["exitguid"] = "2";
    EXPECT_EQ((Map{{"guid", "g"}, {"exitguid", "2"}}), pairsOf(stampOnly));
    EXPECT_EQ((Map{{"guid", "g"}, {"cidfrom", "1"}}), pairsOf(copyOfStampOnly));

    CorrelationSubHeaders copyWithOthers = copyOfStampOnly;
    copyWithOthers["cidfrom"] = "3";
    copyWithOthers.erase("guid");
    copyOfStampOnly.erase("cidfrom");
    EXPECT_EQ((Map{{"cidfrom", "3"}}), pairsOf(copyWithOthers));
    EXPECT_EQ((Map{{"guid", "g"}}), pairsOf(copyOfStampOnly));
    copyWithOthers.erase("cidfrom");
    EXPECT_TRUE(copyWithOthers.empty());
    EXPECT_FALSE(copyOfStampOnly.empty());
}

// The text written under the key, beside "cidfrom", reads back as that very text: found, appended,
// visited, read through a layer that extends it, and extended in the pairs as a text of their own.
void expectReadsBackAsWritten(CorrelationSubHeaders& pairs, const std::string& key, const std::string& text) {
    const CorrelationSubHeaders::Value value = pairs.find(key);
    ASSERT_TRUE(value);
    EXPECT_EQ(text, value.text());
    std::string appended = "=";
    value.appendTo(appended);
    EXPECT_EQ("=" + text, appended);
    EXPECT_EQ((Map{{"cidfrom", "1"}, {key, text}}), pairsOf(pairs));

    const auto shared = std::make_shared<const CorrelationSubHeaders>(pairs);
    CorrelationSubHeaders layer(shared);
    layer[key] += "|2";
    EXPECT_EQ(text + "|2", layer.find(key).text());
    EXPECT_EQ(text, shared->find(key).text());

    pairs[key] += "x";
    EXPECT_EQ(text + "x", pairs.find(key).text());
}

struct StampTextCase {
    const char* name;
    std::string text;
    // The text is the one the slot's kind of value writes (a number's own decimal text, the text
    // of GUID bytes), kept as that value.
    bool keptAsValue;
};

std::string stampTextCaseName(const testing::TestParamInfo<StampTextCase>& info) { return info.param.name; }

class StampNumbers : public testing::TestWithParam<StampTextCase> {};

// The stamp's numbers read back as the very text written, whether they are kept as numbers or as
// texts, and a number changed as a text becomes that text.
TEST_P(StampNumbers, ReadBackAsTheTextWritten) {
    for (const char* key : {"ts", "btid", "appId"}) {
        SCOPED_TRACE(key);
        CorrelationSubHeaders pairs;
        pairs["cidfrom"] = "1";
        pairs.set(key, GetParam().text);
        EXPECT_EQ(GetParam().keptAsValue, pairs.find(key).asNumber() != nullptr) << key;
        expectReadsBackAsWritten(pairs, key, GetParam().text);
        EXPECT_EQ(nullptr, pairs.find(key).asNumber()) << key;
        pairs.setNumber(key, 42);
        EXPECT_EQ((Map{{"cidfrom", "1"}, {key, "42"}}), pairsOf(pairs)) << key;
        pairs.erase(key);
        EXPECT_FALSE(pairs.find(key)) << key;
        EXPECT_EQ((Map{{"cidfrom", "1"}}), pairsOf(pairs)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, StampNumbers,
                         testing::Values(StampTextCase{"Millis", "1765870000123", true},
                                         StampTextCase{"Zero", "0", true}, StampTextCase{"Negative", "-7", true},
                                         StampTextCase{"Lowest", "-9223372036854775808", true},
                                         StampTextCase{"Highest", "9223372036854775807", true},
                                         StampTextCase{"BeyondTheHighest", "9223372036854775808", false},
                                         StampTextCase{"LeadingZero", "007", false}, StampTextCase{"Plus", "+5", false},
                                         StampTextCase{"NegativeZero", "-0", false}, StampTextCase{"Empty", "", false},
                                         StampTextCase{"Text", "x1", false}, StampTextCase{"Trailing", "12 ", false}),
                         stampTextCaseName);

// A number written to a key the stamp keeps no number under is its text; a layer keeps texts.
TEST(StampNumbers, OtherKeysAndLayersKeepTheNumbersText) {
    CorrelationSubHeaders pairs;
    pairs.setNumber("btcomp", 30);
    pairs.setNumber("guid", -4);
    EXPECT_EQ((Map{{"btcomp", "30"}, {"guid", "-4"}}), pairsOf(pairs));
    EXPECT_EQ(nullptr, pairs.find("btcomp").asNumber());

    CorrelationSubHeaders layer(std::make_shared<const CorrelationSubHeaders>(pairs));
    layer.setNumber("ts", 5);
    layer.set("appId", "10");
    EXPECT_EQ("5", layer.find("ts").text());
    EXPECT_EQ(nullptr, layer.find("appId").asNumber());
    EXPECT_EQ((Map{{"btcomp", "30"}, {"guid", "-4"}, {"ts", "5"}, {"appId", "10"}}), pairsOf(layer));
}

class StampGuid : public testing::TestWithParam<StampTextCase> {};

// The request GUID reads back as the very text written, whether it is kept as bytes or as a
// text, and a GUID changed as a text becomes that text.
TEST_P(StampGuid, ReadsBackAsTheTextWritten) {
    CorrelationSubHeaders pairs;
    pairs["cidfrom"] = "1";
    pairs.set("guid", GetParam().text);
    EXPECT_EQ(GetParam().keptAsValue, pairs.find("guid").asText() == nullptr);
    expectReadsBackAsWritten(pairs, "guid", GetParam().text);
    EXPECT_NE(nullptr, pairs.find("guid").asText());
    pairs.setGuid("guid", GuidBytes{0xab});
    EXPECT_EQ((Map{{"cidfrom", "1"}, {"guid", "ab000000-0000-0000-0000-000000000000"}}), pairsOf(pairs));
    pairs.erase("guid");
    EXPECT_FALSE(pairs.find("guid"));
    EXPECT_EQ((Map{{"cidfrom", "1"}}), pairsOf(pairs));
}

INSTANTIATE_TEST_SUITE_P(Texts, StampGuid,
                         testing::Values(StampTextCase{"Drawn", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
                                         StampTextCase{"AllDigits", "00000000-0000-0000-0000-000000000000", true},
                                         StampTextCase{"UpperCase", "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
                                         StampTextCase{"Braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
                                         StampTextCase{"DashMoved", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
                                         StampTextCase{"NotHex", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
                                         StampTextCase{"Short", "0f8fad5b-d9cb-469f-a165-70867728950", false},
                                         StampTextCase{"Empty", "", false}, StampTextCase{"Word", "request-1", false}),
                         stampTextCaseName);

// GUID bytes written to another key or in a layer are their text.
TEST(StampGuid, OtherKeysAndLayersKeepTheGuidsText) {
    const GuidBytes bytes{0x0f, 0x8f};
    const std::string text = "0f8f0000-0000-0000-0000-000000000000";
    CorrelationSubHeaders pairs;
    pairs.setGuid("btid", bytes);
    EXPECT_NE(nullptr, pairs.find("btid").asText());
    CorrelationSubHeaders layer(std::make_shared<const CorrelationSubHeaders>(pairs));
    layer.setGuid("guid", bytes);
    EXPECT_EQ((Map{{"btid", text}, {"guid", text}}), pairsOf(layer));
}

// A controller GUID as long as production ones, beyond the room a text keeps without a block.
const char* const kLongGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The stamp's GUIDs are references to the process's texts: the pairs must keep reading the text
// they took after its owner took another and let the first go (a freed text fails under ASan),
// and every write to such a key as a text makes a text of the header's own.
TEST(StampSharedTexts, OutliveTheirOwnerAndBecomeTextsWhenWrittenAsTexts) {
    for (const char* key : {"ctrlguid", "acctguid"}) {
        CorrelationSubHeaders pairs;
        pairs["cidfrom"] = "1";
        {
            auto owner = std::make_unique<SharedText>(std::string(kLongGuid));
            pairs.setShared(key, *owner);
            *owner = SharedText(std::string("a-later-registration-s-guid-00000000"));
        }
        ASSERT_NE(nullptr, pairs.find(key).asText()) << key;
        EXPECT_EQ(kLongGuid, *pairs.find(key).asText()) << key;
        EXPECT_EQ((Map{{"cidfrom", "1"}, {key, kLongGuid}}), pairsOf(pairs)) << key;

        CorrelationSubHeaders copy(pairs);
        const auto shared = std::make_shared<const CorrelationSubHeaders>(pairs);
        CorrelationSubHeaders layer(shared);
        pairs.erase(key);
        EXPECT_FALSE(pairs.find(key)) << key;
        EXPECT_EQ(kLongGuid, copy.find(key).text()) << key;
        EXPECT_EQ(kLongGuid, layer.find(key).text()) << key;

        copy[key] += "|2";
        EXPECT_EQ(std::string(kLongGuid) + "|2", copy.find(key).text()) << key;
        EXPECT_EQ(kLongGuid, shared->find(key).text()) << key;
        copy.setShared(key, SharedText(std::string("x")));
        EXPECT_EQ((Map{{"cidfrom", "1"}, {key, "x"}}), pairsOf(copy)) << key;

        layer.setShared(key, SharedText(std::string("y")));
        EXPECT_EQ("y", layer.find(key).text()) << key;
        EXPECT_EQ(kLongGuid, shared->find(key).text()) << key;
    }
}

// A received header's GUIDs are texts as they came, and the empty shared text is a pair.
TEST(StampSharedTexts, ReceivedTextsAndTheEmptyTextArePairsToo) {
    CorrelationSubHeaders pairs;
    pairs.set("ctrlguid", kLongGuid);
    pairs.setShared("acctguid", SharedText());
    pairs.setShared("btcomp", SharedText(std::string("30")));
    EXPECT_EQ((Map{{"ctrlguid", kLongGuid}, {"acctguid", ""}, {"btcomp", "30"}}), pairsOf(pairs));
    pairs.setShared("ctrlguid", SharedText(std::string("c")));
    EXPECT_EQ((Map{{"ctrlguid", "c"}, {"acctguid", ""}, {"btcomp", "30"}}), pairsOf(pairs));
}

}  // namespace
}  // namespace agent
}  // namespace vln
