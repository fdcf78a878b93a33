/*
 * Builds one hop of a request's path and prints it as metric path text. The out-of-process
 * constructor takes a destination of another account apart once, so the getters merely hand out
 * stored values. Whether the destination is empty later decides which of two text forms the stream
 * operator writes.
 */
#include "agent/backends/ComponentLink.h"

#include <ostream>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "agent/backends/CorrelationHeader.h"
#include "agent/metrics/MetricPathSegments.h"

namespace vln {
namespace agent {

namespace {

const char kFederatedPartSeparator = ':';
const char* const kComponentLabel = "Component:";

}  // namespace

ComponentLink::ComponentLink(const std::string& from, const std::string& to, const std::string& exitType,
                             const std::string& exitSubtype, const std::vector<std::int64_t>& threadAddIds)
    : fromComponent(from), toComponent(to), exitType(exitType), exitSubtype(exitSubtype), threadAddIds(threadAddIds) {
    const std::string federated = CorrelationHeader::extractFederatedAppId(to);
    // Empty for a destination without the "Ex" prefix and for a bare "Ex"; both leave the hop
    // non-federated with the member defaults.
    if (federated.empty()) {
        return;
    }
    // Account GUID, ":" and application id; anything after a second ":" is ignored. A missing
    // application id part is as unusable as a non-numeric one.
    const std::size_t accountEnd = federated.find(kFederatedPartSeparator);
    if (accountEnd == std::string::npos) {
        throw boost::bad_lexical_cast();
    }
    const std::size_t appIdEnd = federated.find(kFederatedPartSeparator, accountEnd + 1);
    // For "Exg1:42:9" federated is "g1:42:9", accountEnd is 2 and appIdEnd is 5, so two characters
    // from position 3 give "42".
    const std::string appId =
        federated.substr(accountEnd + 1, appIdEnd == std::string::npos ? std::string::npos : appIdEnd - accountEnd - 1);
    std::int64_t parsedAppId = 0;
    if (!parseDecimal(appId, parsedAppId)) {
        throw boost::bad_lexical_cast();
    }
    isFederated = true;
    federatedAccountGuid = federated.substr(0, accountEnd);
    federatedAppId = parsedAppId;
}

ComponentLink::ComponentLink(const std::string& from, const std::vector<std::int64_t>& threadAddIds)
    : fromComponent(from), threadAddIds(threadAddIds) {}

std::string ComponentLink::getUnResolvedBackendID() const { return CorrelationHeader::extractBackendId(toComponent); }

std::ostream& operator<<(std::ostream& os, const ComponentLink& link) {
    os << kComponentLabel << link.getFromComponent();
    // An in-process link has no destination, so its thread ids are listed instead; a hop with a
    // destination leaves its ids out of the text.
    if (link.getToComponent().empty()) {
        for (const std::int64_t addId : link.getThreadAddIds()) {
            os << metrics::kThreadSegment << addId;
        }
        return os;
    }
    // "{[UNRESOLVED][42]}" is printed as 42.
    const std::string backendId = link.getUnResolvedBackendID();
    return os << metrics::kExitCallSegment << link.getExitType() << metrics::kToSegment
              << (backendId.empty() ? link.getToComponent() : backendId);
}

}  // namespace agent
}  // namespace vln
