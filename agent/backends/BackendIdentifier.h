#pragma once

#include <string>

#include "agent/backends/IdentifyingProperties.h"

namespace vln {
namespace agent {

// The backend that the naming rules made of one exit call.
struct BackendIdentifier {
    // Empty when the rules could not identify the backend.
    std::string displayName;
    // Only the properties that identify the backend.
    IdentifyingProperties properties;
    bool correlationEnabled = true;
};

}  // namespace agent
}  // namespace vln
