#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "agent/backends/IdentifyingProperties.h"

namespace vln {
namespace agent {

// A backend the discovery limit refused, with the number of calls refused under its name.
struct DroppedBackend {
    std::string displayName;
    std::string exitType;
    std::string exitSubType;
    IdentifyingProperties properties;
    std::uint64_t count;
};

// "DroppedBackend{Display Name= <name>, count=<n>, identifyingProperties=<properties>,
// exitType=<type>, exitSubType=<subtype>}"
std::ostream& operator<<(std::ostream& os, const DroppedBackend& backend);

}  // namespace agent
}  // namespace vln
