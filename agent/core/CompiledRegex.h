#pragma once

#include <string>

#include <boost/regex.hpp>

namespace vln {
namespace agent {

// Compiles a regular expression inside the fork gate (agent/concurrency/ForkGate.h). Boost.Regex
// fetches the traits of every new expression from a cache behind one process-wide mutex of its
// own, which it does not make fork-safe: a child forked while another thread compiled would wait
// for that mutex for ever at its own first expression (its init's log sinks compile some). A
// fork waits for a compile under way, as for a log line. Throws boost::regex_error for a pattern
// the library refuses.
boost::regex compileRegex(const std::string& pattern, boost::regex::flag_type flags = boost::regex::perl);

}  // namespace agent
}  // namespace vln
