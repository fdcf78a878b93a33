/*
 * Renders transactions as JSON texts and buffers them, within size and count limits, for upload as
 * one array. recordTransaction builds a record with buildTransactionJson, which assembles the tree
 * from the small helpers, and keeps it only if it fits. reportTransactions joins the buffered
 * texts and empties the buffer. records_ and bufferedBytes_ must change together, since the
 * message limit is computed from both. Nothing here locks, so callers have to serialize access to
 * the buffer.
 */
#include "agent/transactions/AnalyticsCollectorInterface.h"

#include <json/json.h>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kSegmentsLimit =
    "Analytics transaction segment is dropped. Maximum segments per request has exceeded the limit %1%.";
const char* const kSegmentSizeLimit =
    "Analytics transaction segment is dropped. Maximum segment size has exceeded the limit %1% bytes.";
const char* const kMessageSizeLimit =
    "Analytics transaction segment is dropped. Maximum message size has exceeded the limit %1% bytes.";

// The lengths of these texts are repeated as kArrayBracketsBytes and kSeparatorBytes; changing a
// text means changing its count, or the message limit is measured wrongly.
const char* const kArrayOpen = "[";
const char* const kArraySeparator = ", ";
const char* const kArrayClose = "]";
// The brackets around the records and the separator between two of them.
const std::uint64_t kArrayBracketsBytes = 2;
const std::uint64_t kSeparatorBytes = 2;

const char* const kNullText = "null";
const char* const kUndefinedText = "undefined";

// Texts that stand for "no value" in the application's data are written as JSON null.
Json::Value textValue(const std::string& text) {
    // The comparison is exact: "null" becomes JSON null, but "NULL" or "null " stays text.
    if (text.empty() || text == kNullText || text == kUndefinedText) {
        return Json::Value(Json::nullValue);
    }
    return Json::Value(text);
}

// 32-bit values are written unsigned, as the endpoint reads them.
Json::Value unsignedValue(std::int32_t value) { return Json::Value(Json::UInt(static_cast<std::uint32_t>(value))); }

// The member appears with its first entry, so an empty map leaves key out of parent altogether,
// whereas an entry without a value is written as null.
void insertKeyValuePairs(Json::Value& parent, const char* key, const AnalyticsCollectorInterface::TextMap& values) {
    for (const auto& entry : values) {
        parent[key][entry.first] = textValue(entry.second);
    }
}

// Visitor over a user data value that keeps its JSON type: true stays a boolean, and a signed -1
// stays -1 instead of passing through unsignedValue. Texts follow the null rule of textValue.
struct UserDataJson {
    Json::Value operator()(const utf8::string& text) const { return textValue(text.data()); }
    Json::Value operator()(bool value) const { return Json::Value(value); }
    Json::Value operator()(std::uint32_t value) const { return Json::Value(Json::UInt(value)); }
    Json::Value operator()(std::int32_t value) const { return Json::Value(Json::Int(value)); }
    Json::Value operator()(double value) const { return Json::Value(value); }
};

// As with insertKeyValuePairs, no entries means no member.
void insertUserData(Json::Value& parent, const char* key, const AnalyticsCollectorInterface::UserData& values) {
    for (const auto& entry : values) {
        parent[key][entry.first] = std::visit(UserDataJson(), entry.second);
    }
}

Json::Value errorJson(const AnalyticsCollectorInterface::ErrorDetail& error) {
    Json::Value json(Json::objectValue);
    json["errorDetail"] = textValue(error.errorDetail);
    json["errorType"] = textValue(error.errorType);
    json["errorCode"] = textValue(error.errorCode);
    return json;
}

Json::Value exitCallJson(const AnalyticsCollectorInterface::ExitCallInfo& exitCall) {
    Json::Value json(Json::objectValue);
    json["exitCallType"] = textValue(exitCall.exitCallType);
    json["avgResponseTimeMillis"] = unsignedValue(exitCall.avgResponseTimeMillis);
    json["numberOfCalls"] = unsignedValue(exitCall.numberOfCalls);
    json["numberOfErrors"] = unsignedValue(exitCall.numberOfErrors);
    json["isSynchronous"] = exitCall.isSynchronous;
    json["isCustomExitCall"] = exitCall.isCustomExitCall;
    json["customExitCallDefinitionId"] = textValue(exitCall.customExitCallDefinitionId);
    // The toEntity object is written even for a call without a known target; an empty id or type
    // inside it becomes null.
    json["toEntity"]["entityId"] = textValue(exitCall.toEntityId);
    json["toEntity"]["entityType"] = textValue(exitCall.toEntityType);
    insertUserData(json, "userData", exitCall.userData);
    return json;
}

// The three single values are present in every result, as null when empty, while the five maps
// appear only when they have entries.
Json::Value httpDataJson(const AnalyticsCollectorInterface::HttpData& httpData) {
    Json::Value json(Json::objectValue);
    json["url"] = textValue(httpData.url.data());
    json["principal"] = textValue(httpData.principal.data());
    json["sessionId"] = textValue(httpData.sessionId.data());
    insertKeyValuePairs(json, "sessionObjects", httpData.sessionObjects);
    insertKeyValuePairs(json, "uriPathSegments", httpData.uriPathSegments);
    insertKeyValuePairs(json, "parameters", httpData.parameters);
    insertKeyValuePairs(json, "headers", httpData.headers);
    insertKeyValuePairs(json, "cookies", httpData.cookies);
    return json;
}

Json::Value segmentJson(const AnalyticsCollectorInterface::TransactionInfo& info) {
    const AnalyticsCollectorInterface::TransactionContext& context = info.context;
    Json::Value segment(Json::objectValue);
    segment["segmentTimestamp"] = textValue(context.eventTimestamp);
    segment["tierId"] = textValue(info.config.tierId);
    segment["tier"] = textValue(info.config.tierName);
    segment["nodeId"] = textValue(info.config.nodeId);
    segment["node"] = textValue(info.config.nodeName);
    segment["requestExperience"] = textValue(context.requestExperience);
    // The signed field is reinterpreted, not clamped: -1 would be written as 4294967295.
    segment["transactionTime"] = unsignedValue(context.timeTakenMillis);
    segment["entryPoint"] = context.entryPoint;
    segment["clientRequestGUID"] = textValue(context.clientRequestGuid);
    // append turns the missing member into an array on first use, so a transaction without errors
    // has no errorList; exitCalls below works the same way.
    for (const AnalyticsCollectorInterface::ErrorDetail& error : info.errors) {
        segment["errorList"].append(errorJson(error));
    }
    for (const AnalyticsCollectorInterface::ExitCallInfo& exitCall : info.exitCalls) {
        segment["exitCalls"].append(exitCallJson(exitCall));
    }
    segment["httpData"] = httpDataJson(info.httpData);
    insertUserData(segment, "userData", info.userData);
    return segment;
}

// The styled writer, named rather than reached through Value::toStyledString, whose style follows
// the library's defaults from one version to the next: three blanks a level, " : " between name
// and value, the opening bracket on the member's line, nulls written, anything beyond ASCII
// escaped. The library marks the class deprecated in favour of its configurable builder, which
// cannot write this layout.
std::string styledText(const Json::Value& root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(root);
#pragma GCC diagnostic pop
}

}  // namespace

// The limits are taken once, at construction. The flag given here is the configuration's switch.
AnalyticsCollectorInterface::AnalyticsCollectorInterface(bool enabled, const AnalyticsConfig& limits)
    : configEnabled_(enabled),
      maxSegmentSize_(limits.maxSegmentSizeBytes),
      maxSegmentsPerRequest_(limits.maxSegmentsPerRequest),
      maxMessageSize_(limits.maxMessageSizeBytes) {}

// Wraps the transaction's identity around a segments array that holds exactly one segment. out is
// assigned only after the whole tree is built and rendered, so a failure cannot leave half a
// record in it.
void AnalyticsCollectorInterface::buildTransactionJson(std::string& out, const TransactionInfo& info) {
    try {
        Json::Value root(Json::objectValue);
        root["eventTimestamp"] = info.context.eventTimestamp;
        root["applicationId"] = textValue(info.config.applicationId);
        root["application"] = textValue(info.config.applicationName);
        root["requestGUID"] = textValue(info.context.requestGuid);
        root["transactionName"] = textValue(info.context.btName);
        root["transactionId"] = Json::Value(Json::UInt(info.context.btId));
        root["segments"].append(segmentJson(info));

        out = styledText(root);
    } catch (const Json::LogicError&) {
        // out keeps what it held: the caller drops an empty record.
    }
}

void AnalyticsCollectorInterface::recordTransaction(const TransactionInfo& info, Logger& logger) {
    if (!isEnabled()) {
        return;
    }
    const std::uint64_t count = records_.size();
    // Counts the records waiting for upload, across transactions. With a limit of 2, a third
    // record is dropped until reportTransactions empties the buffer. Checking this first avoids
    // rendering a record that cannot be kept.
    if (count >= maxSegmentsPerRequest_) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kSegmentsLimit) % maxSegmentsPerRequest_;
        return;
    }
    std::string record;
    buildTransactionJson(record, info);
    // A record that could not be rendered would be an empty element of the array.
    if (record.empty()) {
        return;
    }
    // Length in bytes of the rendered text, including its indentation and the line break the
    // styled writer puts at the end. A record exactly at the limit passes.
    const std::uint64_t length = record.size();
    if (length > maxSegmentSize_) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kSegmentSizeLimit) % maxSegmentSize_;
        return;
    }
    // Size of the message if this record joined it: count waiting records plus the new one need
    // count separators. Two waiting records with 200 bytes in total and a new one of 50 give 2 +
    // 200 + 50 + 4 = 256, which passes a limit of 256 and fails one of 255.
    if (kArrayBracketsBytes + bufferedBytes_ + length + kSeparatorBytes * count > maxMessageSize_) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kMessageSizeLimit) % maxMessageSize_;
        return;
    }
    // Updated only after all checks have passed, so dropped records do not use up the message
    // limit.
    bufferedBytes_ += length;
    records_.push_back(std::move(record));
}

void AnalyticsCollectorInterface::reportTransactions(std::string& out) {
    // Besides leaving out untouched, this keeps records_.size() - 1 below from wrapping around at
    // zero.
    if (records_.empty()) {
        return;
    }
    std::string message;
    // The exact final size, so joining needs no reallocation: two records of 100 bytes each give 2
    // + 200 + 2 = 204.
    message.reserve(kArrayBracketsBytes + bufferedBytes_ + kSeparatorBytes * (records_.size() - 1));
    message += kArrayOpen;
    bool first = true;
    for (const std::string& record : records_) {
        if (!first) {
            message += kArraySeparator;
        }
        first = false;
        message += record;
    }
    message += kArrayClose;
    // Replaces whatever out held; it is not appended to.
    out = std::move(message);
    // From here the caller's text is the only copy of these records. Clearing both members lets
    // the limits start afresh for the next message.
    records_.clear();
    bufferedBytes_ = 0;
}

}  // namespace agent
}  // namespace vln
