/*
 * Turns one split rule into a name part in two steps. getRequiredKeys tells the caller which
 * request property to fetch, and buildName then looks for its value in the map of what was found.
 * Both work out the criterion afresh from the rule, so nothing has to be remembered between them.
 * The map is searched by key alone, without the category, so the caller must file each value under
 * exactly the key it was asked for.
 */
#include "agent/transactions/BusinessTransactionNamer.h"

#include "agent/transactions/Segments.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

const char* const kNamerRequest = "REQUEST";
const char* const kNamerPath = "PATH";
const char* const kMethod = "METHOD";
const char* const kGraphQL = "GRAPHQL_OPERATION_NAME";

enum class Criterion { NONE, METHOD, GRAPHQL, SEGMENTS, HEADER, COOKIE, SESSION_ATTRIBUTE, PARAMETER };

// A split rule that sets several criteria names the first in this order, both when
// asking for request data and when building the name, so the two always agree.
Criterion criterionOf(const velanor::pb::Config::HttpSplitOnReqData& split) {
    // The two flags count by value, the segments by mere presence, and the names only when not
    // empty. A rule with a segments message and a header name is therefore decided by the
    // segments, even if that message is empty, and the header is not asked for.
    if (split.usehttpmethod()) return Criterion::METHOD;
    if (split.usegraphqloperationname()) return Criterion::GRAPHQL;
    if (split.has_segments()) return Criterion::SEGMENTS;
    if (!split.headername().empty()) return Criterion::HEADER;
    if (!split.cookiename().empty()) return Criterion::COOKIE;
    if (!split.sessionattributename().empty()) return Criterion::SESSION_ATTRIBUTE;
    if (!split.parametername().empty()) return Criterion::PARAMETER;
    return Criterion::NONE;
}

// A key that was not found and one found with an empty value give the same result.
std::string valueOf(const BusinessTransactionNamer::FoundValues& found, const std::string& key) {
    const auto it = found.find(key);
    return it == found.end() ? std::string() : it->second;
}

}  // namespace

BusinessTransactionNamer::BusinessTransactionNamer(const velanor::pb::Config::HttpSplitOnReqData& split)
    : split_(split) {}

// Adds one pair at most and leaves earlier entries in the vector alone, so several rules can
// collect into the same one. The result is true only when no criterion is set, in which case
// buildName returns the empty string.
bool BusinessTransactionNamer::getRequiredKeys(std::vector<RequiredKey>& keys) const {
    switch (criterionOf(split_)) {
        case Criterion::METHOD:
            keys.emplace_back(kNamerRequest, kMethod);
            return false;
        case Criterion::GRAPHQL:
            keys.emplace_back(kNamerRequest, kGraphQL);
            return false;
        case Criterion::SEGMENTS:
            keys.emplace_back(kNamerRequest, kNamerPath);
            return false;
        case Criterion::HEADER:
            keys.emplace_back("HEADER", split_.headername());
            return false;
        case Criterion::COOKIE:
            keys.emplace_back("COOKIE", split_.cookiename());
            return false;
        case Criterion::SESSION_ATTRIBUTE:
            keys.emplace_back("SESSION_ATTRIBUTE", split_.sessionattributename());
            return false;
        case Criterion::PARAMETER:
            keys.emplace_back("PARAMETER", split_.parametername());
            return false;
        case Criterion::NONE:
            break;
    }
    return true;
}

std::string BusinessTransactionNamer::buildName(const std::string& /*entryPointType*/, const FoundValues& found) const {
    switch (criterionOf(split_)) {
        case Criterion::METHOD:
            return valueOf(found, kMethod);
        case Criterion::GRAPHQL:
            return valueOf(found, kGraphQL);
        case Criterion::SEGMENTS: {
            // Without a path the segments are not evaluated at all, while a path that was found
            // but is empty still goes through them.
            const auto path = found.find(kNamerPath);
            return path == found.end() ? std::string() : buildNameFromSegments(path->second);
        }
        case Criterion::HEADER:
            return valueOf(found, split_.headername());
        case Criterion::COOKIE:
            return valueOf(found, split_.cookiename());
        case Criterion::SESSION_ATTRIBUTE:
            return valueOf(found, split_.sessionattributename());
        case Criterion::PARAMETER:
            return valueOf(found, split_.parametername());
        case Criterion::NONE:
            break;
    }
    return std::string();
}

// Reads the segments whatever criterion the rule has. For a rule that sets none, protobuf hands
// out the default message instead of failing.
std::string BusinessTransactionNamer::buildNameFromSegments(const std::string& uri) const {
    return Segments(split_.segments()).getName(uri);
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
