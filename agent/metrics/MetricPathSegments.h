#pragma once

namespace vln {
namespace agent {
namespace metrics {

// The segments of the metric paths the controller reads; every path of a transaction, an exit
// call or a caller is built from these, so a segment written twice would give two trees.
const char* const kTransactionPrefix = "BTM|BTs|BT:";
const char* const kTierPrefix = "BTM|Application Summary|Component:";
const char* const kComponentSegment = "|Component:";
const char* const kThreadSegment = "|Th:";
const char* const kExitCallSegment = "|Exit Call:";
const char* const kToSegment = "|To:";
const char* const kFromSegment = "|From:";
const char* const kFromAppSegment = "|From:App:";
const char* const kFromFederatedAppSegment = "|From:ExApp:";
const char* const kFromFederatedComponentSegment = "|From:ExComp:";

}  // namespace metrics
}  // namespace agent
}  // namespace vln
