/*
 * Turns the text of a received correlation header into key and value pairs, derives the hops of
 * the request from them, and writes the pairs out again for the next call. The constructor does
 * the deriving once, in a fixed order: split, check the hop limit, set the two flags, build the
 * links, then find the backend id. A header that fails a check loses its contents and keeps the
 * reason. Later changes go through the methods that add, append or remove a sub-header, and
 * toString hands the result to CorrelationHeaderBuilder.
 */
#include "agent/backends/CorrelationHeader.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "agent/backends/CorrelationHeaderBuilder.h"
#include "agent/backends/ExitPointType.h"
#include "agent/core/AsciiCase.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

const std::string kDefaultCorrelationHeader = "notxdetect=true";

const char CorrelationHeader::HEADER_SEPARATOR = '*';
const char CorrelationHeader::ATTRIBUTE_VALUE_SEPARATOR = '=';
const char CorrelationHeader::VALUE_DELIMITER = ',';
const std::string CorrelationHeader::EXIT_GUID_DELIMITER = "|";
const std::string CorrelationHeader::TRUE_STRING = "true";
const std::string CorrelationHeader::EMPTY_STRING;

const std::string CorrelationHeader::DISABLE_TRANSACTION_DETECTION = "notxdetect";
const std::string CorrelationHeader::DEBUG_ENABLED = "debug";
const std::string CorrelationHeader::APPLICATION_ID = "appId";
const std::string CorrelationHeader::CONTROLLER_GUID = "ctrlguid";
const std::string CorrelationHeader::ACCOUNT_GUID = "acctguid";
const std::string CorrelationHeader::ORIGIN_TIMESTAMP = "ts";
const std::string CorrelationHeader::BUSINESS_TRANSACTION_ID = "btid";
const std::string CorrelationHeader::BUSINESS_TRANSACTION_NAME = "btname";
const std::string CorrelationHeader::ENTRY_POINT_TYPE = "bttype";
const std::string CorrelationHeader::BT_COMPONENT_MAPPING = "btcomp";
const std::string CorrelationHeader::MATCH_CRITERIA_TYPE = "mctype";
const std::string CorrelationHeader::MATCH_CRITERIA_VALUE = "mcvalue";
const std::string CorrelationHeader::SNAPSHOT_ENABLE = "snapenable";
const std::string CorrelationHeader::DEV_MODE_ENABLED = "devmodeenabled";
const std::string CorrelationHeader::DONOTRESOLVE = "donotresolve";
const std::string CorrelationHeader::REQUEST_GUID = "guid";
const std::string CorrelationHeader::EXIT_POINT_GUID = "exitguid";
const std::string CorrelationHeader::UNRESOLVED_EXIT_ID = "unresolvedexitid";
const std::string CorrelationHeader::COMPONENT_ID_FROM = "cidfrom";
const std::string CorrelationHeader::EXIT_CALL_TYPE_ORDER = "etypeorder";
const std::string CorrelationHeader::EXIT_CALL_SUBTYPE = "esubtype";
const std::string CorrelationHeader::COMPONENT_ID_TO = "cidto";
const std::string CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS = "tcop";
const std::string CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS = "tcip";

const std::string CorrelationHeader::CID_IS_APPID_PREFIX = "A";
const std::string CorrelationHeader::CID_IS_FEDERATED_APPID_PREFIX = "Ex";
const std::string CorrelationHeader::BACKEND_CALL_PREFIX = "{[UNRESOLVED][";
const std::string CorrelationHeader::BACKEND_CALL_SUFFIX = "]}";
const char CorrelationHeader::HOP_ADD_ID_SEPARATOR = ':';

namespace {

const char* const kLeadingTextSeparator = ", ";
const char* const kApplicationIdWhat = "application ID";
const char* const kBusinessTransactionIdWhat = "Business transaction id";
const char* const kUnresolvedExitIdWhat = "unresolved exit id";
const char* const kExitIdWhat = "exit id";

std::string join(const std::vector<std::string>& items) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            joined += CorrelationHeader::VALUE_DELIMITER;
        }
        joined += items[i];
    }
    return joined;
}

// Writes the delimiter without looking, so the list must already hold an item.
// computeComponentLinks makes sure of that by returning early when there are no hops.
void appendItem(std::string& list, const std::string& item) {
    list += CorrelationHeader::VALUE_DELIMITER;
    list += item;
}

std::size_t itemCount(const std::string& value, char delimiter) {
    return value.empty() ? 0 : static_cast<std::size_t>(std::count(value.begin(), value.end(), delimiter)) + 1;
}

bool isAllDigits(const std::string& text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

CorrelationHeader::HeaderContents::HeaderContents()
    : updateState(0), doNotSelfResolve(false), debugEnabled(false), inProcess(false), debugCached(false) {}

CorrelationHeader::HeaderContents::HeaderContents(const HeaderContents& other)
    : HeaderContents(other, other.subHeaders) {}

CorrelationHeader::HeaderContents& CorrelationHeader::HeaderContents::operator=(const HeaderContents& other) {
    if (this != &other) {
        *this = HeaderContents(other);
    }
    return *this;
}

// Takes the sub-headers from the caller and the rest from other. The path is cloned, since a
// unique_ptr has one owner and a change to one header's links must not show in the other.
CorrelationHeader::HeaderContents::HeaderContents(const HeaderContents& other, SubHeaders subHeaders)
    : subHeaders(std::move(subHeaders)),
      path(other.path ? std::make_unique<ReceivedPath>(*other.path) : nullptr),
      updateState(other.updateState),
      doNotSelfResolve(other.doNotSelfResolve),
      debugEnabled(other.debugEnabled),
      inProcess(other.inProcess),
      debugCached(other.debugCached),
      refusal(other.refusal),
      refusedDisabled(other.refusedDisabled) {}

CorrelationHeader::CorrelationHeader(const std::string& text, std::int64_t ownComponentId, Logger& logger,
                                     RepeatedLineLimit* parseFailureLines)
    : logger(logger), parseFailureLines(parseFailureLines), ownComponentId(ownComponentId) {
    if (text.empty()) {
        return;
    }
    // Tested before any splitting, so the length of the text bounds the work done below.
    if (text.size() > kMaxHeaderLength) {
        reject(OVER_BOUNDS);
        return;
    }
    parseSubHeaders(text);
    if (exceedsHopLimit()) {
        reject(OVER_BOUNDS);
        return;
    }
    // Presence decides, not the value: an empty "tcip" also counts as in-process.
    // computeDoNotSelfResolve reads this flag, and computeComponentLinks reads the result of that,
    // so these steps cannot change places.
    contents.inProcess = contents.subHeaders.count(THREAD_CALL_CHAIN_FOR_IN_PROCESS) > 0;
    contents.doNotSelfResolve = computeDoNotSelfResolve();
    try {
        computeComponentLinks();
    } catch (const boost::bad_lexical_cast&) {
        // A destination of another account without a numeric application id.
        reject(MALFORMED);
        return;
    }
    if (contents.inProcess && !computeInProcessComponentLink()) {
        reject(MALFORMED);
        return;
    }
    const std::int64_t selfResolutionBackendId = computeSelfResolutionBackendID();
    if (selfResolutionBackendId != 0) {
        receivedPath().selfResolutionBackendId = selfResolutionBackendId;
    }
}

// Starts from the contents of a shared header. The aliasing shared_ptr points at the sub-headers
// but owns the whole header, which therefore lives on for as long as the pointer is held. The
// argument is dereferenced at once and must not be null.
CorrelationHeader::CorrelationHeader(std::shared_ptr<const CorrelationHeader> shared)
    : logger(shared->logger),
      parseFailureLines(shared->parseFailureLines),
      contents(shared->contents, SubHeaders(std::shared_ptr<const SubHeaders>(shared, &shared->contents.subHeaders))),
      ownComponentId(shared->ownComponentId) {}

// A list may hold exactly kMaxHops items; one more refuses the header. The exit guid list is
// counted apart because its items are split by "|" and not by a comma.
bool CorrelationHeader::exceedsHopLimit() const {
    for (const std::string* key : {&COMPONENT_ID_FROM, &COMPONENT_ID_TO, &EXIT_CALL_TYPE_ORDER, &EXIT_CALL_SUBTYPE,
                                   &THREAD_CALL_CHAIN_FOR_IN_PROCESS}) {
        if (itemCount(textOf(*key), VALUE_DELIMITER) > kMaxHops) {
            return true;
        }
    }
    return itemCount(textOf(EXIT_POINT_GUID), EXIT_GUID_DELIMITER[0]) > kMaxHops;
}

void CorrelationHeader::reject(Refusal why) {
    // Has to be read before the contents are replaced, as isDisabled looks into the sub-headers.
    // It is kept for a malformed header alone, so one over the bounds does not count as disabled
    // afterwards.
    const bool refusedDisabled = why == MALFORMED && isDisabled();
    contents = HeaderContents();
    contents.refusal = why;
    contents.refusedDisabled = refusedDisabled;
}

CorrelationHeader::ReceivedPath& CorrelationHeader::receivedPath() {
    if (!contents.path) {
        contents.path = std::make_unique<ReceivedPath>();
    }
    return *contents.path;
}

const std::vector<ComponentLink>& CorrelationHeader::getComponentLinks() const {
    // Never destroyed: a host thread may read a header while the process exits.
    static const auto* const noLinks = new std::vector<ComponentLink>();
    return contents.path ? contents.path->componentLinks : *noLinks;
}

// Reads just what follows the last ", " in the text: from "x=1, appId=5*btid=7" come appId and
// btid, while x is dropped.
void CorrelationHeader::parseSubHeaders(const std::string& text) {
    std::size_t start = 0;
    const std::size_t lastLeading = text.rfind(kLeadingTextSeparator);
    if (lastLeading != std::string::npos) {
        start = lastLeading + std::char_traits<char>::length(kLeadingTextSeparator);
    }
    while (start <= text.size()) {
        std::size_t end = text.find(HEADER_SEPARATOR, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            const std::string piece = text.substr(start, end - start);
            // The first "=" splits the piece, so a value may contain more of them. Without one,
            // the whole piece is a key with an empty value.
            const std::size_t equals = piece.find(ATTRIBUTE_VALUE_SEPARATOR);
            if (equals == std::string::npos) {
                contents.subHeaders.set(piece, EMPTY_STRING);
            } else {
                contents.subHeaders.set(piece.substr(0, equals), piece.substr(equals + 1));
            }
        }
        start = end + 1;
    }
}

std::string CorrelationHeader::getSubHeader(const std::string& key) const { return findSubHeader(key).text(); }

// Gives a reference and so saves the copy getSubHeader makes. Take a copy where the text must
// outlast a change to the sub-headers.
const std::string& CorrelationHeader::textOf(const std::string& key) const {
    const std::string* text = findSubHeader(key).asText();
    return text == nullptr ? EMPTY_STRING : *text;
}

template <typename T>
T CorrelationHeader::numberOf(const std::string& key, const std::string& what, T defaultValue) const {
    const SubHeaders::Value value = findSubHeader(key);
    if (const std::int64_t* number = value.asNumber()) {
        return static_cast<T>(*number);
    }
    const std::string* text = value.asText();
    return headerValueToInt<T>(text == nullptr ? EMPTY_STRING : *text, what, defaultValue);
}

// Keeps empty items, so "a,,b" gives three and "a," gives two. The lists of a header are matched
// by position, and a dropped item would shift the hops after it.
std::vector<std::string> CorrelationHeader::parseSubHeader(const std::string& value) {
    std::vector<std::string> items;
    if (value.empty()) {
        return items;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find(VALUE_DELIMITER, start);
        if (end == std::string::npos) {
            items.push_back(value.substr(start));
            return items;
        }
        items.push_back(value.substr(start, end - start));
        start = end + 1;
    }
}

bool CorrelationHeader::getBooleanSubHeader(const std::string& key) const {
    return equalsIgnoringAsciiCase(textOf(key), TRUE_STRING);
}

// Looks at the last list item, which belongs to the latest hop: "X,Y" is judged by "Y".
bool CorrelationHeader::isMessageBased(const std::string& key) const {
    const std::string& value = textOf(key);
    const std::size_t lastDelimiter = value.rfind(VALUE_DELIMITER);
    return isExitPointMessageBased(lastDelimiter == std::string::npos ? value : value.substr(lastDelimiter + 1));
}

std::string CorrelationHeader::extractBackendId(const std::string& destination) {
    if (!boost::algorithm::starts_with(destination, BACKEND_CALL_PREFIX)) {
        return EMPTY_STRING;
    }
    const std::size_t start = BACKEND_CALL_PREFIX.size();
    const std::size_t suffix = destination.rfind(BACKEND_CALL_SUFFIX);
    // The id runs to the end when the suffix is absent. The second test keeps the subtraction
    // below from wrapping round. In "{[UNRESOLVED][42]}" start is 14 and suffix is 16, which
    // leaves "42".
    if (suffix == std::string::npos || suffix < start) {
        return destination.substr(start);
    }
    return destination.substr(start, suffix - start);
}

std::string CorrelationHeader::extractFederatedAppId(const std::string& destination) {
    if (!boost::algorithm::starts_with(destination, CID_IS_FEDERATED_APPID_PREFIX)) {
        return EMPTY_STRING;
    }
    return destination.substr(CID_IS_FEDERATED_APPID_PREFIX.size());
}

bool CorrelationHeader::computeDoNotSelfResolve() const {
    if (getBooleanSubHeader(DONOTRESOLVE)) {
        return true;
    }
    if (contents.inProcess) {
        return false;
    }
    return isMessageBased(EXIT_CALL_TYPE_ORDER) || isMessageBased(EXIT_CALL_SUBTYPE);
}

void CorrelationHeader::computeComponentLinks() {
    std::vector<std::string> sources = parseSubHeader(textOf(COMPONENT_ID_FROM));
    if (sources.empty()) {
        return;
    }
    std::vector<std::string> destinations = parseSubHeader(textOf(COMPONENT_ID_TO));
    const std::string typeText = textOf(EXIT_CALL_TYPE_ORDER);
    std::vector<std::string> types = parseSubHeader(typeText);
    // Lists of unequal length cannot be matched up, so no links are made, yet the header is not
    // refused. Subtypes are left out of this test because parseAndFixSubtype brings them to
    // length.
    if (destinations.size() != sources.size() || types.size() != sources.size()) {
        return;
    }
    std::vector<std::string> subtypes = parseAndFixSubtype(types, typeText);

    if (contents.doNotSelfResolve) {
        // The receiving side of a message or a do-not-resolve call is this tier: record that hop.
        const std::string lastDestination = destinations.back();
        const std::string lastType = types.back();
        const std::string lastSubtype = subtypes.back();
        // The old destination becomes the new source: in tier 3, from "1" and to "2" grow to "1,2"
        // and "2,3". The type and subtype of the last hop are repeated.
        sources.push_back(lastDestination);
        destinations.push_back(getOwnComponentId());
        types.push_back(lastType);
        subtypes.push_back(lastSubtype);
        // The sub-headers get the same items as the vectors, so that the header sent on lists this
        // hop as well.
        appendItem(contents.subHeaders[COMPONENT_ID_FROM], lastDestination);
        appendItem(contents.subHeaders[COMPONENT_ID_TO], getOwnComponentId());
        appendItem(contents.subHeaders[EXIT_CALL_TYPE_ORDER], lastType);
        appendItem(contents.subHeaders[EXIT_CALL_SUBTYPE], lastSubtype);
    }

    // Items have the form hop:id, with hops counted from 1; "1:10,1:11,2:20" gives hop 1 the ids
    // 10 and 11. An item of another form does not refuse the header, unlike one in the in-process
    // list.
    std::map<std::int32_t, std::vector<std::int64_t>> addIdsByHop;
    for (const std::string& item : parseSubHeader(textOf(THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS))) {
        const std::size_t separator = item.find(HOP_ADD_ID_SEPARATOR);
        if (separator == std::string::npos || item.find(HOP_ADD_ID_SEPARATOR, separator + 1) != std::string::npos) {
            addIdsByHop.clear();
            break;
        }
        std::int32_t hop = 0;
        std::int64_t addId = 0;
        if (!parseDecimal(item.substr(0, separator), hop) || !parseDecimal(item.substr(separator + 1), addId)) {
            addIdsByHop.clear();
            continue;
        }
        addIdsByHop[hop].push_back(addId);
    }

    const std::vector<std::int64_t> noAddIds;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Hop numbers start at 1 and i at 0; a hop without ids gets an empty list.
        const auto found = addIdsByHop.find(static_cast<std::int32_t>(i + 1));
        // The ComponentLink constructor may throw here for a federated destination. The
        // constructor above catches that, and reject discards the links added so far.
        receivedPath().componentLinks.emplace_back(sources[i], destinations[i], types[i], subtypes[i],
                                                   found == addIdsByHop.end() ? noAddIds : found->second);
    }
}

// Makes the subtype list as long as the type list and stores the result, so the header sent on
// stays aligned too. Surplus items are taken from the front, and gaps are filled at the front with
// the types, which keeps the latest hops right. With types "A,B,C", "x" becomes "A,B,x" and
// "w,x,y,z" becomes "x,y,z".
std::vector<std::string> CorrelationHeader::parseAndFixSubtype(const std::vector<std::string>& types,
                                                               const std::string& typeText) {
    std::vector<std::string> subtypes = parseSubHeader(textOf(EXIT_CALL_SUBTYPE));
    if (subtypes.size() == types.size()) {
        return subtypes;
    }
    if (subtypes.size() > types.size()) {
        subtypes.erase(subtypes.begin(),
                       subtypes.begin() + static_cast<std::ptrdiff_t>(subtypes.size() - types.size()));
    } else if (!subtypes.empty()) {
        subtypes.insert(subtypes.begin(), types.begin(),
                        types.begin() + static_cast<std::ptrdiff_t>(types.size() - subtypes.size()));
    }
    std::string aligned = join(subtypes);
    if (aligned.empty()) {
        // No subtypes, or the one empty item left of a longer list: either is written as no
        // value, which the next tier reads as the types, so this tier reads them too.
        contents.subHeaders[EXIT_CALL_SUBTYPE] = typeText;
        return types;
    }
    contents.subHeaders[EXIT_CALL_SUBTYPE] = std::move(aligned);
    return subtypes;
}

// Adds one link from this component with all ids of the list. An item that is not a number returns
// false, upon which the constructor refuses the header; an empty list adds nothing and succeeds.
bool CorrelationHeader::computeInProcessComponentLink() {
    std::vector<std::int64_t> addIds;
    for (const std::string& item : parseSubHeader(textOf(THREAD_CALL_CHAIN_FOR_IN_PROCESS))) {
        std::int64_t addId = 0;
        if (!parseDecimal(item, addId)) {
            return false;
        }
        addIds.push_back(addId);
    }
    if (!addIds.empty()) {
        receivedPath().componentLinks.emplace_back(getOwnComponentId(), addIds);
    }
    return true;
}

// A nonzero explicit id wins, even in-process. Otherwise the last hop is asked, which helps only
// if its destination is an unresolved backend; where computeComponentLinks has appended this tier,
// that hop ends here and not at a backend. Ids are read as unsigned and stored as signed, so one
// of 2^63 or more turns negative; zero alone means none.
std::int64_t CorrelationHeader::computeSelfResolutionBackendID() const {
    const std::uint64_t unresolvedExitId =
        headerValueToInt<std::uint64_t>(textOf(UNRESOLVED_EXIT_ID), kUnresolvedExitIdWhat, 0);
    if (unresolvedExitId != 0) {
        return static_cast<std::int64_t>(unresolvedExitId);
    }
    const std::vector<ComponentLink>& links = getComponentLinks();
    if (contents.inProcess || links.empty()) {
        return 0;
    }
    return static_cast<std::int64_t>(
        headerValueToInt<std::uint64_t>(links.back().getUnResolvedBackendID(), kExitIdWhat, 0));
}

// Without a limiter each failure is logged. With one, admit is given the message format and not
// the filled-in values, so failures of different fields are not told apart by it.
void CorrelationHeader::logParseFailure(const std::string& what, const std::string& value) const {
    if (parseFailureLines != nullptr &&
        !parseFailureLines->admit(logger.get(), AGENT_CHANNEL, LogLevel::WARN, kParseFailure)) {
        return;
    }
    VLN_LOG(logger.get(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kParseFailure) % what % value;
}

bool CorrelationHeader::isDisabled() const {
    return contents.refusedDisabled || getBooleanSubHeader(DISABLE_TRANSACTION_DETECTION);
}

bool CorrelationHeader::isValidContinuingHeader() const {
    if (contents.subHeaders.empty()) {
        return false;
    }
    // A disabled header needs no ids at all. Right after a refusal the sub-headers are empty, and
    // the test above has already answered false.
    if (isDisabled()) {
        return true;
    }
    if (getAppId() <= 0) {
        return false;
    }
    if (getBTId() > 0) {
        return true;
    }
    return !getBTName().empty() && !getBTType().empty();
}

std::int64_t CorrelationHeader::getAppId() const {
    return numberOf<std::int64_t>(APPLICATION_ID, kApplicationIdWhat, -1);
}

std::int64_t CorrelationHeader::getBTId() const {
    return numberOf<std::int64_t>(BUSINESS_TRANSACTION_ID, kBusinessTransactionIdWhat, -1);
}

std::string CorrelationHeader::getBTName() const { return getSubHeader(BUSINESS_TRANSACTION_NAME); }

std::string CorrelationHeader::getBTType() const { return getSubHeader(ENTRY_POINT_TYPE); }

bool CorrelationHeader::isSnapshotEnabled() const { return getBooleanSubHeader(SNAPSHOT_ENABLE); }

bool CorrelationHeader::isDevModeEnabled() const { return getBooleanSubHeader(DEV_MODE_ENABLED); }

// Remembers the answer after the first call, although the method is const. invalidateCache drops
// it when the key changes, and new contents start out uncached.
bool CorrelationHeader::isDebugEnabled() const {
    if (!contents.debugCached) {
        contents.debugEnabled = getBooleanSubHeader(DEBUG_ENABLED);
        contents.debugCached = true;
    }
    return contents.debugEnabled;
}

std::string CorrelationHeader::getOriginTimestamp() const { return getSubHeader(ORIGIN_TIMESTAMP); }

std::string CorrelationHeader::getExitCallSequence() const { return getSubHeader(EXIT_POINT_GUID); }

// The returned id keeps its prefix: "A7" is an application, "Exg1:7" a federated one and "12" a
// component.
std::pair<std::string, CorrelationHeader::ToComponentIdKind> CorrelationHeader::getLatestToComponentId() const {
    const std::vector<ComponentLink>& links = getComponentLinks();
    if (links.empty()) {
        return {EMPTY_STRING, NONE};
    }
    const std::string& destination = links.back().getToComponent();
    if (destination.find(BACKEND_CALL_PREFIX) != std::string::npos) {
        return {EMPTY_STRING, UNRESOLVED_BACKEND};
    }
    // The kind is told by the prefix: an account GUID may well hold an "A".
    if (boost::algorithm::starts_with(destination, CID_IS_APPID_PREFIX)) {
        return {destination, APPLICATION};
    }
    if (boost::algorithm::starts_with(destination, CID_IS_FEDERATED_APPID_PREFIX)) {
        return {destination, FEDERATED_APPLICATION};
    }
    if (isAllDigits(destination)) {
        return {destination, COMPONENT};
    }
    return {EMPTY_STRING, NONE};
}

// Clears the pairs, links and flags but keeps the origin timestamp and the record of a refusal.
// These are copied out first, as the assignment destroys the old contents.
void CorrelationHeader::reset() {
    const std::string originTimestamp = getSubHeader(ORIGIN_TIMESTAMP);
    const Refusal refusal = contents.refusal;
    const bool refusedDisabled = contents.refusedDisabled;
    contents = HeaderContents();
    contents.refusal = refusal;
    contents.refusedDisabled = refusedDisabled;
    if (!originTimestamp.empty()) {
        addSubHeader(ORIGIN_TIMESTAMP, originTimestamp);
    }
}

void CorrelationHeader::setSnapshotEnabled() { addSubHeader(SNAPSHOT_ENABLE, TRUE_STRING); }

// Changes the stored pair alone: the links and flags worked out in the constructor are not
// computed again, so adding "cidto" does not alter getComponentLinks(). This holds for the other
// overloads, appendListItem and removeSubHeader as well.
void CorrelationHeader::addSubHeader(const std::string& key, const std::string& text) {
    contents.subHeaders.set(key, text);
    invalidateCache(key);
}

void CorrelationHeader::addSubHeader(const std::string& key, std::int64_t number) {
    contents.subHeaders.setNumber(key, number);
    invalidateCache(key);
}

void CorrelationHeader::addSubHeader(const std::string& key, const SharedText& text) {
    contents.subHeaders.setShared(key, text);
    invalidateCache(key);
}

void CorrelationHeader::addSubHeader(const std::string& key, const GuidBytes& guid) {
    contents.subHeaders.setGuid(key, guid);
    invalidateCache(key);
}

// The caller names the delimiter because exit guids are joined by "|" and hop lists by commas. An
// empty value gets the item without a leading delimiter.
void CorrelationHeader::appendListItem(const std::string& key, const std::string& item, const std::string& delimiter) {
    std::string& value = contents.subHeaders[key];
    if (!value.empty()) {
        value += delimiter;
    }
    value += item;
    invalidateCache(key);
}

void CorrelationHeader::removeSubHeader(const std::string& key) {
    contents.subHeaders.erase(key);
    invalidateCache(key);
}

void CorrelationHeader::invalidateCache(const std::string& key) {
    if (key == DEBUG_ENABLED) {
        contents.debugCached = false;
    }
}

std::string CorrelationHeader::toString() const {
    std::size_t exitGuidEnd = 0;
    return toString(exitGuidEnd);
}

std::string CorrelationHeader::toString(std::size_t& exitGuidEnd) const {
    CorrelationHeaderBuilder builder(*this);
    builder.build();
    exitGuidEnd = builder.exitGuidEnd();
    std::string text = builder.takeText();
    // Nothing to send still yields a header: "notxdetect=true", which isDisabled() reads as true
    // in the tier that parses it.
    if (text.empty()) {
        return kDefaultCorrelationHeader;
    }
    return text;
}

}  // namespace agent
}  // namespace vln
