// The HTTP request values that the transaction's data gatherers ask to be kept in a snapshot.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/HttpDataGathererConfig.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kRequestKind = "REQUEST";
const char* const kParameterKind = "PARAMETER";
const char* const kCookieKind = "COOKIE";
const char* const kHeaderKind = "HEADER";
const char* const kUrlName = "url";

const char* const kHttpDataWithoutSnapshot =
    "Trying to add http data when snapshot is not needed in business transaction %1%";

using NameValues = std::vector<std::pair<std::string, std::string>>;

// What one data gatherer asked of the request, before redaction; values the host did not give
// are left out.
struct GatheredHttpData {
    // The URL is read for each enabled gatherer, but it reaches the snapshot only where this is
    // set.
    bool gatherURL = false;
    std::string url;
    NameValues parameters;  // by display name
    NameValues cookies;
    NameValues headers;
};

// Keeps the order of the configured names and leaves out those with an empty value, so the result
// may be shorter than the list of names.
template <class Names>
NameValues valuesOf(const RequestDataFunction& requestData, const char* kind, const Names& names) {
    NameValues values;
    for (const std::string& name : names) {
        std::string value = requestValue(requestData, kind, name);
        if (!value.empty()) {
            values.emplace_back(name, std::move(value));
        }
    }
    return values;
}

}  // namespace

// Works in two steps: it first reads the values for all gatherers through requestData without
// holding snapshotMutex_, then takes the mutex once to redact them and write them to the snapshot.
// The host's callback therefore never runs under the mutex.
void BusinessTransactionContext::parseHttpRequestData(const RequestDataFunction& requestData) {
    if (!hasSnapshot() || !businessTransaction_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kHttpDataWithoutSnapshot) % static_cast<const void*>(this);
        return;
    }
    const BusinessTransactionRegistry& registry = *appAgentState_->businessTransactionRegistry;
    std::vector<GatheredHttpData> gathered;
    for (const std::int64_t id : businessTransaction_->dataGathererIds()) {
        const std::shared_ptr<const HttpDataGathererConfig> config = registry.findHttpDataGathererConfig(id);
        // An id without a configuration, or one not enabled for APM, is skipped and the other
        // gatherers go on.
        if (!config || !config->enabledForApm) {
            continue;
        }
        GatheredHttpData data;
        data.gatherURL = config->gatherURL;
        data.url = requestValue(requestData, kRequestKind, kUrlName);
        // The pair holds the name to look up in the request and the display name to store it
        // under. With the pair "uid" and "User", the value of uid is kept as User.
        for (const auto& parameter : config->requestParameters) {
            std::string value = requestValue(requestData, kParameterKind, parameter.first);
            if (!value.empty()) {
                data.parameters.emplace_back(parameter.second, std::move(value));
            }
        }
        data.cookies = valuesOf(requestData, kCookieKind, config->cookieNames);
        data.headers = valuesOf(requestData, kHeaderKind, config->headers);
        gathered.push_back(std::move(data));
    }

    const SensitiveDataFilterManager& filters = *appAgentState_->sensitiveDataFilterManager;
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Tested again because the check at the top was made before this mutex was taken, and the
    // snapshot may have gone while the values were being read. What was gathered is then
    // discarded.
    if (!snapshot_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kHttpDataWithoutSnapshot) % static_cast<const void*>(this);
        return;
    }
    for (const GatheredHttpData& data : gathered) {
        // The parameter pattern of the URL filter applies to the gatherer that gave the URL.
        const SensitiveDataFilterManager::MatchCondition* parameterPattern = nullptr;
        // The first gatherer that wants the URL and has one sets it; a URL already in the snapshot
        // is kept. With two such gatherers, the second finds has_url() true, so its parameters are
        // filtered with a null pattern.
        if (data.gatherURL && !snapshot_->has_url() && !data.url.empty()) {
            SensitiveDataFilterManager::FilteredUrl url = filters.filterUrl(data.url);
            snapshot_->set_url(std::move(url.second));
            parameterPattern = url.first;
        }
        // Each value is appended as a new element, so a parameter asked for by two gatherers
        // appears twice in the snapshot.
        for (const auto& parameter : data.parameters) {
            addDataTo(SNAPSHOT_DATA_HTTP_PARAMETER, parameter.first,
                      filters.filterHttpParam(parameter.first, parameter.second, parameterPattern),
                      *snapshot_->add_httpparameters());
        }
        for (const auto& cookie : data.cookies) {
            // Cookies and headers are added while snapshotMutex_ is still held, in the same
            // critical section as the URL and the parameters, so the snapshot cannot be swapped
            // out under that mutex halfway through.
            addDataToSnapshotLocked(SNAPSHOT_DATA_HTTP_COOKIE, cookie.first, cookie.second);
        }
        for (const auto& header : data.headers) {
            addDataToSnapshotLocked(SNAPSHOT_DATA_HTTP_REQUEST_HEADER, header.first, header.second);
        }
    }
}

}  // namespace agent
}  // namespace vln
