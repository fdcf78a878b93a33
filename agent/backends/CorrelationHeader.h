#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/backends/ComponentLink.h"
#include "agent/backends/CorrelationSubHeaders.h"
#include "agent/core/Logger.h"
#include "agent/core/RepeatedLineLimit.h"

namespace vln {
namespace agent {

// The header text handed out when no correlation applies to a call.
extern const std::string kDefaultCorrelationHeader;

// Strict decimal conversion of header text: an optional "+" or "-" and digits only, within the
// range of T. For an unsigned T a leading "-" negates modulo 2^64, as other tiers expect.
// Returns false, leaving `out` alone, for anything else (the empty text included).
template <typename T>
bool parseDecimal(const std::string& text, T& out) {
    static_assert(std::is_integral<T>::value, "integral target only");
    using Unsigned = typename std::make_unsigned<T>::type;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size()) {
        return false;
    }
    const Unsigned limit = std::is_signed<T>::value
                               ? static_cast<Unsigned>(std::numeric_limits<T>::max()) + (negative ? 1U : 0U)
                               : std::numeric_limits<Unsigned>::max();
    Unsigned magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return false;
        }
        const Unsigned digit = static_cast<Unsigned>(c - '0');
        if (magnitude > (limit - digit) / 10U) {
            return false;
        }
        magnitude = static_cast<Unsigned>(magnitude * 10U + digit);
    }
    out = static_cast<T>(negative ? static_cast<Unsigned>(Unsigned(0) - magnitude) : magnitude);
    return true;
}

// One correlation header: parsed from the text the calling tier sent ("key=value" pairs
// separated by "*", read from the text after its last ", "), stamped with this tier's
// transaction, and, in each exit call's own copy, extended by the call's hop and serialised as
// the text the call carries on.
//
// The text comes from another process and is never trusted: malformed lists yield no component
// links and malformed numbers their defaults. A text longer than kMaxHeaderLength or with a list
// of more than kMaxHops hops is refused as over its bounds; a "tcip" item that is not a number and
// a destination of another account without a numeric application id are refused as malformed.
// A refused header keeps nothing of the text and is no valid continuing header; a malformed one
// stays disabled when the text disabled detection, as its pairs were read.
class CorrelationHeader {
public:
    // The line about a value that does not parse, which parseFailureLines thins out.
    static constexpr const char* kParseFailure = "Parse failure in correlation header for %1%=\"%2%\"";

    // Bounds on what a received text may hold: every tier adds a hop, so a loop of calls
    // would otherwise grow the header, and the work of parsing it, without end.
    static constexpr std::size_t kMaxHeaderLength = 8 * 1024;
    static constexpr std::size_t kMaxHops = 64;

    static const char HEADER_SEPARATOR;
    static const char ATTRIBUTE_VALUE_SEPARATOR;
    static const char VALUE_DELIMITER;
    static const std::string EXIT_GUID_DELIMITER;
    static const std::string TRUE_STRING;
    static const std::string EMPTY_STRING;

    static const std::string DISABLE_TRANSACTION_DETECTION;
    static const std::string DEBUG_ENABLED;
    static const std::string APPLICATION_ID;
    static const std::string CONTROLLER_GUID;
    static const std::string ACCOUNT_GUID;
    static const std::string ORIGIN_TIMESTAMP;
    static const std::string BUSINESS_TRANSACTION_ID;
    static const std::string BUSINESS_TRANSACTION_NAME;
    static const std::string ENTRY_POINT_TYPE;
    static const std::string BT_COMPONENT_MAPPING;
    static const std::string MATCH_CRITERIA_TYPE;
    static const std::string MATCH_CRITERIA_VALUE;
    static const std::string SNAPSHOT_ENABLE;
    static const std::string DEV_MODE_ENABLED;
    static const std::string DONOTRESOLVE;
    static const std::string REQUEST_GUID;
    static const std::string EXIT_POINT_GUID;
    static const std::string UNRESOLVED_EXIT_ID;
    static const std::string COMPONENT_ID_FROM;
    static const std::string EXIT_CALL_TYPE_ORDER;
    static const std::string EXIT_CALL_SUBTYPE;
    static const std::string COMPONENT_ID_TO;
    static const std::string THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS;
    static const std::string THREAD_CALL_CHAIN_FOR_IN_PROCESS;

    // What the destination of the last hop names.
    enum ToComponentIdKind {
        NONE = 0,
        UNRESOLVED_BACKEND = 1,
        COMPONENT = 2,
        APPLICATION = 3,
        FEDERATED_APPLICATION = 4
    };

    using SubHeaders = CorrelationSubHeaders;

    // Why a received text was refused (see the class comment).
    enum Refusal : std::uint8_t { NOT_REFUSED = 0, OVER_BOUNDS = 1, MALFORMED = 2 };

    // What a received path of hops holds: its component links and the backend its last hop
    // named. Only a header with either has one: an originating request's header, and every exit
    // call's copy of it, would carry an empty list.
    struct ReceivedPath {
        std::vector<ComponentLink> componentLinks;
        std::int64_t selfResolutionBackendId = 0;
    };

    // Everything that is reset together when the header is taken over for a transaction; the
    // refusal stays (reset keeps it).
    struct HeaderContents {
        SubHeaders subHeaders;
        // None without links.
        std::unique_ptr<ReceivedPath> path;
        unsigned updateState : 2;
        bool doNotSelfResolve : 1;
        mutable bool debugEnabled : 1;
        bool inProcess : 1;
        mutable bool debugCached : 1;
        // In the gap after the flags: a word more would take every header into a larger size
        // class of the allocator.
        Refusal refusal = NOT_REFUSED;
        // A malformed text held "notxdetect" true: the caller's wish outlives its pairs.
        bool refusedDisabled = false;

        HeaderContents();
        HeaderContents(const HeaderContents& other);
        HeaderContents(HeaderContents&& other) noexcept = default;
        HeaderContents& operator=(const HeaderContents& other);
        HeaderContents& operator=(HeaderContents&& other) noexcept = default;
        // Everything of `other` but its pairs, which are `subHeaders` instead.
        HeaderContents(const HeaderContents& other, SubHeaders subHeaders);
    };

    // A caller may send a bad value on every request: `parseFailureLines`, when given, thins out
    // the lines about such values; it must outlive the header and every copy of it.
    CorrelationHeader(const std::string& text, std::int64_t ownComponentId, Logger& logger,
                      RepeatedLineLimit* parseFailureLines = nullptr);
    // The header of one exit call's hop: equal to `shared`, which nobody may change while this
    // header lives, it keeps apart only the pairs the hop writes.
    explicit CorrelationHeader(std::shared_ptr<const CorrelationHeader> shared);

    // The received text held pairs, or was refused; a header that holds pairs but is not a valid
    // continuing header is replaced by an empty one.
    bool holdsPairs() const { return isRejected() || !contents.subHeaders.empty(); }
    bool isRejected() const { return contents.refusal != NOT_REFUSED; }
    // A number in the text is none.
    bool isMalformed() const { return contents.refusal == MALFORMED; }
    bool isDisabled() const;
    bool isValidContinuingHeader() const;
    std::int64_t getAppId() const;
    std::int64_t getBTId() const;
    std::string getBTName() const;
    std::string getBTType() const;
    bool isSnapshotEnabled() const;
    bool isDevModeEnabled() const;
    bool isDebugEnabled() const;
    // The pair's value as getSubHeader gives it: a copy kept per header would widen every
    // request's header and every exit call's by two texts.
    std::string getOriginTimestamp() const;
    std::string getExitCallSequence() const;
    std::pair<std::string, ToComponentIdKind> getLatestToComponentId() const;

    // The value of a key as its text; the empty text when the key is absent.
    std::string getSubHeader(const std::string& key) const;
    // The value of a key as the pairs keep it, valid until the next write.
    SubHeaders::Value findSubHeader(const std::string& key) const { return contents.subHeaders.find(key); }
    const SubHeaders& getSubHeaders() const { return contents.subHeaders; }
    const std::vector<ComponentLink>& getComponentLinks() const;
    bool getDoNotSelfResolve() const { return contents.doNotSelfResolve; }
    bool getInProcess() const { return contents.inProcess; }
    std::int64_t getSelfResolutionBackendId() const {
        return contents.path ? contents.path->selfResolutionBackendId : 0;
    }
    unsigned getUpdateState() const { return contents.updateState; }
    // Written out at each use, a few times per exit call's hop: as a text kept in every header it
    // would widen the request's and each exit call's header by a size class of the allocator.
    std::string getOwnComponentId() const { return std::to_string(ownComponentId); }

    // Splits a list value on ","; empty items are kept, the empty value is the empty list.
    static std::vector<std::string> parseSubHeader(const std::string& value);
    // The backend id of a "{[UNRESOLVED][" destination, else the empty text.
    static std::string extractBackendId(const std::string& destination);
    // What follows "Ex" in a destination of another account, else the empty text.
    static std::string extractFederatedAppId(const std::string& destination);

    bool getBooleanSubHeader(const std::string& key) const;
    bool isMessageBased(const std::string& key) const;

    // The empty value is 0; any other value that is not a decimal number within T is logged
    // and gives `defaultValue`.
    template <typename T>
    T headerValueToInt(const std::string& value, const std::string& what, T defaultValue) const;

    // What a request's stamp takes from the moment its transaction is set, since it may change
    // while the request runs: the transaction's id, which its registration may bring later, and
    // the origin time of a path that starts here.
    struct Stamp {
        bool hasBtId = false;
        std::int64_t btId = 0;
        std::int64_t originMillis = 0;
    };
    // Empties the header except "ts"; the own component id stays.
    void reset();
    // An upstream snapshot: the called tiers take one too.
    void setSnapshotEnabled();
    // How an exit call's hop is written: not at all (the header is only marked disabled), within
    // this process, or to the call's backend.
    enum HopKind : std::uint8_t { HOP_DISABLED = 0, HOP_IN_PROCESS = 1, HOP_TO_BACKEND = 2 };

    void addSubHeader(const std::string& key, const std::string& text);
    void addSubHeader(const std::string& key, std::int64_t number);
    void addSubHeader(const std::string& key, const SharedText& text);
    void addSubHeader(const std::string& key, const GuidBytes& guid);

    // The text the call carries: the pairs in their fixed order, or "notxdetect=true".
    std::string toString() const;
    // The same, with where the "exitguid" value ends in it (npos when the text has none).
    std::string toString(std::size_t& exitGuidEnd) const;

private:
    // The updates a request and its exit calls make write the pairs as the parsing does; they
    // stand on the floor of the requests they read.
    friend class CorrelationHeaderUpdate;

    // Destination forms of a hop: another application, an application of another account, and
    // a backend not yet resolved.
    static const std::string CID_IS_APPID_PREFIX;
    static const std::string CID_IS_FEDERATED_APPID_PREFIX;
    static const std::string BACKEND_CALL_PREFIX;
    static const std::string BACKEND_CALL_SUFFIX;
    static const char HOP_ADD_ID_SEPARATOR;

    void parseSubHeaders(const std::string& text);
    // The text under a key the stamp never keeps as a number; the empty text when absent.
    const std::string& textOf(const std::string& key) const;
    // The number under a key: as kept, else parsed as headerValueToInt does.
    template <typename T>
    T numberOf(const std::string& key, const std::string& what, T defaultValue) const;
    bool exceedsHopLimit() const;
    void reject(Refusal why);
    void removeSubHeader(const std::string& key);
    // Forgets the cached debug flag when its key is written.
    void invalidateCache(const std::string& key);
    // Appends the item after the delimiter or, to an empty or absent value, alone: a list never
    // starts with an empty item, which a reader would refuse.
    void appendListItem(const std::string& key, const std::string& item, const std::string& delimiter);

    bool computeDoNotSelfResolve() const;
    void computeComponentLinks();
    // The received path, made when missing.
    ReceivedPath& receivedPath();
    // The subtypes of "esubtype" aligned with the types: leading surplus items dropped, missing
    // leading items taken from the types, and the types themselves where the aligned list would
    // be written as no value. "esubtype" keeps what the links read.
    std::vector<std::string> parseAndFixSubtype(const std::vector<std::string>& types, const std::string& typeText);
    // False when an item is not a number.
    bool computeInProcessComponentLink();
    std::int64_t computeSelfResolutionBackendID() const;
    void logParseFailure(const std::string& what, const std::string& value) const;

    std::reference_wrapper<Logger> logger;
    RepeatedLineLimit* parseFailureLines;
    HeaderContents contents;
    std::int64_t ownComponentId;
};

template <typename T>
T CorrelationHeader::headerValueToInt(const std::string& value, const std::string& what, T defaultValue) const {
    if (value.empty()) {
        return 0;
    }
    T result = 0;
    if (parseDecimal(value, result)) {
        return result;
    }
    logParseFailure(what, value);
    return defaultValue;
}

}  // namespace agent
}  // namespace vln
