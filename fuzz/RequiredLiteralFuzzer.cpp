// A regular expression as the controller sends it in a match condition or an ignore rule, and a
// text it is tried on: whenever the regex library finds a match, the text holds the literal that
// the search prefilter requires, so no search that would succeed is skipped.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "agent/core/RequiredLiteral.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Longer patterns and texts add only time: what breaks a literal shows in a few characters.
constexpr std::size_t kMaxPatternLength = 200;
constexpr std::size_t kMaxTextLength = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> input = vln::fuzz::fields(data, size, 2);
    const std::string& pattern = input[0];
    const std::string& text = input[1];
    if (pattern.size() > kMaxPatternLength || text.size() > kMaxTextLength) {
        return 0;
    }
    const std::string literal = vln::agent::naming::longestRequiredLiteral(pattern);
    // As the agent compiles them.
    boost::regex expression;
    try {
        expression.assign(pattern, boost::regex::perl);
    } catch (const boost::regex_error&) {
        return 0;
    }
    bool found = false;
    try {
        found = boost::regex_search(text, expression);
    } catch (const std::runtime_error&) {
        return 0;
    }
    vln::fuzz::check(!found || text.find(literal) != std::string::npos,
                     "a text the expression matches holds the required literal");
    return 0;
}
