/*
 * Builds the EUM cookie text of a running business transaction: the handle is resolved through the
 * registry first, then the transaction forms the text under the shared agent lock.
 */
#include <memory>
#include <string>

#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "sdk/CallBoundary.h"
#include "sdk/EumCookie.h"
#include "sdk/NativeAgent.h"
#include "sdk/NativeBusinessTransaction.h"

namespace vln {
namespace sdk {

namespace {
// At namespace scope because the function returns a reference, which must stay valid after the
// call.
const std::string kEumNoCookie;
}  // namespace

const std::string& NativeAgent::getEumCookieForBusinessTransaction(vln_bt_handle handle, bool secure, bool shortNames,
                                                                   const std::string& lengthText,
                                                                   const std::string& path) {
    std::shared_ptr<NativeBusinessTransaction> transaction =
        transactionFor("getEumCookieForBusinessTransaction", handle);
    if (!transaction) {
        return kEumNoCookie;
    }
    // Held until the return, so that no exclusive work replaces the core's state while its clock
    // is in use.
    agent::SharedAgentLock held(agentLock_);
    // The expiry counts from the clock the agent runs on.
    const EumCookie cookie(appAgent_->appAgentState()->clock);
    return transaction->getEumCookie(cookie, secure, shortNames, lengthText, path);
}

}  // namespace sdk
}  // namespace vln
