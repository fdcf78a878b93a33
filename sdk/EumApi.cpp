// The end-user-monitoring cookie of the C interface.

#include <string>

#include "agent/core/TextOrEmpty.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/HandleLookup.h"
#include "sdk/IAgent.h"
#include "velanor.h"

using vln::agent::textOrEmpty;
using vln::sdk::agentForTransaction;
using vln::sdk::guardedCall;
using vln::sdk::IAgent;
using vln::sdk::IContext;
using vln::sdk::LogLevel;
using vln::sdk::writeMessage;

namespace {

const char* const kGetCookieName = "vln_eum_get_cookie";
const char* const kEmptyCookie = "%1%: E_SKIPPED: empty cookie";

}  // namespace

extern "C" {

// Gives either null or a text that is not empty. Any non-zero number switches a flag on, so 2 and
// -1 count like 1.
const char* vln_eum_get_cookie(vln_bt_handle bt, int secure, int short_names, const char* length_text,
                               const char* path) {
    return guardedCall<const char*>(nullptr, [&]() -> const char* {
        IContext& context = vln::sdk::getGlobalContext();
        IAgent* agent = agentForTransaction(context, kGetCookieName, bt);
        if (agent == nullptr) {
            return nullptr;
        }
        // Bound by reference on purpose: a copy would be a local string, and the pointer returned
        // below would dangle as soon as the lambda ends.
        const std::string& cookie = agent->getEumCookieForBusinessTransaction(
            bt, secure != 0, short_names != 0, textOrEmpty(length_text), textOrEmpty(path));
        // An empty cookie becomes null, so callers have a single value to test for.
        if (cookie.empty()) {
            writeMessage(context, LogLevel::TRACE, kEmptyCookie, kGetCookieName);
            return nullptr;
        }
        return cookie.c_str();
    });
}

}  // extern "C"
