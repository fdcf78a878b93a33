#include "agent/backends/CorrelationSubHeaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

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
        const std::string* value = layer.find(key);
        ASSERT_EQ(expected != GetParam().expected.end(), value != nullptr) << key;
        EXPECT_EQ(value != nullptr ? 1U : 0U, layer.count(key)) << key;
        if (value != nullptr) {
            EXPECT_EQ(expected->second, *value) << key;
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
    ASSERT_NE(nullptr, pairs.find(key));
    EXPECT_EQ("xy", *pairs.find(key));

    const CorrelationSubHeaders copy = pairs;
    pairs.erase(key);
    expected.erase(key);
    EXPECT_EQ(nullptr, pairs.find(key));
    EXPECT_EQ(0U, pairs.count(key));
    EXPECT_EQ(expected, pairsOf(pairs));
    ASSERT_NE(nullptr, copy.find(key));
    EXPECT_EQ("xy", *copy.find(key));

    pairs[key] += "z";
    EXPECT_EQ("z", *pairs.find(key));
}

INSTANTIATE_TEST_SUITE_P(Keys, StandalonePairs,
                         testing::Values("ts", "tx", "btid", "guid", "tcop", "appId", "cidto", "btname", "bttype",
                                         "btcomp", "ctrlguid", "acctguid", "exitguid", "esubtype", "",
                                         "unresolvedexitid"));

TEST(StandalonePairs, AreEmptyUntilAPairIsWrittenAndAgainOnceEveryPairIsRemoved) {
    CorrelationSubHeaders pairs;
    EXPECT_TRUE(pairs.empty());
    EXPECT_EQ(nullptr, pairs.find("appId"));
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

}  // namespace
}  // namespace agent
}  // namespace vln
