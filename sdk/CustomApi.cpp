// Custom events and custom metrics of the C interface: the application's own agent events,
// built in steps on one agent, and its own metrics, declared and fed by path.

#include <cstdint>
#include <string>

#include "agent/core/TextOrEmpty.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/IAgent.h"
#include "sdk/PublicEnumNames.h"
#include "sdk/RepeatedRefusals.h"
#include "sdk/TextBounds.h"
#include "velanor.h"

using vln::agent::textOrEmpty;
using vln::sdk::fitsBytes;
using vln::sdk::IAgent;
using vln::sdk::IContext;
using vln::sdk::isNullOrEmpty;
using vln::sdk::kTextTooLong;
using vln::sdk::LogLevel;
using vln::sdk::writeMessage;
using vln::sdk::writeRepeatedRefusal;

namespace {

// Placeholders are filled in order by the arguments after the pattern, %1% being the function
// name. A pattern and its calls must change together: kNoAgentForMetric takes three texts,
// kEmptyPairName two and kNullEvent one.
const char* const kNoAgentForContext = "%1%: E_NO_AGENT: no agent for application context %2%";
const char* const kInvalidSeverity = "%1%: E_INVALID_ARG: invalid event severity";
const char* const kNullEvent = "%1%: E_SKIPPED: null event handle";
const char* const kCustomNoEvent =
    "%1%: E_NO_EVENT_HANDLE: custom event definition already ended or invalid event handle";
const char* const kEmptyPairName = "%1%: E_INVALID_ARG: null/empty %2% name";
const char* const kEmptyPairValue = "%1%: E_INVALID_ARG: null/empty %2% value";
const char* const kNoAgentForMetric = "%1%: E_NO_AGENT: no %2% for metric %3%";
const char* const kEmptyMetricPath = "%1%: E_INVALID_ARG: null/empty metric path";

const char* const kStartName = "vln_custom_event_start";
const char* const kAddDetailName = "vln_custom_event_add_detail";
const char* const kAddPropertyName = "vln_custom_event_add_property";
const char* const kCustomEndName = "vln_custom_event_end";
const char* const kMetricAddName = "vln_custom_metric_add";
const char* const kMetricReportName = "vln_custom_metric_report";
// Stands as %1% when a metric call finds no agent, so that message names neither
// vln_custom_metric_add nor vln_custom_metric_report.
const char* const kGetAgentInstanceName = "getAgentInstance";
const char* const kDetail = "detail";
const char* const kProperty = "property";
const char* const kSubType = "sub type";
const char* const kSummary = "summary";
// The leading space joins this to the kind, so "detail" and " name" read "detail name" in the
// message about a text that is too long. kAgentNamed ends in a space for the same reason.
const char* const kName = " name";
const char* const kValue = " value";
const char* const kMetricPath = "metric path";
const char* const kAgentNamed = "agent named ";
const char* const kDefaultAgent = "default agent";

// The agent that holds a non-null event handle, or null after the matching message.
IAgent* agentForEvent(IContext& context, const char* function, vln_event_handle event) {
    // Null is also what vln_custom_event_start returns when it refuses, so an application that
    // passes its result on unchecked ends here. That gets a TRACE line, while a non-null handle
    // that no agent holds gets a WARN.
    if (event == nullptr) {
        writeMessage(context, LogLevel::TRACE, kNullEvent, function);
        return nullptr;
    }
    IAgent* agent = context.getAgentForEvent(event);
    if (agent == nullptr) {
        writeMessage(context, LogLevel::WARN, kCustomNoEvent, function);
    }
    return agent;
}

// Adds a detail or a property ("kind") to an event: 1 when the agent took it, else 0.
int addEventPair(const char* function, const char* kind, vln_event_handle event, const char* name, const char* value,
                 bool (IAgent::*add)(vln_event_handle, const std::string&, const std::string&)) {
    // Each check returns at its first failure, so the agent is never handed a refused pair. The
    // handle comes first, then both texts are tested for null or empty, then both for length: an
    // empty value is reported before a name that is too long.
    auto& context = vln::sdk::getGlobalContext();
    IAgent* agent = agentForEvent(context, function, event);
    if (agent == nullptr) {
        return 0;
    }
    if (isNullOrEmpty(name)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kEmptyPairName, function, kind);
        return 0;
    }
    if (isNullOrEmpty(value)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kEmptyPairValue, function, kind);
        return 0;
    }
    if (!fitsBytes(name, VLN_MAX_EVENT_TEXT_BYTES)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kTextTooLong, function, kind + std::string(kName),
                             VLN_MAX_EVENT_TEXT_BYTES);
        return 0;
    }
    if (!fitsBytes(value, VLN_MAX_EVENT_TEXT_BYTES)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kTextTooLong, function, kind + std::string(kValue),
                             VLN_MAX_EVENT_TEXT_BYTES);
        return 0;
    }
    // The plain pointers become std::string here, which is undefined for null, so this call has to
    // stay behind the checks above. The caller chose the method through the member pointer, and it
    // runs on the agent that holds the event.
    return (agent->*add)(event, name, value) ? 1 : 0;
}

// The agent a custom metric call names: that of the application context, or the default agent
// for a null or empty name.
IAgent* getAgentInstance(IContext& context, const char* applicationContext, const char* path) {
    const bool named = !isNullOrEmpty(applicationContext);
    IAgent* agent = named ? context.getAgent(applicationContext) : context.getDefaultAgent();
    if (agent == nullptr) {
        // For a context "shop" the message says "no agent named shop for metric", otherwise "no
        // default agent for metric". The path has not been checked at this point and may be null,
        // hence textOrEmpty.
        const std::string description = named ? kAgentNamed + std::string(applicationContext) : kDefaultAgent;
        writeMessage(context, LogLevel::ERROR, kNoAgentForMetric, kGetAgentInstanceName, description,
                     textOrEmpty(path));
    }
    return agent;
}

// The agent of a custom metric call with a usable path, or null after the matching message.
IAgent* agentForMetric(const char* function, const char* applicationContext, const char* path) {
    auto& context = vln::sdk::getGlobalContext();
    // The agent is looked up before the path is checked because the path refusals are written with
    // it. A call with neither an agent nor a path therefore reports only the missing agent.
    IAgent* agent = getAgentInstance(context, applicationContext, path);
    if (agent == nullptr) {
        return nullptr;
    }
    if (isNullOrEmpty(path)) {
        writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kEmptyMetricPath, function);
        return nullptr;
    }
    if (!fitsBytes(path, VLN_MAX_METRIC_PATH_BYTES)) {
        writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kTextTooLong, function, kMetricPath,
                             VLN_MAX_METRIC_PATH_BYTES);
        return nullptr;
    }
    return agent;
}

}  // namespace

extern "C" {

vln_event_handle vln_custom_event_start(const char* application_context, vln_event_severity severity,
                                        const char* sub_type, const char* summary) {
    return vln::sdk::guardedCall<vln_event_handle>(nullptr, [&]() -> vln_event_handle {
        auto& context = vln::sdk::getGlobalContext();
        const std::string contextName = textOrEmpty(application_context);
        IAgent* agent = context.getAgentForContext(contextName);
        if (agent == nullptr) {
            writeMessage(context, LogLevel::ERROR, kNoAgentForContext, kStartName, contextName);
            return nullptr;
        }
        const std::string& severityName = vln::sdk::event_severity_to_name(severity);
        if (severityName.empty()) {
            writeRepeatedRefusal(context, context, LogLevel::ERROR, kInvalidSeverity, kStartName);
            return nullptr;
        }
        // Sub type and summary may be null or empty, unlike the name and value of a detail; only
        // their length is limited. The sub type is tested first, so when both are too long only
        // that one is reported.
        for (const auto& [text, what] : {std::make_pair(sub_type, kSubType), std::make_pair(summary, kSummary)}) {
            if (text != nullptr && !fitsBytes(text, VLN_MAX_EVENT_TEXT_BYTES)) {
                writeRepeatedRefusal(context, context, LogLevel::ERROR, kTextTooLong, kStartName, what,
                                     VLN_MAX_EVENT_TEXT_BYTES);
                return nullptr;
            }
        }
        return agent->startCustomEvent(severityName, textOrEmpty(sub_type), textOrEmpty(summary));
    });
}

// Details and properties share the checks of addEventPair and differ in the word used in messages
// and in the agent method passed along. A result of 0 means the pair was not added; the event is
// not ended by it.
int vln_custom_event_add_detail(vln_event_handle event, const char* name, const char* value) {
    return vln::sdk::guardedCall(
        0, [&]() { return addEventPair(kAddDetailName, kDetail, event, name, value, &IAgent::addEventDetail); });
}

int vln_custom_event_add_property(vln_event_handle event, const char* name, const char* value) {
    return vln::sdk::guardedCall(
        0, [&]() { return addEventPair(kAddPropertyName, kProperty, event, name, value, &IAgent::addEventProperty); });
}

// Gives 1 only when the agent confirms the stop. A null handle, or one that no agent holds, gives
// 0 after the message from agentForEvent.
int vln_custom_event_end(vln_event_handle event) {
    return vln::sdk::guardedCall(0, [&]() {
        IAgent* agent = agentForEvent(vln::sdk::getGlobalContext(), kCustomEndName, event);
        if (agent == nullptr) {
            return 0;
        }
        return agent->stopCustomEvent(event) ? 1 : 0;
    });
}

// There is no return value, so a refusal shows only in the log. The path reaches the agent after
// the null, empty and length checks of agentForMetric; the rollup and hole handling values go on
// as received.
void vln_custom_metric_add(const char* application_context, const char* metric_path,
                           vln_time_rollup_type time_rollup_type, vln_cluster_rollup_type cluster_rollup_type,
                           vln_hole_handling_type hole_handling_type) {
    vln::sdk::guardedCall([&]() {
        IAgent* agent = agentForMetric(kMetricAddName, application_context, metric_path);
        if (agent != nullptr) {
            agent->addCustomMetric(metric_path, time_rollup_type, cluster_rollup_type, hole_handling_type);
        }
    });
}

void vln_custom_metric_report(const char* application_context, const char* metric_path, int64_t value) {
    vln::sdk::guardedCall([&]() {
        IAgent* agent = agentForMetric(kMetricReportName, application_context, metric_path);
        // For null, agentForMetric has already dealt with the message, so the value is dropped
        // here without another one.
        if (agent != nullptr) {
            agent->reportMetric(metric_path, value);
        }
    });
}

}  // extern "C"
