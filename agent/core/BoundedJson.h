#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace vln {
namespace agent {

// The JSON reader descends once per nested array or object, on the caller's stack; a deeply
// nested text would overflow it long before the reader could report anything. No JSON text
// the agent reads needs more than a few levels.
constexpr int kMaxJsonNesting = 64;

// Reads a JSON text into a property tree. Throws boost::property_tree::json_parser_error for a
// text that is not JSON, and for one nested deeper than kMaxJsonNesting, which the reader is
// then never given.
boost::property_tree::ptree readBoundedJson(const std::string& text);

}  // namespace agent
}  // namespace vln
