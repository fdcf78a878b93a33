/*
 * Turns public enumeration values into fixed texts, with a fallback after each switch because a C
 * caller can pass a number that matches no enumerator.
 */
#include "sdk/PublicEnumNames.h"

namespace vln {
namespace sdk {

namespace {

// These live at namespace scope because event_severity_to_name() returns references, which would
// dangle if they named local strings.
const std::string VLN_EVENT_SEVERITY_INFO_STRING = "INFO";
const std::string VLN_EVENT_SEVERITY_WARNING_STRING = "WARN";
const std::string VLN_EVENT_SEVERITY_ERROR_STRING = "ERROR";
const std::string EMPTY_STRING;

}  // namespace

std::string error_level_to_name(vln_error_level level) {
    switch (level) {
        case VLN_LEVEL_NOTICE:
            return "C++ Notice";
        case VLN_LEVEL_WARNING:
            return "C++ Warning";
        case VLN_LEVEL_ERROR:
            return "C++ Error";
    }
    // Kept outside the switch instead of under a default label, so compilers can still warn when a
    // new enumerator has no case.
    return "Unknown Error";
}

const std::string& event_severity_to_name(vln_event_severity severity) {
    switch (severity) {
        case VLN_EVENT_SEVERITY_INFO:
            return VLN_EVENT_SEVERITY_INFO_STRING;
        case VLN_EVENT_SEVERITY_WARNING:
            return VLN_EVENT_SEVERITY_WARNING_STRING;
        case VLN_EVENT_SEVERITY_ERROR:
            return VLN_EVENT_SEVERITY_ERROR_STRING;
    }
    return EMPTY_STRING;
}

}  // namespace sdk
}  // namespace vln
