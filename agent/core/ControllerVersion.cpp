/*
 * Parses the controller's version text into numbers and derives from them which features it
 * supports. The text constructor starts at zero and lets parseVersionStr() fill in what it can
 * read; the numeric constructor builds the thresholds below, against which
 * ControllerCompatibilities::update() compares a version. Comparisons go by major, minor and
 * patch, leaving the hotfix out.
 */
#include "agent/core/ControllerVersion.h"

#include <exception>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "agent/core/CompiledRegex.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NullLogger.h"

namespace vln {
namespace agent {

namespace {

const std::string kVersionSegment = "\\d+";
const std::string kVersionDelimiter = "-";
const std::string kOneOrNoneDelimiter = "?";
// (\d+)-(\d+)-(\d+)(-\d+)?
const std::string kVersionRegexStr = "(" + kVersionSegment + ")" + kVersionDelimiter + "(" + kVersionSegment + ")" +
                                     kVersionDelimiter + "(" + kVersionSegment + ")" + "(" + kVersionDelimiter +
                                     kVersionSegment + ")" + kOneOrNoneDelimiter;

const char* const kInitialText = "0.0.0";
const char* const kTextSeparator = ".";
const char* const kRegexMatchFailed = "Regex match failed on controller version string \"%1%\"";
const char* const kHotfixTooShort =
    "Hotfix version in controller version string too short. Controller version=\"%1%\", hotfix version=\"%2%\"";
const char* const kErrorParsing = "Error parsing values in controller version \"%1%\"";

const std::string kDotNetAgent = "DOT_NET_APP_AGENT";
// Must stay above the thresholds, which are constructed with it: objects at namespace scope in one
// file are initialized in order of declaration.
const NullLogger kEmptyLogger;
const ControllerVersion kMinCompatibleStackTrace(4, 5, 0, kEmptyLogger);
// The patch level matters here: 4.5.10 reaches the general threshold of 4.5.0 but not this one.
const ControllerVersion kMinDotNetCompatibleStackTrace(4, 5, 15, kEmptyLogger);
const ControllerVersion kMinCompatibleCppTypeCallGraph(21, 5, 0, kEmptyLogger);

// Searches without letting a failure of the regex engine out: a text it cannot handle
// (pathologically long runs of digits) counts as not matching. The expression is compiled for
// each search, inside the fork gate, as a compile at load could be caught by a fork of another
// thread of a host that loads the library with dlopen. A version is parsed once per configuration
// answer of the controller.
bool searchVersion(const std::string& text, boost::smatch& match) {
    try {
        // A search rather than a full match, so surrounding text is tolerated: "v21-5-0-12" still
        // yields 21, 5, 0 and "-12". The match holds iterators into the text, which must therefore
        // outlive it.
        return boost::regex_search(text, match, compileRegex(kVersionRegexStr));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// A text that does not match leaves these zeros in place, so the version compares below every
// threshold in this file.
ControllerVersion::ControllerVersion(const std::string& versionText, const Logger& logger)
    : logger_(logger), major_(0), minor_(0), patch_(0), hotfix_(0), text_(kInitialText) {
    parseVersionStr(versionText);
}

ControllerVersion::ControllerVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, const Logger& logger)
    : logger_(logger), major_(major), minor_(minor), patch_(patch), hotfix_(0) {}

// For example, "21-5-0-12" gives 21, 5 and 0, the text "21.5.0" and hotfix 12.
void ControllerVersion::parseVersionStr(const std::string& versionText) {
    boost::smatch match;
    if (!searchVersion(versionText, match)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRegexMatchFailed) % versionText;
        return;
    }
    try {
        // The conversion throws for digits that do not fit 32 bits, and the parts assigned before
        // that keep their values.
        major_ = boost::lexical_cast<std::int32_t>(match.str(1));
        minor_ = boost::lexical_cast<std::int32_t>(match.str(2));
        patch_ = boost::lexical_cast<std::int32_t>(match.str(3));
        text_ =
            std::to_string(major_) + kTextSeparator + std::to_string(minor_) + kTextSeparator + std::to_string(patch_);

        // The fourth group is optional and includes its delimiter, so when present it has at least
        // two characters.
        const std::string hotfix = match[4].matched ? match.str(4) : std::string();
        if (hotfix.size() > 1) {
            // Skips the delimiter, which would otherwise be read as a minus sign.
            hotfix_ = boost::lexical_cast<std::int32_t>(hotfix.substr(1));
        } else {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kHotfixTooShort) % versionText % hotfix;
        }
    } catch (const boost::bad_lexical_cast&) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kErrorParsing) % versionText;
    }
}

// The first part that differs decides: 4.10.0 is above 4.5.15 because 10 exceeds 5, and the patch
// is not looked at.
bool ControllerVersion::operator<(const ControllerVersion& other) const {
    if (major_ != other.major_) {
        return major_ < other.major_;
    }
    if (minor_ != other.minor_) {
        return minor_ < other.minor_;
    }
    return patch_ < other.patch_;
}

// Compares the same parts as operator<, so that neither of two equal versions is less than the
// other; 4-5-0-1 equals 4-5-0-2.
bool ControllerVersion::operator==(const ControllerVersion& other) const {
    return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_;
}

bool ControllerVersion::operator>=(const ControllerVersion& other) const { return !(*this < other); }

// Each call overwrites both flags, so an older version turns features off again. With 21-4-9 stack
// traces are supported but the C++ type in call graphs is not, as 4 is below the 5 of 21.5.0.
void ControllerCompatibilities::update(const ControllerVersion& version) {
    const ControllerVersion& stackTraceThreshold =
        agentType_ == kDotNetAgent ? kMinDotNetCompatibleStackTrace : kMinCompatibleStackTrace;
    stackTracesSupported_.store(version >= stackTraceThreshold);
    cppTypeInCallGraphSupported_.store(version >= kMinCompatibleCppTypeCallGraph);
}

}  // namespace agent
}  // namespace vln
