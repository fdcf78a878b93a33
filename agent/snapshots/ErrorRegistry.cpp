/*
 * Turns a received error configuration into a read-only set of rules and answers from it whether a
 * message is ignored, how an error code is renamed or dropped, and how logged errors count.
 * prepare does the slow work of copying, cutting and compiling; install then swaps the result into
 * config_ and returns the one before it. A query takes one shared_ptr from config_ and reads
 * through it to the end, so an install in between can neither mix two rule sets nor free the one
 * in use.
 */
#include "agent/snapshots/ErrorRegistry.h"

#include <algorithm>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kUsingErrorConfiguration = "Using error configuration ";
const char* const kMatchesErrorMessage = "Rule %1% matches error message \"%2%\"";
const char* const kMatchesErrorCode = "Rule %1% matches error code %2%";
const char* const kIgnoringError = "Ignoring error. Name=\"%1%\", code =%2%";
const char* const kUpdatedErrorName = "Updated error name \"%1%\" with code %2% to \"%3%\"";
const char* const kNameCodeSeparator = " : ";
const char* const kTooManyPatterns =
    "Error configuration lists %1% ignore patterns, more than the limit of %2%: only the first %2% are kept";

}  // namespace

namespace {

// The part of a configuration the queries read; the patterns up to the limit.
ErrorRegistry::ErrorConfiguration keptPart(const ErrorRegistry::ErrorConfiguration& configuration,
                                           const Logger& logger) {
    ErrorRegistry::ErrorConfiguration kept;
    *kept.mutable_httperrorreturncodes() = configuration.httperrorreturncodes();
    // The two switches are copied only when present, so the kept copy can still tell an unset
    // switch from one that was set to false.
    if (configuration.has_captureloggererrorandfatalmessages()) {
        kept.set_captureloggererrorandfatalmessages(configuration.captureloggererrorandfatalmessages());
    }
    if (configuration.has_marktransactionaserroronerrormessagelog()) {
        kept.set_marktransactionaserroronerrormessagelog(configuration.marktransactionaserroronerrormessagelog());
    }
    const auto& patterns = configuration.ignoreexceptionmsgpatterns();
    const auto listed = static_cast<std::size_t>(patterns.size());
    if (listed > ErrorRegistry::kMaxIgnorePatterns) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTooManyPatterns) % listed % ErrorRegistry::kMaxIgnorePatterns;
    }
    // With 1200 patterns listed, the WARN above is logged and keptCount becomes 1000; with 3
    // listed it stays 3. The limit also keeps the cast to protobuf's int index within range.
    const auto keptCount = static_cast<int>(std::min(listed, ErrorRegistry::kMaxIgnorePatterns));
    kept.mutable_ignoreexceptionmsgpatterns()->Reserve(keptCount);
    for (int i = 0; i < keptCount; ++i) {
        *kept.add_ignoreexceptionmsgpatterns() = patterns.Get(i);
    }
    return kept;
}

// The result has one entry per kept pattern, in the same order. isIgnoredException depends on
// this: it uses the position of a match to find the pattern's text in the configuration.
std::vector<std::unique_ptr<const naming::CompiledStringMatch>> compileIgnorePatterns(
    const ErrorRegistry::ErrorConfiguration& kept, const Logger& logger) {
    std::vector<std::unique_ptr<const naming::CompiledStringMatch>> compiled;
    compiled.reserve(static_cast<std::size_t>(kept.ignoreexceptionmsgpatterns_size()));
    for (const auto& pattern : kept.ignoreexceptionmsgpatterns()) {
        compiled.push_back(std::make_unique<const naming::CompiledStringMatch>(pattern, logger));
    }
    return compiled;
}

}  // namespace

// configuration_ has to stay declared before ignorePatterns_ in the class, because members are
// initialised in declaration order and the patterns are compiled from the copy already cut to the
// limit, not from the argument.
ErrorRegistry::ErrorConfig::ErrorConfig(const ErrorConfiguration& configuration, const Logger& logger)
    : configuration_(keptPart(configuration, logger)), ignorePatterns_(compileIgnorePatterns(configuration_, logger)) {
    computeErrorBounds();
}

// Computes the span that lets updateErrorName turn most foreign codes away early. Rules 400-404
// and 500-503 give 400 to 503; a code in the gap, such as 450, passes the span check and is
// rejected by the scan of the rules.
void ErrorRegistry::ErrorConfig::computeErrorBounds() {
    const auto& rules = configuration_.httperrorreturncodes();
    if (rules.empty()) {
        return;
    }
    // Seeded from the first rule and not from the initial 0: with positive bounds the minimum
    // would otherwise stay 0, which updateErrorName treats as having no active rule.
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

std::shared_ptr<const ErrorRegistry::ErrorConfig> ErrorRegistry::prepare(
    const ErrorConfiguration& configuration) const {
    // Compiled here, before the configuration is applied, never on an application thread.
    return std::make_shared<const ErrorConfig>(configuration, logger_);
}

std::shared_ptr<const ErrorRegistry::ErrorConfig> ErrorRegistry::install(std::shared_ptr<const ErrorConfig> config) {
    // Logged before the swap because config is moved from in the return statement. The pointer is
    // dereferenced here, so callers must not pass null.
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << kUsingErrorConfiguration << config->configuration().ShortDebugString();
    return config_.replace(std::move(config));
}

void ErrorRegistry::updateConfiguration(const ErrorConfiguration& configuration) { install(prepare(configuration)); }

bool ErrorRegistry::isIgnoredException(const std::string& message) const {
    // An empty message is answered before the patterns are asked, so a pattern that would match
    // empty text cannot cause it to be ignored.
    if (message.empty()) {
        return false;
    }
    const auto config = config_.current();
    if (!config) {
        return false;
    }
    const std::optional<std::size_t> rule = config->ignorePatterns().firstMatch(message);
    if (!rule) {
        return false;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kMatchesErrorMessage) %
               config->configuration().ignoreexceptionmsgpatterns(static_cast<int>(*rule)).ShortDebugString() % message;
    return true;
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
    // Rules are tried in received order and the first one covering the code decides; both bounds
    // are inclusive. With 400-499 listed before 404-404, code 404 is handled by the wider rule and
    // the narrower one is not reached.
    for (const auto& rule : config->configuration().httperrorreturncodes()) {
        if (code < rule.lowerbound() || code > rule.upperbound()) {
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kMatchesErrorCode) % rule.ShortDebugString() % code;
        // Returning true with an empty newName is the signal to drop the error, so a caller has to
        // look at both. A rename cannot be mistaken for it, since the separator and the code are
        // appended even to an empty rule name: name "Server" and code 503 give "Server : 503".
        if (rule.disable()) {
            newName.clear();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kIgnoringError) % name % code;
            return true;
        }
        newName = rule.name() + kNameCodeSeparator + std::to_string(code);
        if (logRename) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                << boost::format(kUpdatedErrorName) % name % code % newName;
        }
        return true;
    }
    return false;
}

// The capture switch is tested first: when it is off, logged errors are ignored whatever the
// marking switch says. Having no configuration at all is a different case from having one with the
// switch off, and counts as recorded.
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
