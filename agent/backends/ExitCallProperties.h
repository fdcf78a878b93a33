#pragma once

#include <string>

#include "agent/backends/IdentifyingProperties.h"

namespace vln {
namespace agent {

// What an exit call says about the backend it calls; the backend registry finds or creates
// the backend from it. The subtype is never empty by the time an exit call is built: the
// exit point type stands in for a missing one.
struct ExitCallProperties {
    std::string exitPointType;
    std::string exitPointSubType;
    IdentifyingProperties properties;
    // The creator's name for the backend; may be empty.
    std::string displayName;
    // True: the backend naming rules pick the identifying properties, display name and
    // correlation flag. False: the exit call's own properties are the backend's identity.
    bool applyNamingRules = false;
};

}  // namespace agent
}  // namespace vln
