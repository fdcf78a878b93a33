#pragma once

// The texts under which the public enumerations reach the agent core.

#include <string>

#include "velanor.h"

namespace vln {
namespace sdk {

// "C++ Notice", "C++ Warning", "C++ Error", or "Unknown Error" for any other value.
std::string error_level_to_name(vln_error_level level);

// "INFO", "WARN", "ERROR", or the empty text for any other value.
const std::string& event_severity_to_name(vln_event_severity severity);

}  // namespace sdk
}  // namespace vln
