/*
 * Checks how a received correlation text becomes a header and what that header writes on to the
 * next tier. Most suites are tables: a case struct holds a text and the expected results, a
 * parameterised test builds a CorrelationHeader from the text, the component's own id and a
 * capturing logger, then compares the getters with the case. The tables run from splitting into
 * pairs, through numbers, validity, hops and rejection, to the serialised text, which the
 * round-trip suite feeds back into a second header. The remaining tests cover what spans objects
 * or threads: copies, layers, reset and the per-thread text buffer. ComponentLink, the type of one
 * hop, is also tested directly for federated destinations and for printing.
 */
#include "agent/backends/CorrelationHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "agent/backends/ComponentLink.h"
#include "tests/support/AtThreadEnd.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using Map = std::map<std::string, std::string>;
using AddIds = std::vector<std::int64_t>;

// Differs from the ids the cases use for other components, so a 9 in an expected path can only be
// the receiving component itself, added by the header.
const std::int64_t kOwnComponentId = 9;

// Copies the header's pairs into an ordered map, so cases compare without regard to the order in
// which the header visits them. emplace keeps the first value of a key: if the header visited both
// pairs of "appId=1*appId=2", this map would hold "1" and the case expecting "2" would fail.
Map mapOf(const CorrelationHeader& header) {
    Map pairs;
    header.getSubHeaders().forEach(
        [&pairs](const std::string& key, const std::string& value) { pairs.emplace(key, value); });
    return pairs;
}

// Goes through the stream operator, since the printed form of a link is defined there.
std::string printed(const ComponentLink& link) {
    std::ostringstream os;
    os << link;
    return os.str();
}

// The expected map is the complete content after parsing, including pairs the header completes or
// adds itself, not just those present in the text.
struct ParseCase {
    std::string text;
    Map expected;
};

class CorrelationHeaderParse : public ::testing::TestWithParam<ParseCase> {};

// Everything up to the last comma followed by a blank is dropped, so "a=1, b=2, appId=5" leaves
// only appId, and "appId=5, " leaves nothing. A comma without a blank belongs to a list value, as
// in "cidfrom=1,2".
TEST_P(CorrelationHeaderParse, FillsTheMapFromTheTextAfterTheLastCommaBlank) {
    // Declared before the header that receives it, so it is destroyed after it; the other tests
    // keep the same order.
    test::CapturingLogger logger;
    const CorrelationHeader header(GetParam().text, kOwnComponentId, logger);
    EXPECT_EQ(GetParam().expected, mapOf(header));
}

// Empty pieces between asterisks are skipped, the first equals sign ends the key, and a later
// duplicate wins. When cidfrom, cidto and etypeorder have equal counts, esubtype is aligned at its
// end: "ORACLE" for "HTTP,DB" becomes "HTTP,ORACLE", while "X,Y,Z" loses its front and becomes
// "Y,Z". With unequal counts the lists stay as they came. An unresolved JMS destination or
// donotresolve adds a hop from the last destination to 9, repeating the type: cidfrom "1" and
// cidto "2" become "1,2" and "2,9".
INSTANTIATE_TEST_SUITE_P(
    Texts, CorrelationHeaderParse,
    ::testing::Values(
        ParseCase{"", {}}, ParseCase{"appId=5*btid=7", {{"appId", "5"}, {"btid", "7"}}},
        ParseCase{"*appId=5**btid=7*", {{"appId", "5"}, {"btid", "7"}}},
        ParseCase{"x=1*y, appId=5*btid=7", {{"appId", "5"}, {"btid", "7"}}},
        ParseCase{"a=1, b=2, appId=5", {{"appId", "5"}}}, ParseCase{"appId=5, ", {}},
        ParseCase{"k=a=b", {{"k", "a=b"}}}, ParseCase{"k", {{"k", ""}}}, ParseCase{"=v*k=", {{"", "v"}, {"k", ""}}},
        ParseCase{"appId=1*appId=2", {{"appId", "2"}}}, ParseCase{"***", {}},
        ParseCase{"cidfrom=1,2*cidto=3*etypeorder=HTTP,HTTP",
                  {{"cidfrom", "1,2"}, {"cidto", "3"}, {"etypeorder", "HTTP,HTTP"}}},
        ParseCase{"cidfrom=1*cidto=2*etypeorder=HTTP",
                  {{"cidfrom", "1"}, {"cidto", "2"}, {"etypeorder", "HTTP"}, {"esubtype", "HTTP"}}},
        ParseCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,DB*esubtype=ORACLE",
                  {{"cidfrom", "1,2"}, {"cidto", "2,3"}, {"etypeorder", "HTTP,DB"}, {"esubtype", "HTTP,ORACLE"}}},
        ParseCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,DB*esubtype=X,Y,Z",
                  {{"cidfrom", "1,2"}, {"cidto", "2,3"}, {"etypeorder", "HTTP,DB"}, {"esubtype", "Y,Z"}}},
        ParseCase{"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=JMS",
                  {{"cidfrom", "1,{[UNRESOLVED][42]}"},
                   {"cidto", "{[UNRESOLVED][42]},9"},
                   {"etypeorder", "JMS,JMS"},
                   {"esubtype", "JMS,JMS"}}},
        ParseCase{"donotresolve=TRUE*cidfrom=1*cidto=2*etypeorder=HTTP",
                  {{"donotresolve", "TRUE"},
                   {"cidfrom", "1,2"},
                   {"cidto", "2,9"},
                   {"etypeorder", "HTTP,HTTP"},
                   {"esubtype", "HTTP,HTTP"}}}));

// Pairs a text with both verdicts and both ids, because validity depends on how the ids parse: 0
// is expected for a missing id and -1 for one that is not a number.
struct ValidityCase {
    std::string text;
    bool disabled;
    bool validContinuing;
    std::int64_t appId;
    std::int64_t btId;
};

class CorrelationHeaderValidity : public ::testing::TestWithParam<ValidityCase> {};

// A disabling header counts as valid continuing even without a usable application id, since "do
// not detect" is itself an instruction to follow. The ids are still read and compared in that
// case.
TEST_P(CorrelationHeaderValidity, DecidesWhetherTheHeaderContinuesATransaction) {
    test::CapturingLogger logger;
    const CorrelationHeader header(GetParam().text, kOwnComponentId, logger);
    EXPECT_EQ(GetParam().disabled, header.isDisabled());
    EXPECT_EQ(GetParam().validContinuing, header.isValidContinuingHeader());
    EXPECT_EQ(GetParam().appId, header.getAppId());
    EXPECT_EQ(GetParam().btId, header.getBTId());
}

// Without the disabling flag, the application id must be positive, and there must be either a
// transaction id such as 7 or both a name and a type. So "btid=0" with btname and bttype passes,
// while btname alone does not. A leading plus is accepted; a leading blank, trailing letters or a
// lone minus give -1. The signed limit is exact: 9223372036854775807 is kept, and one more gives
// -1.
INSTANTIATE_TEST_SUITE_P(Texts, CorrelationHeaderValidity,
                         ::testing::Values(ValidityCase{"", false, false, 0, 0},
                                           ValidityCase{"notxdetect=TRUE", true, true, 0, 0},
                                           ValidityCase{"notxdetect=true*appId=x", true, true, -1, 0},
                                           ValidityCase{"notxdetect=false", false, false, 0, 0},
                                           ValidityCase{"notxdetect", false, false, 0, 0},
                                           ValidityCase{"foo=bar", false, false, 0, 0},
                                           ValidityCase{"appId=5*btid=7", false, true, 5, 7},
                                           ValidityCase{"appId=+5*btid=7", false, true, 5, 7},
                                           ValidityCase{"appId=5*btid=0*btname=Checkout*bttype=WEB", false, true, 5, 0},
                                           ValidityCase{"appId=5*btname=Checkout", false, false, 5, 0},
                                           ValidityCase{"appId=5*btid=x*bttype=WEB", false, false, 5, -1},
                                           ValidityCase{"appId=0*btid=7", false, false, 0, 7},
                                           ValidityCase{"appId=-3*btid=7", false, false, -3, 7},
                                           ValidityCase{"appId= 5*btid=7", false, false, -1, 7},
                                           ValidityCase{"appId=5x*btid=7", false, false, -1, 7},
                                           ValidityCase{"appId=-*btid=7", false, false, -1, 7},
                                           ValidityCase{"appId=9223372036854775807*btid=7", false, true, INT64_MAX, 7},
                                           ValidityCase{"appId=9223372036854775808*btid=7", false, false, -1, 7},
                                           ValidityCase{"appId=99999999999999999999999*btid=7", false, false, -1, 7}));

// Separates two outcomes that both leave no usable id: an empty value reads as 0 without a log
// line, while text that is not a number reads as -1 and is logged.
TEST(CorrelationHeaderNumbers, EmptyValueIsZeroSilentlyAndGarbageIsLoggedOnTheAgentChannel) {
    test::CapturingLogger logger;
    const CorrelationHeader empty("appId=", kOwnComponentId, logger);
    EXPECT_EQ(0, empty.getAppId());
    EXPECT_TRUE(logger.lines().empty());

    const CorrelationHeader garbage("appId=x*btid=y", kOwnComponentId, logger);
    EXPECT_EQ(-1, garbage.getAppId());
    EXPECT_EQ(-1, garbage.getBTId());
    // Holds one line for each bad value, application id first. The empty header above shares this
    // logger, so a line from it would break the count as well.
    const auto lines = logger.lines();
    // Must be an ASSERT: it leaves the test before lines[0] and lines[1] are indexed in a shorter
    // list.
    ASSERT_EQ(2U, lines.size());
    EXPECT_EQ(AGENT_CHANNEL, lines[0].channel);
    EXPECT_EQ(LogLevel::WARN, lines[0].level);
    EXPECT_EQ("Parse failure in correlation header for application ID=\"x\"", lines[0].message);
    EXPECT_EQ("Parse failure in correlation header for Business transaction id=\"y\"", lines[1].message);
}

// This id is parsed as an unsigned 64-bit number and returned as a signed one, so its range and
// its failure value differ from those of the application and transaction ids.
TEST(CorrelationHeaderNumbers, UnsignedBackendIdsWrapANegativeSignAndRejectOverflow) {
    test::CapturingLogger logger;
    // The -1 here is a parsed value, not the failure mark: the minus wraps to 2^64 - 1, whose bits
    // read as -1 when signed.
    EXPECT_EQ(-1, CorrelationHeader("unresolvedexitid=-1", kOwnComponentId, logger).getSelfResolutionBackendId());
    // 9223372036854775808 is 2^63, which fits the unsigned range and turns into the lowest signed
    // value.
    EXPECT_EQ(INT64_MIN, CorrelationHeader("unresolvedexitid=9223372036854775808", kOwnComponentId, logger)
                             .getSelfResolutionBackendId());
    // 18446744073709551616 is 2^64, one past the unsigned range. Failure gives 0, so the log line
    // checked next is what tells it apart from a missing id.
    EXPECT_EQ(0, CorrelationHeader("unresolvedexitid=18446744073709551616", kOwnComponentId, logger)
                     .getSelfResolutionBackendId());
    EXPECT_TRUE(logger.contains("Parse failure in correlation header for unresolved exit id=\"18446744073709551616\""));
}

// Flags count as set only for the word true in any case, so "True" passes and "yes" does not. The
// timestamp is returned as text, and a key that is not in the header reads as an empty string.
TEST(CorrelationHeaderQueries, ReadsFlagsAndTextsOfTheHeader) {
    test::CapturingLogger logger;
    const CorrelationHeader header(
        "debug=True*snapenable=true*devmodeenabled=yes*ts=1700000000000*exitguid=1|2*btname=Checkout*bttype=WEB",
        kOwnComponentId, logger);
    EXPECT_TRUE(header.isDebugEnabled());
    EXPECT_TRUE(header.isSnapshotEnabled());
    EXPECT_FALSE(header.isDevModeEnabled());
    EXPECT_EQ("1700000000000", header.getOriginTimestamp());
    // Exit calls are separated by a bar rather than a comma, and the getter hands the list back
    // unsplit.
    EXPECT_EQ("1|2", header.getExitCallSequence());
    EXPECT_EQ("Checkout", header.getBTName());
    EXPECT_EQ("WEB", header.getBTType());
    EXPECT_EQ("", header.getSubHeader("acctguid"));
    EXPECT_EQ("9", header.getOwnComponentId());
    EXPECT_EQ(0U, header.getUpdateState());
}

// One hop as the link's getters report it. The link for in-process hand-offs has only a from
// component and thread ids, so its other texts are expected to be empty.
struct ExpectedLink {
    std::string from;
    std::string to;
    std::string type;
    std::string subtype;
    AddIds addIds;
};

// Holds the whole path plus the values derived from it, so a case shows how one text drives all of
// them together.
struct LinksCase {
    std::string text;
    std::vector<ExpectedLink> links;
    // True in the cases where the header itself added the closing hop to component 9; the path
    // then already ends here.
    bool doNotSelfResolve;
    // Follows from the presence of tcip, even with an empty value.
    bool inProcess;
    // The id given by unresolvedexitid if it is not 0, otherwise the number inside an unresolved
    // last destination; 0 when neither applies or the call stayed in process.
    std::int64_t selfResolutionBackendId;
    // Empty for an unresolved destination, because the id is then reported through the
    // self-resolution backend instead.
    std::string latestText;
    // Kept apart from the text because an empty text occurs with several kinds: NONE,
    // UNRESOLVED_BACKEND and, when the last link has an empty destination, COMPONENT.
    CorrelationHeader::ToComponentIdKind latestKind;
};

class CorrelationHeaderLinks : public ::testing::TestWithParam<LinksCase> {};

// Compares the links in order, since their order is the path, and then the values that depend on
// the last link.
TEST_P(CorrelationHeaderLinks, ComputesThePathOfHopsThatLedHere) {
    test::CapturingLogger logger;
    const CorrelationHeader header(GetParam().text, kOwnComponentId, logger);
    const auto& links = header.getComponentLinks();
    // Stops the test on a different count, because the loop runs over the actual links and indexes
    // the expected ones with the same position.
    ASSERT_EQ(GetParam().links.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const ExpectedLink& expected = GetParam().links[i];
        EXPECT_EQ(expected.from, links[i].getFromComponent()) << i;
        EXPECT_EQ(expected.to, links[i].getToComponent()) << i;
        EXPECT_EQ(expected.type, links[i].getExitType()) << i;
        EXPECT_EQ(expected.subtype, links[i].getExitSubtype()) << i;
        EXPECT_EQ(expected.addIds, links[i].getThreadAddIds()) << i;
    }
    EXPECT_EQ(GetParam().doNotSelfResolve, header.getDoNotSelfResolve());
    EXPECT_EQ(GetParam().inProcess, header.getInProcess());
    EXPECT_EQ(GetParam().selfResolutionBackendId, header.getSelfResolutionBackendId());
    // A pair of the destination's text and its kind, taken from the end of the path.
    const auto latest = header.getLatestToComponentId();
    EXPECT_EQ(GetParam().latestText, latest.first);
    EXPECT_EQ(GetParam().latestKind, latest.second);
}

// In tcop, "1:5,1:6,2:7" gives the first hop ids 5 and 6 and the second 7. An entry without
// exactly one colon drops the ids of all hops. 4294967297 is 2^32 + 1 and must not be narrowed to
// 1, so that hop gets none. CUSTOM with subtype WEBSPHERE_MQ adds the closing hop just as JMS
// does, but tcip prevents it: "tcip=3,4" adds a link from 9 carrying 3 and 4 instead. Digits name
// a component, "A17" an application and "Exacct:66" a federated one; "1A" and "x1" match no kind.
INSTANTIATE_TEST_SUITE_P(
    Texts, CorrelationHeaderLinks,
    ::testing::Values(
        LinksCase{"", {}, false, false, 0, "", CorrelationHeader::NONE},
        LinksCase{"cidfrom=1,2*cidto=3*etypeorder=HTTP,HTTP", {}, false, false, 0, "", CorrelationHeader::NONE},
        LinksCase{"cidfrom=1*cidto=2*etypeorder=HTTP,DB", {}, false, false, 0, "", CorrelationHeader::NONE},
        LinksCase{"cidfrom=1*cidto=2*etypeorder=HTTP",
                  {{"1", "2", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "2",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,DB*esubtype=ORACLE",
                  {{"1", "2", "HTTP", "HTTP", {}}, {"2", "3", "DB", "ORACLE", {}}},
                  false,
                  false,
                  0,
                  "3",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=JMS",
                  {{"1", "{[UNRESOLVED][42]}", "JMS", "JMS", {}}, {"{[UNRESOLVED][42]}", "9", "JMS", "JMS", {}}},
                  true,
                  false,
                  0,
                  "9",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto=2*etypeorder=CUSTOM*esubtype=WEBSPHERE_MQ",
                  {{"1", "2", "CUSTOM", "WEBSPHERE_MQ", {}}, {"2", "9", "CUSTOM", "WEBSPHERE_MQ", {}}},
                  true,
                  false,
                  0,
                  "9",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,HTTP*tcop=1:5,1:6,2:7",
                  {{"1", "2", "HTTP", "HTTP", {5, 6}}, {"2", "3", "HTTP", "HTTP", {7}}},
                  false,
                  false,
                  0,
                  "3",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,HTTP*tcop=1:5,2",
                  {{"1", "2", "HTTP", "HTTP", {}}, {"2", "3", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "3",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,HTTP*tcop=1:5,2:7:8,2:9",
                  {{"1", "2", "HTTP", "HTTP", {}}, {"2", "3", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "3",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1,2*cidto=2,3*etypeorder=HTTP,HTTP*tcop=1:5,x:6,2:7",
                  {{"1", "2", "HTTP", "HTTP", {}}, {"2", "3", "HTTP", "HTTP", {7}}},
                  false,
                  false,
                  0,
                  "3",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto=2*etypeorder=HTTP*tcop=4294967297:5",
                  {{"1", "2", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "2",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*unresolvedexitid=0",
                  {{"1", "{[UNRESOLVED][42]}", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  42,
                  "",
                  CorrelationHeader::UNRESOLVED_BACKEND},
        LinksCase{"cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP*unresolvedexitid=17",
                  {{"1", "{[UNRESOLVED][42]}", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  17,
                  "",
                  CorrelationHeader::UNRESOLVED_BACKEND},
        LinksCase{"cidfrom=1*cidto={[UNRESOLVED][42*etypeorder=HTTP",
                  {{"1", "{[UNRESOLVED][42", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  42,
                  "",
                  CorrelationHeader::UNRESOLVED_BACKEND},
        LinksCase{"tcip=*cidfrom=1*cidto={[UNRESOLVED][42]}*etypeorder=HTTP",
                  {{"1", "{[UNRESOLVED][42]}", "HTTP", "HTTP", {}}},
                  false,
                  true,
                  0,
                  "",
                  CorrelationHeader::UNRESOLVED_BACKEND},
        LinksCase{"tcip=3,4*cidfrom=1*cidto=2*etypeorder=JMS",
                  {{"1", "2", "JMS", "JMS", {}}, {"9", "", "", "", {3, 4}}},
                  false,
                  true,
                  0,
                  "",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto=A17*etypeorder=HTTP",
                  {{"1", "A17", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "A17",
                  CorrelationHeader::APPLICATION},
        LinksCase{"cidfrom=1*cidto=Exacct:66*etypeorder=HTTP",
                  {{"1", "Exacct:66", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "Exacct:66",
                  CorrelationHeader::FEDERATED_APPLICATION},
        LinksCase{"cidfrom=1*cidto=ExACCT:66*etypeorder=HTTP",
                  {{"1", "ExACCT:66", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "ExACCT:66",
                  CorrelationHeader::FEDERATED_APPLICATION},
        LinksCase{"cidfrom=1*cidto=1A*etypeorder=HTTP",
                  {{"1", "1A", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "",
                  CorrelationHeader::NONE},
        LinksCase{"cidfrom=1*cidto=*etypeorder=HTTP", {}, false, false, 0, "", CorrelationHeader::NONE},
        LinksCase{"cidfrom=1,2*cidto=2,*etypeorder=HTTP,HTTP",
                  {{"1", "2", "HTTP", "HTTP", {}}, {"2", "", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "",
                  CorrelationHeader::COMPONENT},
        LinksCase{"cidfrom=1*cidto=x1*etypeorder=HTTP",
                  {{"1", "x1", "HTTP", "HTTP", {}}},
                  false,
                  false,
                  0,
                  "",
                  CorrelationHeader::NONE}));

// A list of n items of a kind, separated as the header separates them.
std::string listOf(std::size_t n, const std::string& item, const std::string& delimiter = ",") {
    // Puts the delimiter before each item except the first, so there is none at the end: three
    // items "2" give "2,2,2". A trailing one would add an empty item and spoil the counts the cap
    // tests depend on.
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
        list += (i == 0 ? "" : delimiter) + item;
    }
    return list;
}

// Builds a header that is valid apart from its number of hops. The three lists must have the same
// length, otherwise no links are made: hops(2) gives
// "appId=5*btid=7*cidfrom=1,1*cidto=2,2*etypeorder=HTTP,HTTP".
std::string hops(std::size_t n) {
    return "appId=5*btid=7*cidfrom=" + listOf(n, "1") + "*cidto=" + listOf(n, "2") + "*etypeorder=" + listOf(n, "HTTP");
}

// Covers the two grounds for rejection: content that cannot be read, and a text or list beyond its
// cap.
struct RejectCase {
    // Becomes part of the GoogleTest name through the generator passed at instantiation, so it
    // must be unique within the table and contain only letters and digits.
    const char* name;
    std::string text;
    // True for unreadable content; false when a size cap was exceeded, which rejects the header
    // without calling it malformed.
    bool malformed;
    // The text disabled detection, which a malformed header keeps.
    bool disabled = false;
};

class CorrelationHeaderRejection : public ::testing::TestWithParam<RejectCase> {};

// Most texts start with a valid appId and btid, so on their own they would continue a transaction;
// the expectations show that one bad part discards the whole header and not just its own pair.
TEST_P(CorrelationHeaderRejection, KeepsNothingAndIsNoValidContinuingHeader) {
    test::CapturingLogger logger;
    // Held by pointer so that construction can happen inside the no-throw assertion and the header
    // still be examined after it.
    std::unique_ptr<CorrelationHeader> header;
    ASSERT_NO_THROW(header = std::make_unique<CorrelationHeader>(GetParam().text, kOwnComponentId, logger));
    EXPECT_TRUE(header->isRejected());
    EXPECT_EQ(GetParam().malformed, header->isMalformed());
    // Stays true although the map is empty: this tells a header that was sent but refused from a
    // text that held nothing.
    EXPECT_TRUE(header->holdsPairs());
    // Also false for the refused texts that disable detection, unlike a well-formed disabling
    // header, which counts as valid continuing.
    EXPECT_FALSE(header->isValidContinuingHeader());
    EXPECT_EQ(GetParam().disabled, header->isDisabled());
    EXPECT_TRUE(header->getSubHeaders().empty());
    EXPECT_TRUE(header->getComponentLinks().empty());
    EXPECT_EQ(0, header->getSelfResolutionBackendId());
}

// The prefix "appId=5*btid=7*x=" has 17 characters, so kMaxHeaderLength - 16 letters make a text
// exactly one over the cap. The list cases likewise use kMaxHops + 1 items. The hop cap holds for
// cidto, tcip and exitguid each on its own, without the other lists, and exitguid is counted by
// its bars. A federated destination is refused both when its application part is not a number
// ("Exacct:x") and when it is absent ("Exacct").
INSTANTIATE_TEST_SUITE_P(
    Texts, CorrelationHeaderRejection,
    ::testing::Values(
        RejectCase{"NonNumericInProcessAddId", "appId=5*btid=7*tcip=3,x", true},
        RejectCase{"EmptyInProcessAddId", "appId=5*btid=7*tcip=3,", true},
        RejectCase{"DisabledWithNonNumericInProcessAddId", "notxdetect=true*tcip=x", true, true},
        RejectCase{"NotDisabledWithNonNumericInProcessAddId", "notxdetect=false*tcip=x", true},
        RejectCase{"DisabledWithFederatedWithoutNumericApplication",
                   "notxdetect=TRUE*cidfrom=1*cidto=Exacct:x*etypeorder=HTTP", true, true},
        RejectCase{"FederatedWithoutNumericApplication", "appId=5*btid=7*cidfrom=1*cidto=Exacct:x*etypeorder=HTTP",
                   true},
        RejectCase{"FederatedWithoutApplicationPart", "appId=5*btid=7*cidfrom=1*cidto=Exacct*etypeorder=HTTP", true},
        RejectCase{"LongerThanTheCap", "appId=5*btid=7*x=" + std::string(CorrelationHeader::kMaxHeaderLength - 16, 'a'),
                   false},
        RejectCase{"MoreHopsThanTheCap", hops(CorrelationHeader::kMaxHops + 1), false},
        RejectCase{"MoreDestinationsThanTheCap", "appId=5*btid=7*cidto=" + listOf(CorrelationHeader::kMaxHops + 1, "2"),
                   false},
        RejectCase{"MoreInProcessHandOffsThanTheCap",
                   "appId=5*btid=7*tcip=" + listOf(CorrelationHeader::kMaxHops + 1, "3"), false},
        RejectCase{"MoreExitCallsThanTheCap",
                   "appId=5*btid=7*exitguid=" + listOf(CorrelationHeader::kMaxHops + 1, "1", "|"), false}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// The counterpart of the rejection table: a text or path exactly at its cap is still accepted, so
// the limits are inclusive.
TEST(CorrelationHeaderRejection, TextsAtTheCapsAreParsed) {
    test::CapturingLogger logger;
    // The fixed part is 17 characters long and the padding fills the rest; the assertion below
    // fails first if the prefix is changed without adjusting the 17.
    const std::string longest = "appId=5*btid=7*x=" + std::string(CorrelationHeader::kMaxHeaderLength - 17, 'a');
    ASSERT_EQ(CorrelationHeader::kMaxHeaderLength, longest.size());
    const CorrelationHeader atLength(longest, kOwnComponentId, logger);
    EXPECT_FALSE(atLength.isRejected());
    EXPECT_TRUE(atLength.isValidContinuingHeader());

    const CorrelationHeader atHops(hops(CorrelationHeader::kMaxHops), kOwnComponentId, logger);
    EXPECT_FALSE(atHops.isRejected());
    EXPECT_TRUE(atHops.isValidContinuingHeader());
    // All hops must survive, as a path cut short would also pass the two checks above.
    EXPECT_EQ(CorrelationHeader::kMaxHops, atHops.getComponentLinks().size());

    // A federated destination named "Ex" alone is an ordinary destination, not a broken one.
    const CorrelationHeader ex("appId=5*btid=7*cidfrom=1*cidto=Ex*etypeorder=HTTP", kOwnComponentId, logger);
    EXPECT_FALSE(ex.isRejected());
    EXPECT_FALSE(ex.getComponentLinks().at(0).getIsFederated());
}

// Having no pairs is not an error. "***" counts as empty too, because pieces without content are
// skipped rather than stored as a pair with an empty key.
TEST(CorrelationHeaderRejection, TheEmptyTextHoldsNoPairsAndIsNotRejected) {
    test::CapturingLogger logger;
    const CorrelationHeader empty("", kOwnComponentId, logger);
    EXPECT_FALSE(empty.holdsPairs());
    EXPECT_FALSE(empty.isRejected());
    const CorrelationHeader separators("***", kOwnComponentId, logger);
    EXPECT_FALSE(separators.holdsPairs());
}

// Replaces the copy with an empty header and then reads the original, which would show the change
// if the two shared state that assignment modifies.
TEST(CorrelationHeaderCopy, ACopyKeepsItsOwnMapAndLinks) {
    test::CapturingLogger logger;
    const CorrelationHeader original("appId=5*cidfrom=1*cidto=2*etypeorder=HTTP", kOwnComponentId, logger);
    CorrelationHeader copy = original;
    copy = CorrelationHeader("", kOwnComponentId, logger);
    EXPECT_TRUE(copy.getSubHeaders().empty());
    EXPECT_EQ(1U, original.getComponentLinks().size());
    EXPECT_EQ("5", original.getSubHeader("appId"));
}

// The serialised text is compared in full, so it pins the order of the keys as well as which of
// them are left out.
struct SerialiseCase {
    std::string text;
    std::string serialised;
};

class CorrelationHeaderSerialise : public ::testing::TestWithParam<SerialiseCase> {};

// The order written does not depend on the order received: "debug=x*notxdetect=TRUE" goes out with
// notxdetect first. Values keep their spelling.
TEST_P(CorrelationHeaderSerialise, WritesTheKnownKeysInTheirFixedOrder) {
    test::CapturingLogger logger;
    EXPECT_EQ(GetParam().serialised, CorrelationHeader(GetParam().text, kOwnComponentId, logger).toString());
}

// A disabling header writes only notxdetect and debug; debug is not written otherwise. Keys with
// empty values are omitted. With a btid, the name, type and component of the transaction are left
// out; without one they are written if present, followed by "mctype=auto*mcvalue=" whatever values
// came for those two keys. That is why even the empty text serialises to this pair. Unknown keys
// such as custom are kept in the map but not sent on.
INSTANTIATE_TEST_SUITE_P(
    Texts, CorrelationHeaderSerialise,
    ::testing::Values(SerialiseCase{"", "mctype=auto*mcvalue="},
                      SerialiseCase{"notxdetect=true*debug=true*appId=10*btid=7", "notxdetect=true*debug=true"},
                      SerialiseCase{"debug=x*notxdetect=TRUE", "notxdetect=TRUE*debug=x"},
                      SerialiseCase{"notxdetect=true", "notxdetect=true"},
                      // Only a true value disables: a caller's "false" or empty flag leaves every call correlated.
                      SerialiseCase{"notxdetect=false*debug=true*appId=10*btid=7", "appId=10*btid=7"},
                      SerialiseCase{"notxdetect=", "mctype=auto*mcvalue="},
                      SerialiseCase{
                          "tcip=3*tcop=1:2*cidto=2*esubtype=HTTP*etypeorder=HTTP*cidfrom=1*unresolvedexitid=4*"
                          "exitguid=1*guid=g*devmodeenabled=true*snapenable=true*btid=7*ts=99*acctguid=a*ctrlguid=c*"
                          "appId=10*custom=x",
                          "appId=10*ctrlguid=c*acctguid=a*ts=99*btid=7*snapenable=true*devmodeenabled=true*guid=g*"
                          "exitguid=1*unresolvedexitid=4*cidfrom=1*etypeorder=HTTP*esubtype=HTTP*cidto=2*tcop=1:2*"
                          "tcip=3"},
                      SerialiseCase{"donotresolve=true*appId=1", "appId=1*mctype=auto*mcvalue=*donotresolve=true"},
                      SerialiseCase{"btid=*btname=Checkout*bttype=WEB*btcomp=30*mctype=x*mcvalue=y",
                                    "btname=Checkout*bttype=WEB*btcomp=30*mctype=auto*mcvalue="},
                      SerialiseCase{"btid=7*btname=Checkout*bttype=WEB*btcomp=30", "btid=7"},
                      SerialiseCase{"appId=*ts=*guid=", "mctype=auto*mcvalue="},
                      // The stamp's numbers go on as the texts that came, kept as numbers or not.
                      SerialiseCase{"appId=010*ts=-0*btid=+7*guid=g", "appId=010*ts=-0*btid=+7*guid=g"},
                      SerialiseCase{"appId=10*ts=1765870000123*btid=-3", "appId=10*ts=1765870000123*btid=-3"},
                      // Keys of the stamp's lengths that are not its keys are kept, and never written.
                      SerialiseCase{"appid=1*tx=2*guix=3*btnamE=4*acctguiD=5*guid=g*ts=6*appId=10*bttype=WEB",
                                    "appId=10*ts=6*bttype=WEB*mctype=auto*mcvalue=*guid=g"}));

// The built text is listed separately from the received one because building normalises: it adds
// the mctype pair and completes or shortens esubtype.
struct RoundTripCase {
    std::string text;
    std::string built;
    // The subtype of each hop, as this tier and the next read it.
    std::vector<std::string> subtypes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTripCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CorrelationHeaderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// What this tier sends on is what the next tier reads: the text built from a header parses to a
// header that builds the same text and holds the same hops.
TEST_P(CorrelationHeaderRoundTrip, TheNextTierReadsTheHeaderThisTierHolds) {
    test::CapturingLogger logger;
    const CorrelationHeader header(GetParam().text, kOwnComponentId, logger);
    const std::string built = header.toString();
    EXPECT_EQ(GetParam().built, built);
    const CorrelationHeader reread(built, kOwnComponentId, logger);
    // Building must be stable after one pass; otherwise the text would go on changing with each
    // tier it crosses.
    EXPECT_EQ(built, reread.toString());
    // Collects one subtype per link, so comparing the lists also compares the number of hops.
    const auto subtypesOf = [](const CorrelationHeader& read) {
        std::vector<std::string> subtypes;
        for (const ComponentLink& link : read.getComponentLinks()) {
            subtypes.push_back(link.getExitSubtype());
        }
        return subtypes;
    };
    EXPECT_EQ(GetParam().subtypes, subtypesOf(header));
    // Equal texts alone would not prove this: the hops are derived during parsing, so the second
    // header is checked for them separately.
    EXPECT_EQ(GetParam().subtypes, subtypesOf(reread));
}

// Surplus subtypes are dropped from the front. For two hops, ",ORACLE," has three items and
// becomes "ORACLE,". For one hop, "ORACLE," keeps only its last, empty item; a single empty item
// looks the same as a missing value, so the hop takes its type DB as subtype. For two hops the
// remaining "," still shows two items and stays, while a wholly empty esubtype is filled with
// "HTTP,DB".
INSTANTIATE_TEST_SUITE_P(
    Texts, CorrelationHeaderRoundTrip,
    ::testing::Values(
        // A surplus of empty subtypes leaves one empty item, which is written as no value.
        RoundTripCase{"cidfrom=4*etypeorder=0*esubtype=,*cidto=\xff",
                      "mctype=auto*mcvalue=*cidfrom=4*etypeorder=0*esubtype=0*cidto=\xff",
                      {"0"}},
        RoundTripCase{"cidfrom=4*etypeorder=DB*esubtype=,,,*cidto=5",
                      "mctype=auto*mcvalue=*cidfrom=4*etypeorder=DB*esubtype=DB*cidto=5",
                      {"DB"}},
        RoundTripCase{"cidfrom=4*etypeorder=DB*esubtype=ORACLE,*cidto=5",
                      "mctype=auto*mcvalue=*cidfrom=4*etypeorder=DB*esubtype=DB*cidto=5",
                      {"DB"}},
        RoundTripCase{"cidfrom=4*etypeorder=DB*esubtype=*cidto=5",
                      "mctype=auto*mcvalue=*cidfrom=4*etypeorder=DB*esubtype=DB*cidto=5",
                      {"DB"}},
        RoundTripCase{"cidfrom=4*etypeorder=DB*cidto=5",
                      "mctype=auto*mcvalue=*cidfrom=4*etypeorder=DB*esubtype=DB*cidto=5",
                      {"DB"}},
        // Empty items of a list of two or more are written as they are.
        RoundTripCase{"cidfrom=1,4*etypeorder=HTTP,DB*esubtype=,*cidto=4,5",
                      "mctype=auto*mcvalue=*cidfrom=1,4*etypeorder=HTTP,DB*esubtype=,*cidto=4,5",
                      {"", ""}},
        RoundTripCase{"cidfrom=1,4*etypeorder=HTTP,DB*esubtype=,,,*cidto=4,5",
                      "mctype=auto*mcvalue=*cidfrom=1,4*etypeorder=HTTP,DB*esubtype=,*cidto=4,5",
                      {"", ""}},
        RoundTripCase{"cidfrom=1,4*etypeorder=HTTP,DB*esubtype=,ORACLE,*cidto=4,5",
                      "mctype=auto*mcvalue=*cidfrom=1,4*etypeorder=HTTP,DB*esubtype=ORACLE,*cidto=4,5",
                      {"ORACLE", ""}},
        RoundTripCase{"cidfrom=1,4*etypeorder=HTTP,DB*esubtype=*cidto=4,5",
                      "mctype=auto*mcvalue=*cidfrom=1,4*etypeorder=HTTP,DB*esubtype=HTTP,DB*cidto=4,5",
                      {"HTTP", "DB"}},
        RoundTripCase{"cidfrom=1,4*etypeorder=,*esubtype=,*cidto=4,5",
                      "mctype=auto*mcvalue=*cidfrom=1,4*etypeorder=,*esubtype=,*cidto=4,5",
                      {"", ""}},
        // Without hops the lists are kept as they came.
        RoundTripCase{"etypeorder=0*esubtype=,", "mctype=auto*mcvalue=*etypeorder=0*esubtype=,", {}}));

// The thread's texts are built in one scratch text: each text is the same whatever the thread
// built before it, and is handed out at its own length.
TEST(CorrelationHeaderSerialise, EachTextOfAThreadStandsAloneAtItsOwnLength) {
    test::CapturingLogger logger;
    // Far longer than the other rounds, so the short texts that follow would show leftover
    // characters or an oversized buffer.
    const std::string huge = "appId=10*btid=7*guid=" + std::string(6000, 'g');
    const struct {
        std::string text;
        std::string serialised;
    } rounds[] = {
        {"appId=10*btid=7*guid=" + std::string(300, 'g'), "appId=10*btid=7*guid=" + std::string(300, 'g')},
        {"notxdetect=true", "notxdetect=true"},
        {huge, huge},
        {"appId=10*btid=7", "appId=10*btid=7"},
        {"", "mctype=auto*mcvalue="},
    };
    // The order of the rounds matters: a short text follows each long one, and all are built on
    // the same thread.
    for (const auto& round : rounds) {
        const std::string text = CorrelationHeader(round.text, kOwnComponentId, logger).toString();
        EXPECT_EQ(round.serialised, text);
        // Allows for allocation rounding and the string's inline buffer, but not for the room of
        // an earlier round: the 15-character text after the huge one must have a capacity below
        // 32, not one of some 6000. The template argument is spelled out because the size and the
        // literal 32 have different types.
        EXPECT_LT(text.capacity(), std::max<std::size_t>(text.size() + 16, 32)) << round.serialised.substr(0, 40);
    }
}

// A header written by a thread-local destructor that runs after the thread's scratch text is gone
// (its room freed, under AddressSanitizer a write there is a use after free) is whole.
TEST(CorrelationHeaderSerialise, AHeaderWrittenAfterTheScratchTextOfItsThreadIsGoneIsWhole) {
    test::CapturingLogger logger;
    // Long enough not to fit a string's inline buffer, so writing it needs allocated room.
    const std::string text = "appId=10*btid=7*guid=" + std::string(300, 'g');
    // Both results live outside the lambdas, which fill them by reference; they are compared after
    // the helper has returned.
    std::string before;
    std::string late;
    // The first call builds a text while the thread is running normally, so its scratch text has
    // been used before the second call comes at the thread's end.
    test::runLateAtThreadEnd([&] { before = CorrelationHeader(text, kOwnComponentId, logger).toString(); },
                             [&] { late = CorrelationHeader(text, kOwnComponentId, logger).toString(); });
    EXPECT_EQ(text, before);
    EXPECT_EQ(text, late);
}

// A received path's links and the backend it names reach every copy and every layer over it,
// and a refusal outlives the header's reset.
TEST(CorrelationHeaderCopy, CopiesAndLayersKeepTheReceivedPathAndTheRefusal) {
    test::CapturingLogger logger;
    // Held by a shared pointer to const because the layer below is constructed from the pointer,
    // while the copy is constructed from the object itself.
    auto original = std::make_shared<const CorrelationHeader>(
        "appId=5*btid=7*cidfrom=1*cidto={[UNRESOLVED][44]}*etypeorder=HTTP", kOwnComponentId, logger);
    ASSERT_EQ(1U, original->getComponentLinks().size());
    // The text has no unresolvedexitid, so 44 comes from the destination. The type is HTTP, for
    // which no closing hop is added, hence exactly one link.
    ASSERT_EQ(44, original->getSelfResolutionBackendId());
    const CorrelationHeader layer(original);
    const CorrelationHeader copy(*original);
    // Runs the same checks on both, as a layer and a copy reach the received path by different
    // constructors.
    for (const CorrelationHeader* header : {&layer, &copy}) {
        ASSERT_EQ(1U, header->getComponentLinks().size());
        EXPECT_EQ("1", header->getComponentLinks()[0].getFromComponent());
        EXPECT_EQ(44, header->getSelfResolutionBackendId());
    }

    // Malformed because of the tcip value and disabling at the same time, so both marks can be
    // followed through the reset.
    CorrelationHeader refused("notxdetect=true*tcip=x", kOwnComponentId, logger);
    ASSERT_TRUE(refused.isMalformed());
    // Resetting must not make a refused header look like one that was never sent: that would lose
    // the caller's request not to detect.
    refused.reset();
    EXPECT_TRUE(refused.isMalformed());
    EXPECT_TRUE(refused.isDisabled());
    // Taken after the reset, so it shows that the marks are copied as state and not derived again
    // from the pairs, which a rejected header no longer has.
    const CorrelationHeader refusedCopy(refused);
    EXPECT_TRUE(refusedCopy.isMalformed());
    EXPECT_TRUE(refusedCopy.isDisabled());
}

// Describes how one destination text splits into another account's id and its application.
struct FederationCase {
    std::string to;
    bool federated;
    std::string account;
    // Compared only if federated is true, so the 0 in the other cases states nothing about what
    // the getter returns there.
    std::int64_t appId;
};

class ComponentLinkFederation : public ::testing::TestWithParam<FederationCase> {};

// Builds the link directly, without a header, so that the splitting is tested apart from the
// header's caps and rejection.
TEST_P(ComponentLinkFederation, ReadsTheAccountAndApplicationOfAnotherAccount) {
    const ComponentLink link("20", GetParam().to, "HTTP", "HTTP", {});
    EXPECT_EQ(GetParam().federated, link.getIsFederated());
    EXPECT_EQ(GetParam().account, link.getFederatedAccountGuid());
    if (GetParam().federated) {
        EXPECT_EQ(GetParam().appId, link.getFederatedAppId());
    }
}

// After the prefix "Ex", the text up to the first colon is the account and the next part the
// application id: "Exacct2:66:9" gives "acct2" and 66, and the third part is ignored. The account
// may be empty and the id negative. "Ex" with nothing behind it is an ordinary destination.
INSTANTIATE_TEST_SUITE_P(Destinations, ComponentLinkFederation,
                         ::testing::Values(FederationCase{"Exacct2:66", true, "acct2", 66},
                                           FederationCase{"Exacct2:66:9", true, "acct2", 66},
                                           FederationCase{"Ex:66", true, "", 66},
                                           FederationCase{"Exacct2:-4", true, "acct2", -4},
                                           FederationCase{"Ex", false, "", 0}, FederationCase{"A55", false, "", 0},
                                           FederationCase{"30", false, "", 0},
                                           FederationCase{"{[UNRESOLVED][42]}", false, "", 0}));

// The link's constructor throws, whereas a header built from such a destination must not: the
// rejection suite expects it to come out malformed. A caller that creates links directly has to
// handle the exception itself.
TEST(ComponentLinkFederation, ANonNumericApplicationIdIsAConversionError) {
    // Covers an empty application part, a non-numeric one, a missing one, and a number too large
    // for 64 bits.
    for (const char* to : {"Exacct2:", "Exacct2:x", "Exacct2", "Exacct2:99999999999999999999"}) {
        EXPECT_THROW(ComponentLink("20", to, "HTTP", "HTTP", {}), boost::bad_lexical_cast) << to;
    }
}

// Contains a ready-made link instead of a text, because printing is independent of how a header
// derives its links.
struct PrintCase {
    ComponentLink link;
    std::string printed;
    std::string unresolvedBackendId;
};

class ComponentLinkPrint : public ::testing::TestWithParam<PrintCase> {};

// Checks the printed text together with the backend id, since an unresolved destination is printed
// as that bare id.
TEST_P(ComponentLinkPrint, PrintsTheHopForLogsAndSnapshots) {
    EXPECT_EQ(GetParam().printed, printed(GetParam().link));
    EXPECT_EQ(GetParam().unresolvedBackendId, GetParam().link.getUnResolvedBackendID());
}

// The marker must stand at the start of the destination, and the id runs to the closing pair at
// the very end: "{[UNRESOLVED][4]}2]}" gives "4]}2", while "x{[UNRESOLVED][42]}" is printed
// unchanged and has no backend id. The subtype is not printed, nor are the thread ids of a link
// that has a destination. A link made from a component and thread ids prints one "Th" part per id,
// and just the component if there are none.
INSTANTIATE_TEST_SUITE_P(
    Links, ComponentLinkPrint,
    ::testing::Values(PrintCase{ComponentLink("20", "{[UNRESOLVED][42]}", "HTTP", "JMS", {1}),
                                "Component:20|Exit Call:HTTP|To:42", "42"},
                      PrintCase{ComponentLink("20", "{[UNRESOLVED][4]}2]}", "HTTP", "HTTP", {}),
                                "Component:20|Exit Call:HTTP|To:4]}2", "4]}2"},
                      PrintCase{ComponentLink("20", "30", "HTTP", "HTTP", {}), "Component:20|Exit Call:HTTP|To:30", ""},
                      PrintCase{ComponentLink("20", "A55", "DB", "ORACLE", {}), "Component:20|Exit Call:DB|To:A55", ""},
                      PrintCase{ComponentLink("20", "x{[UNRESOLVED][42]}", "DB", "DB", {}),
                                "Component:20|Exit Call:DB|To:x{[UNRESOLVED][42]}", ""},
                      PrintCase{ComponentLink("9", {3, 4}), "Component:9|Th:3|Th:4", ""},
                      PrintCase{ComponentLink("9", {}), "Component:9", ""}));

}  // namespace
}  // namespace agent
}  // namespace vln
