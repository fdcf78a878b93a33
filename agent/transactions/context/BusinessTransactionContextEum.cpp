/*
 * Keeps the request's GUID and its analytics HTTP and user data, and hands them out with the
 * reported errors. The setters redact or drop sensitive values first and then go through
 * changeEumData, which creates the shared EumData on first use and applies the change under
 * eumLock_. The getters return copies made under that lock, or empty values when nothing was ever
 * set. The errors live in a separate list under errorsLock_, and no method here holds both locks
 * at once.
 */
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/AppAgentState.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace vln {
namespace agent {

namespace {

const char* const kEumThrowableError = "THROWABLE";
const char* const kEumHttpError = "HTTP_ERROR_CODE";

}  // namespace

bool BusinessTransactionContext::hasErrors() const {
    std::lock_guard<SpinLock> lock(errorsLock_);
    return !errors_.empty();
}

template <typename Change>
void BusinessTransactionContext::changeEumData(Change change) {
    // Declared before the lock: data made by a thread that lost the race is freed after it.
    std::unique_ptr<EumData> made;
    {
        // The usual case: the data exists, and the change is applied under this one lock.
        std::lock_guard<SpinLock> lock(eumLock_);
        if (eumData_) {
            change(*eumData_);
            return;
        }
    }
    // Allocated with the lock released, so another thread may create the data in between. Hence
    // the second test below: the first thread in installs its object, a later one keeps its own
    // unused and changes the installed one. Either way the change is applied exactly once, which
    // the callers' swaps depend on.
    made = std::make_unique<EumData>();
    std::lock_guard<SpinLock> lock(eumLock_);
    if (!eumData_) {
        eumData_.swap(made);
    }
    change(*eumData_);
}

std::string BusinessTransactionContext::eumRequestGuid() const {
    std::lock_guard<SpinLock> lock(eumLock_);
    return eumData_ ? eumData_->requestGuid : std::string();
}

// Swapped in, so that what the setters replace is freed after the lock.
void BusinessTransactionContext::setEumRequestGuid(std::string guid) {
    changeEumData([&guid](EumData& data) { data.requestGuid.swap(guid); });
}

void BusinessTransactionContext::addAnalyticsHttpData(const AnalyticsCollectorInterface::HttpData& data) {
    const SensitiveDataFilterManager& filters = *appAgentState_->sensitiveDataFilterManager;
    AnalyticsCollectorInterface::HttpData redacted = data;
    // The URL goes first because its result also holds the condition that matched, which the
    // parameters below are filtered with.
    const SensitiveDataFilterManager::FilteredUrl url = filters.filterUrl(data.url.data());
    redacted.url = utf8::string(url.second);
    for (auto& cookie : redacted.cookies) {
        cookie.second = filters.filterHttpCookie(cookie.first, cookie.second);
    }
    for (auto& header : redacted.headers) {
        header.second = filters.filterHttpHeader(header.first, header.second);
    }
    for (auto& parameter : redacted.parameters) {
        parameter.second = filters.filterHttpParam(parameter.first, parameter.second, url.first);
    }
    // The new data replaces the earlier HTTP data as a whole; nothing is merged.
    changeEumData([&redacted](EumData& kept) { std::swap(kept.httpData, redacted); });
}

void BusinessTransactionContext::addAnalyticsUserData(const std::string& name,
                                                      const AnalyticsCollectorInterface::UserDataValue& value) {
    // A name that the filter matches is dropped altogether, not stored with a masked value.
    if (appAgentState_->sensitiveDataFilterManager->filterUserData(name)) {
        return;
    }
    AnalyticsCollectorInterface::UserDataValue replaced = value;
    changeEumData([&name, &replaced](EumData& kept) { std::swap(kept.userData[name], replaced); });
}

AnalyticsCollectorInterface::HttpData BusinessTransactionContext::analyticsHttpData() const {
    std::lock_guard<SpinLock> lock(eumLock_);
    return eumData_ ? eumData_->httpData : AnalyticsCollectorInterface::HttpData();
}

AnalyticsCollectorInterface::UserData BusinessTransactionContext::analyticsUserData() const {
    std::lock_guard<SpinLock> lock(eumLock_);
    return eumData_ ? eumData_->userData : AnalyticsCollectorInterface::UserData();
}

std::vector<AnalyticsCollectorInterface::ErrorDetail> BusinessTransactionContext::analyticsErrors() const {
    // Only the two fields needed are copied under the spin lock; the details are built after it is
    // released.
    std::vector<std::pair<std::string, int>> reported;
    {
        std::lock_guard<SpinLock> lock(errorsLock_);
        for (const ErrorInfo& error : errors_) {
            reported.emplace_back(error.errorSummary, error.httpStatusCode);
        }
    }
    // The summaries were redacted when the errors were reported.
    std::vector<AnalyticsCollectorInterface::ErrorDetail> details;
    for (const auto& error : reported) {
        // A code of 0 or below marks a throwable, any other an HTTP error. So 500 gives
        // HTTP_ERROR_CODE with "500", and 0 gives THROWABLE with "0".
        details.push_back(
            {error.first, error.second <= 0 ? kEumThrowableError : kEumHttpError, std::to_string(error.second)});
    }
    return details;
}

}  // namespace agent
}  // namespace vln
