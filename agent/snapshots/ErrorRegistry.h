#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ErrorMonitor.pb.h"
#include "agent/concurrency/SpinLockedConfig.h"
#include "agent/core/CompiledStringMatchList.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// The controller's error rules for one application agent state: which error messages are
// ignored, how an error with an HTTP status code is renamed or dropped, and how errors the
// application logs are treated. The rules are replaced whole on each configuration update
// while application threads query them; every query works on one whole copy, old or new.
// Without rules nothing is ignored or renamed and logged errors are recorded.
class ErrorRegistry {
public:
    using ErrorConfiguration = com::orrisant::ee::dto::pb::ErrorConfiguration;

    // What the queries read of one received configuration: its HTTP return code rules with their
    // overall span, so a status code outside every rule is turned away without scanning them,
    // the switches for logged errors, and its first kMaxIgnorePatterns ignore patterns (beyond, a
    // WARN), compiled once. The rest of the configuration is not kept.
    class ErrorConfig {
    public:
        ErrorConfig(const ErrorConfiguration& configuration, const Logger& logger);

        // The kept part of the configuration, its patterns in the order they were received.
        const ErrorConfiguration& configuration() const { return configuration_; }
        const naming::CompiledStringMatchList& ignorePatterns() const { return ignorePatterns_; }
        // Smallest lowerBound and largest upperBound over all rules; both 0 without rules.
        std::int32_t lowerErrorBound() const { return lowerErrorBound_; }
        std::int32_t upperErrorBound() const { return upperErrorBound_; }

    private:
        void computeErrorBounds();

        ErrorConfiguration configuration_;
        naming::CompiledStringMatchList ignorePatterns_;
        std::int32_t lowerErrorBound_ = 0;
        std::int32_t upperErrorBound_ = 0;
    };

    // Every error of the application is tested against each kept pattern.
    static constexpr std::size_t kMaxIgnorePatterns = 1000;

    // Answers of getLoggingIgnoreType.
    static constexpr int kLoggedErrorsIgnored = 0;
    static constexpr int kLoggedErrorsMarkTransaction = 1;
    static constexpr int kLoggedErrorsRecorded = 2;

    explicit ErrorRegistry(const Logger& logger);
    ErrorRegistry(const ErrorRegistry&) = delete;
    ErrorRegistry& operator=(const ErrorRegistry&) = delete;

    // Makes a configuration ready to install, on any thread and without the agent lock: the
    // patterns of a large one take long to copy, cut and compile, while every transaction start
    // waits for the lock.
    std::shared_ptr<const ErrorConfig> prepare(const ErrorConfiguration& configuration) const;
    // Installs a prepared configuration (an identical one is installed and logged again) and hands
    // back the one it replaces, for the caller to let go of after the agent lock; null at first.
    std::shared_ptr<const ErrorConfig> install(std::shared_ptr<const ErrorConfig> config);
    // Prepares and installs at once; the replaced configuration goes here.
    void updateConfiguration(const ErrorConfiguration& configuration);

    // True when a non-empty message matches one of the ignore patterns (case-sensitive).
    bool isIgnoredException(const std::string& message) const;

    // Applies the first HTTP return code rule covering the code. A disabled rule clears
    // newName (drop the error); any other sets it to the rule's name + " : " + code. False,
    // with newName untouched, when no rule applies. logRename logs only the rename itself.
    bool updateErrorName(std::int32_t code, const std::string& name, std::string& newName, bool logRename) const;

    // How errors the application logs are treated: kLoggedErrorsIgnored, kLoggedErrorsMarkTransaction
    // or kLoggedErrorsRecorded.
    int getLoggingIgnoreType() const;

private:
    const Logger& logger_;
    SpinLockedConfig<ErrorConfig> config_;
};

}  // namespace agent
}  // namespace vln
