#include "agent/snapshots/ErrorRegistry.h"

#include "agent/core/LoggerAdapter.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {

namespace {

const char* const kUsingErrorConfiguration = "Using error configuration ";
const char* const kRule = "Rule ";
const char* const kMatchesErrorMessage = " matches error message ";
const char* const kMatchesErrorCode = " matches error code ";
const char* const kIgnoringError = "Ignoring error. Name=";
const char* const kIgnoringErrorCode = ", code =";
const char* const kUpdatedErrorName = "Updated error name ";
const char* const kWithCode = " with code ";
const char* const kTo = " to ";
const char* const kNameCodeSeparator = " : ";
const char kQuote = '"';

// Ignore patterns compare the message as it is.
constexpr bool kFoldCase = false;

}  // namespace

ErrorRegistry::ErrorConfig::ErrorConfig(const ErrorConfiguration& configuration) : configuration_(configuration) {
    computeErrorBounds();
}

void ErrorRegistry::ErrorConfig::computeErrorBounds() {
    const auto& rules = configuration_.httperrorreturncodes();
    if (rules.empty()) {
        return;
    }
    lowerErrorBound_ = rules.Get(0).lowerbound();
    upperErrorBound_ = rules.Get(0).upperbound();
    for (const auto& rule : rules) {
        if (rule.lowerbound() < lowerErrorBound_) {
            lowerErrorBound_ = rule.lowerbound();
        }
        if (rule.upperbound() > upperErrorBound_) {
            upperErrorBound_ = rule.upperbound();
        }
    }
}

ErrorRegistry::ErrorRegistry(const Logger& logger) : logger_(logger) {}

void ErrorRegistry::updateConfiguration(const ErrorConfiguration& configuration) {
    config_.replace(ErrorConfig(configuration));
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kUsingErrorConfiguration << configuration.ShortDebugString();
}

bool ErrorRegistry::isIgnoredException(const std::string& message) const {
    if (message.empty()) {
        return false;
    }
    const auto config = config_.current();
    if (!config) {
        return false;
    }
    const naming::StringMatcher matcher(logger_);
    for (const auto& pattern : config->configuration().ignoreexceptionmsgpatterns()) {
        if (matcher.matches(message, pattern, kFoldCase)) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                << kRule << pattern.ShortDebugString() << kMatchesErrorMessage << kQuote << message << kQuote;
            return true;
        }
    }
    return false;
}

bool ErrorRegistry::updateErrorName(std::int32_t code, const std::string& name, std::string& newName,
                                    bool logRename) const {
    if (code == 0) {
        return false;
    }
    const auto config = config_.current();
    // An overall bound of 0 leaves every rule inactive.
    if (!config || config->lowerErrorBound() == 0 || config->upperErrorBound() == 0 ||
        code < config->lowerErrorBound() || code > config->upperErrorBound()) {
        return false;
    }
    for (const auto& rule : config->configuration().httperrorreturncodes()) {
        if (code < rule.lowerbound() || code > rule.upperbound()) {
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kRule << rule.ShortDebugString() << kMatchesErrorCode << code;
        if (rule.disable()) {
            newName.clear();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                << kIgnoringError << kQuote << name << kQuote << kIgnoringErrorCode << code;
            return true;
        }
        newName = rule.name() + kNameCodeSeparator + std::to_string(code);
        if (logRename) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kUpdatedErrorName << kQuote << name << kQuote
                                                             << kWithCode << code << kTo << kQuote << newName << kQuote;
        }
        return true;
    }
    return false;
}

int ErrorRegistry::getLoggingIgnoreType() const {
    const auto config = config_.current();
    if (!config) {
        return kLoggedErrorsRecorded;
    }
    const auto& configuration = config->configuration();
    if (!configuration.captureloggererrorandfatalmessages()) {
        return kLoggedErrorsIgnored;
    }
    return configuration.marktransactionaserroronerrormessagelog() ? kLoggedErrorsMarkTransaction
                                                                    : kLoggedErrorsRecorded;
}

}  // namespace agent
}  // namespace vln
