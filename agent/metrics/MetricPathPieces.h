#pragma once

namespace vln {
namespace agent {
namespace metrics {

// The pieces of the metric paths the controller parses; every path of a transaction, an exit
// call or a caller is built from these, so a piece spelled twice would give two trees.
const char* const kTransactionPrefix = "BTM|BTs|BT:";
const char* const kTierPrefix = "BTM|Application Summary|Component:";
const char* const kComponentPiece = "|Component:";
const char* const kThreadPiece = "|Th:";
const char* const kExitCallPiece = "|Exit Call:";
const char* const kToPiece = "|To:";
const char* const kFromPiece = "|From:";
const char* const kFromAppPiece = "|From:App:";
const char* const kFromFederatedAppPiece = "|From:ExApp:";
const char* const kFromFederatedComponentPiece = "|From:ExComp:";

}  // namespace metrics
}  // namespace agent
}  // namespace vln
