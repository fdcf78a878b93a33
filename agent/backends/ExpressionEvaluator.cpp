/*
 * Holds the parts of expression evaluation that need no template parameters: the name literals
 * carry and the logging of failed patterns.
 */
#include "agent/backends/ExpressionEvaluator.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace expression_detail {

namespace {
// Property names are upper-cased before lookup, so none can equal this lower-case one.
const std::string kLiteralName = "_default";
const char* const kRegexFailed = "Could not apply the regular expression \"%1%\": %2%";
}  // namespace

const std::string& literalName() { return kLiteralName; }

void logRegexFailure(const Logger& logger, const std::string& pattern, const char* what) {
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kRegexFailed) % pattern % what;
}

}  // namespace expression_detail
}  // namespace agent
}  // namespace vln
