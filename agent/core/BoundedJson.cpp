#include "agent/core/BoundedJson.h"

// The JSON reader still includes boost's old bind header; keep its placeholders where they
// always were and its deprecation note out of the build.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <sstream>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace vln {
namespace agent {

namespace {
const char* const kTooDeeplyNested = "JSON nesting deeper than the supported depth of %1%";

// Walks the text's brackets outside strings; the reader itself rejects whatever else is wrong.
bool nestedTooDeeply(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNesting) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}
}  // namespace

boost::property_tree::ptree readBoundedJson(const std::string& text) {
    if (nestedTooDeeply(text)) {
        throw boost::property_tree::json_parser_error((boost::format(kTooDeeplyNested) % kMaxJsonNesting).str(), "", 0);
    }
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace agent
}  // namespace vln
