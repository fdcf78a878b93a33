#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/AgentRecords.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

class Logger;

// The analytics records of finished business transactions: builds the JSON record of one
// transaction and keeps the record texts, within the endpoint's limits, until they are sent
// as one JSON array. Takes no lock: records are added under the agent lock held exclusively,
// or by a caller that serialises them (see AnalyticsCollector).
class AnalyticsCollectorInterface {
public:
    // A user data value: exactly one of text, bool, unsigned, signed or real.
    using UserDataValue = std::variant<utf8::string, bool, std::uint32_t, std::int32_t, double>;
    using UserData = std::map<std::string, UserDataValue>;
    using TextMap = std::map<std::string, std::string>;

    struct TransactionContext {
        std::string eventTimestamp;
        std::string requestGuid;
        std::uint32_t btId = 0;
        std::string btName;
        std::string clientRequestGuid;
        std::string requestExperience;
        std::int32_t timeTakenMillis = 0;
        bool entryPoint = false;
    };

    // The ids as decimal text.
    struct Config {
        std::string applicationId;
        std::string applicationName;
        std::string tierId;
        std::string tierName;
        std::string nodeId;
        std::string nodeName;
    };

    struct ErrorDetail {
        std::string errorDetail;
        std::string errorType;
        std::string errorCode;
    };

    struct ExitCallInfo {
        std::string exitCallType;
        std::int32_t avgResponseTimeMillis = 0;
        std::int32_t numberOfCalls = 0;
        std::int32_t numberOfErrors = 0;
        bool isSynchronous = false;
        bool isCustomExitCall = false;
        std::string customExitCallDefinitionId;
        std::string toEntityId;
        std::string toEntityType;
        UserData userData;
    };

    struct HttpData {
        utf8::string url;
        utf8::string principal;
        utf8::string sessionId;
        TextMap sessionObjects;
        TextMap uriPathSegments;
        TextMap cookies;
        TextMap headers;
        TextMap parameters;
    };

    struct TransactionInfo {
        const TransactionContext& context;
        const std::vector<ErrorDetail>& errors;
        const std::vector<ExitCallInfo>& exitCalls;
        const HttpData& httpData;
        const UserData& userData;
        const Config& config;
    };

    // enabled: the analytics switch of the SDK configuration.
    AnalyticsCollectorInterface(bool enabled, const AnalyticsConfig& limits);

    // The controller's switch.
    void setEnabled(bool enabled) { controllerEnabled_ = enabled; }
    // The controller's switch or the configuration's.
    bool isEnabled() const { return controllerEnabled_ || configEnabled_; }
    bool hasRecords() const { return !records_.empty(); }

    // Builds the record and keeps it, unless a limit refuses it (WARN, the record is lost).
    void recordTransaction(const TransactionInfo& info, Logger& logger);
    // "[" + the records joined by ", " + "]", and forgets them; out is left alone without any.
    void reportTransactions(std::string& out);

    // The record as JSON text: the members of every object sorted by name, indented by three
    // blanks, one member per line, ending with a line break. out keeps what it held when the
    // record cannot be rendered.
    static void buildTransactionJson(std::string& out, const TransactionInfo& info);

private:
    std::list<std::string> records_;
    bool controllerEnabled_ = false;
    const bool configEnabled_;
    const std::uint64_t maxSegmentSize_;
    const std::uint64_t maxSegmentsPerRequest_;
    const std::uint64_t maxMessageSize_;
    std::uint64_t bufferedBytes_ = 0;
};

}  // namespace agent
}  // namespace vln
