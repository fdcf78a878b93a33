/*
 * Collects what the end-user-monitoring cookie says about one request. After checking that the
 * request takes part, build appends name and value pairs taken from the transaction, the request
 * context and the EUM manager, with names picked from a table of long and short forms. It also
 * changes the context, which is given the GUID written to the fields.
 */
#include "agent/transactions/EumCookieBuilder.h"

#include <cmath>
#include <cstddef>
#include <locale>
#include <sstream>

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

namespace {

// Pairs of long and one-letter names, in the order of the fields.
const char* const kEumHeaders[] = {"btERT",
                                   "e",
                                   "btId",
                                   "i",
                                   "clientRequestGUID",
                                   "g",
                                   "globalAccountName",
                                   "n",
                                   "hasEntryPointErrors",
                                   "h",
                                   "serverSnapshotType",
                                   "s"};

// Each value is the index of a name pair in kEumHeaders, so table and enumeration must change
// together. It does not set the order in which build appends the fields.
enum FieldPosition : std::size_t {
    AVERAGE_RESPONSE_TIME = 0,
    TRANSACTION_ID = 1,
    CLIENT_REQUEST_GUID = 2,
    GLOBAL_ACCOUNT_NAME = 3,
    HAS_ERRORS = 4,
    SNAPSHOT_TYPE = 5,
};

const char* const kSnapshotValue = "f";
const char* const kErrorsValue = "e";

const char* const kEumDisabled = "EUM disabled for %1%";

// Each position takes up two table entries, long name first: CLIENT_REQUEST_GUID is 2, so entry 4
// gives "clientRequestGUID" and entry 5 gives "g".
const char* fieldName(FieldPosition position, bool shortNames) {
    return kEumHeaders[2 * position + (shortNames ? 1 : 0)];
}

}  // namespace

std::string eumAverageResponseTime(double averageMillis) {
    std::ostringstream text;
    // A new stream takes the global locale, which the host may have set to one that groups digits;
    // 1235 could then come out as "1,235".
    text.imbue(std::locale::classic());
    // Rounding comes first, then the stream's default precision of six digits applies: 1234.5
    // gives "1235", and 1234567 gives "1.23457e+06".
    text << std::round(averageMillis);
    return text.str();
}

EumCookieBuilder::EumCookieBuilder(AppAgentState& state) : Loggable(state.logger), state_(state) {}

void EumCookieBuilder::build(BusinessTransactionContext& context, bool shortNames, Fields& fields) const {
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    // The null check has to stand before the id is read, since a context may have no transaction.
    // Ids of zero or below count as not yet assigned.
    if (!context.eumEnabled() || !transaction || transaction->btId() <= 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kEumDisabled) % static_cast<const void*>(&context);
        return;
    }
    fields.emplace_back(fieldName(TRANSACTION_ID, shortNames), std::to_string(transaction->btId()));

    // Drawn only after the check above, so a request outside EUM uses up no number.
    std::string guid = state_.eumManager->nextClientRequestGuid();
    fields.emplace_back(fieldName(CLIENT_REQUEST_GUID, shortNames), guid);
    // Must follow the append, which copies the GUID: once moved from, the string no longer holds a
    // dependable value.
    context.setEumRequestGuid(std::move(guid));

    fields.emplace_back(fieldName(AVERAGE_RESPONSE_TIME, shortNames),
                        eumAverageResponseTime(transaction->averageResponseTime()));
    // There is no field for the negative case: a request without a snapshot simply lacks this one,
    // and the same goes for errors below.
    if (context.hasSnapshot()) {
        fields.emplace_back(fieldName(SNAPSHOT_TYPE, shortNames), kSnapshotValue);
    }
    // A failed exit call is enough, even when the request itself reports no error.
    if (context.hasErrors() || context.hasExitCallWithErrors()) {
        fields.emplace_back(fieldName(HAS_ERRORS, shortNames), kErrorsValue);
    }
    const std::string& accountName = state_.eumManager->globalAccountName();
    if (!accountName.empty()) {
        fields.emplace_back(fieldName(GLOBAL_ACCOUNT_NAME, shortNames), accountName);
    }
}

}  // namespace agent
}  // namespace vln
