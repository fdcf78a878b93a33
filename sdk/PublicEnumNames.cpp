#include "sdk/PublicEnumNames.h"

namespace vln {
namespace sdk {

namespace {

const std::string kVlnEventSeverityInfoString = "INFO";
const std::string kVlnEventSeverityWarningString = "WARN";
const std::string kVlnEventSeverityErrorString = "ERROR";
const std::string kEmptyString;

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
    return "Unknown Error";
}

const std::string& event_severity_to_name(vln_event_severity severity) {
    switch (severity) {
        case VLN_EVENT_SEVERITY_INFO:
            return kVlnEventSeverityInfoString;
        case VLN_EVENT_SEVERITY_WARNING:
            return kVlnEventSeverityWarningString;
        case VLN_EVENT_SEVERITY_ERROR:
            return kVlnEventSeverityErrorString;
    }
    return kEmptyString;
}

}  // namespace sdk
}  // namespace vln
