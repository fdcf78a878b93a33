/*
 * Turns settled diagnostics into the error part of a snapshot. applyProcessedDiagnostic runs for a
 * diagnostic and its occurrences: it marks the snapshot as an error, extends the summary, and
 * either writes stack-trace records straight to the snapshot or collects ids and texts in
 * DiagnosticErrorDetails. populateRSD later writes that collection out, cutting the ids to a limit
 * and numbering texts that share a name. The summary is built up by both steps, so the
 * controller-limit mark ends it only if populateRSD runs last.
 */
#include "agent/snapshots/DiagnosticErrorDetails.h"

#include <algorithm>
#include <sstream>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/DiagnosticData.h"

namespace vln {
namespace agent {

namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::STACK_TRACE;

const char* const kUserExperienceError = "ERROR";
const char* const kNoStackTrace = "[Stack trace not available]";
const char* const kControllerLimitMark = "\n[Controller Error Limit Reached]";
const char* const kAdditionalErrorInfo = "Additional Error Info";
const char* const kDetailsPartialErrorInfo =
    "Error ADD registration limit exceeded. Some error information may be omitted.";
const char* const kIdsOmitted = "Per-RSD error IDs limit %1% exceeded. Omitted IDs %2%";
const char* const kDetailSegment = "%1%%2%%3%";
const char* const kNumberedName = "%1%. %2%";

void addPair(google::protobuf::RepeatedPtrField<velanor::pb::Common::NameValuePair>& pairs, const std::string& name,
             const std::string& value) {
    auto* pair = pairs.Add();
    pair->set_name(name);
    pair->set_value(value);
}

// The name an error was reported by: a registration limit's entry stands for many.
const std::string& reportedName(const DiagnosticData& diagnostic, const ErrorDetail& detail) {
    return detail.reported.name.empty() ? diagnostic.name() : detail.reported.name;
}

// An error with a trace the controller holds no record of reads as the error's key (its name and
// the separator), a blank, the message, a new line and the trace, filed under the name.
void addTraceText(DiagnosticErrorDetails& details, const std::string& errorKey, const std::string& message,
                  const std::string& trace) {
    // The cut drops the one separator character at the end of the key, so the text is filed under
    // the plain name. An empty key is filed under the empty name.
    details.errorTexts[errorKey.substr(0, errorKey.empty() ? 0 : errorKey.size() - 1)].push_back(
        errorKey + " " + message + "\n" + trace);
}

// The key of a stack-trace error as the application named it, as the registry makes it.
std::string traceErrorKey(const std::string& name) { return isStackTraceErrorKey(name) ? name : name + kKeySeparator; }

}  // namespace

void updateErrorSummary(DiagnosticErrorDetails::RequestSegmentData& rsd, const DiagnosticData& diagnostic,
                        const DiagnosticCount& count) {
    if (diagnostic.type() != ERROR) {
        return;
    }
    std::string text;
    // Without occurrence details the diagnostic's own text stands in the summary, except for a
    // stack-trace error, which then adds nothing.
    if (count.errorDetails.empty()) {
        if (!diagnostic.isStackTraceError()) {
            text = diagnostic.text();
        }
    } else {
        for (const ErrorDetail& detail : count.errorDetails) {
            if (!text.empty()) {
                text += ' ';
            }
            // The separator shows whether a trace belongs to the error: name "Load" and message
            // "failed" give "Load: failed" with a trace and "Load : failed" without one. A ready
            // detailText replaces the whole built form.
            const bool withTrace = diagnostic.isStackTraceError() || !detail.reported.stackTrace.empty();
            text += !detail.detailText.empty() ? detail.detailText
                                               : (boost::format(kDetailSegment) % reportedName(diagnostic, detail) %
                                                  (withTrace ? ": " : " : ") % detail.message)
                                                     .str();
        }
    }
    if (text.empty()) {
        return;
    }
    // Texts of several errors are chained: a summary "A : x" extended by "B : y" becomes "A : x -
    // B : y".
    rsd.set_summary(rsd.summary().empty() ? text : rsd.summary() + " - " + text);
}

void applyProcessedDiagnostic(DiagnosticErrorDetails::RequestSegmentData& rsd, const DiagnosticData& diagnostic,
                              const DiagnosticCount& count, DiagnosticErrorDetails& details,
                              bool stackTracesSupported) {
    rsd.set_erroroccured(true);
    rsd.set_userexperience(kUserExperienceError);
    updateErrorSummary(rsd, diagnostic, count);

    // No id reads as -1, while an id of 0 counts as registered. Without an id only a
    // controller-limited diagnostic goes on to file texts; the others change just the error marks
    // and the summary.
    const std::int64_t id = diagnostic.registeredId().value_or(-1);
    const bool registered = id >= 0;
    if (registered) {
        details.errorIds.push_back(id);
    } else if (!diagnostic.controllerLimited()) {
        return;
    }

    if (diagnostic.type() != STACK_TRACE) {
        // A stack-trace error adds only its id and summary text. Its messages and traces are filed
        // from its STACK_TRACE diagnostics further down.
        if (diagnostic.isStackTraceError()) {
            return;
        }
        for (const ErrorDetail& detail : count.errorDetails) {
            const std::string& name = reportedName(diagnostic, detail);
            if (!detail.reported.stackTrace.empty()) {
                addTraceText(details, traceErrorKey(name), detail.message, detail.reported.stackTrace);
                continue;
            }
            details.errorTexts[detail.detailName.empty() ? name : detail.detailName].push_back(detail.message);
        }
        return;
    }

    // A stack-trace record refers to the diagnostic by id, so this form needs a registered one. In
    // the other cases the trace has to travel as text.
    if (registered && stackTracesSupported) {
        for (const ErrorDetail& detail : count.errorDetails) {
            auto* stackTrace = rsd.add_stacktraces();
            stackTrace->set_exceptionmessage(detail.message);
            stackTrace->set_applicationdiagnosticdataid(id);
        }
        return;
    }
    const auto trace = diagnostic.stackTrace();
    const std::string traceText = trace ? trace->toString() : kNoStackTrace;
    const std::string& name = diagnostic.name();
    for (const ErrorDetail& detail : count.errorDetails) {
        // A registered trace is filed under the message of its occurrence. One without an id is
        // filed under its error's name, with the message put into the text; a reported name marks
        // an occurrence of a shared limit entry, whose own trace is preferred.
        if (registered) {
            details.errorTexts[detail.message].push_back(traceText);
        } else if (!detail.reported.name.empty()) {
            addTraceText(details, traceErrorKey(detail.reported.name), detail.message,
                         detail.reported.stackTrace.empty() ? traceText : detail.reported.stackTrace);
        } else {
            addTraceText(details, name, detail.message, traceText);
        }
    }
}

// Appends to the snapshot and clears nothing, so a second call on the same snapshot would add the
// ids and pairs again.
void DiagnosticErrorDetails::populateRSD(RequestSegmentData& rsd, std::uint64_t errorIdsLimit, bool partialErrorInfo,
                                         bool controllerLimitReached, const Logger& logger) const {
    // The minimum is taken in 64 bits before narrowing, so a huge limit simply keeps all ids. With
    // a limit of 2 and ids 5, 6, 7, 8 the snapshot gets 5 and 6, and the log line lists "7, 8".
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(errorIdsLimit, errorIds.size()));
    for (std::size_t i = 0; i < kept; ++i) {
        rsd.add_errorids(errorIds[i]);
    }
    if (kept < errorIds.size()) {
        std::ostringstream omitted;
        for (std::size_t i = kept; i < errorIds.size(); ++i) {
            omitted << (i > kept ? ", " : "") << errorIds[i];
        }
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kIdsOmitted) % errorIdsLimit % omitted.str();
    }

    // The map is unordered, so the order of names in the snapshot is not fixed. Within one name
    // the numbers follow the order in which the texts were collected.
    for (const auto& entry : errorTexts) {
        const std::vector<std::string>& texts = entry.second;
        if (texts.size() == 1) {
            addPair(*rsd.mutable_errordetails(), entry.first, texts.front());
            continue;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            addPair(*rsd.mutable_errordetails(),
                    (boost::format(kNumberedName) % std::to_string(i + 1) % entry.first).str(), texts[i]);
        }
    }

    if (partialErrorInfo) {
        addPair(*rsd.mutable_transactionproperties(), kAdditionalErrorInfo, kDetailsPartialErrorInfo);
    }
    if (controllerLimitReached) {
        rsd.set_summary(rsd.summary() + kControllerLimitMark);
    }
}

}  // namespace agent
}  // namespace vln
