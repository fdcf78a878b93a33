// The file logger's JSON configuration: no tree deeper than the bound is accepted, the reader
// and the configuration fail only with their own errors, and every level read is one of the
// six.

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/core/BoundedJson.h"
#include "agent/core/LoggingConfig.h"
#include "fuzz/FuzzSupport.h"

namespace {

using vln::agent::LogLevel;
using vln::fuzz::check;

// Levels of the tree below its root: each array or object read adds one.
int depthOf(const boost::property_tree::ptree& tree) {
    int deepest = 0;
    for (const auto& child : tree) {
        deepest = std::max(deepest, 1 + depthOf(child.second));
    }
    return deepest;
}

bool isLevel(LogLevel level) { return level >= LogLevel::TRACE && level <= LogLevel::FATAL; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    try {
        tree = vln::agent::readBoundedJson(text);
    } catch (const boost::property_tree::json_parser_error&) {
        return 0;
    }
    check(depthOf(tree) <= vln::agent::kMaxJsonNesting, "no tree deeper than the bound is accepted");
    try {
        const vln::agent::LoggingConfig config(tree);
        for (const auto& rule : config.rules) {
            check(!rule.first.empty() && isLevel(rule.second), "every rule names a component and a level");
        }
        for (const auto& sink : config.logFiles) {
            check(isLevel(sink.level), "every sink has one of the six levels");
        }
    } catch (const boost::property_tree::ptree_error&) {
        // A member of the wrong kind ("max_size": "big") refuses the configuration; the logger
        // then switches logging off.
    }
    return 0;
}
