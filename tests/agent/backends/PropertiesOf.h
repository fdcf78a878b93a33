#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/backends/IdentifyingProperties.h"

namespace vln {
namespace test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The identifying properties of name/value pairs, added in their order.
inline agent::IdentifyingProperties propertiesOf(const Pairs& pairs) {
    agent::IdentifyingProperties properties;
    for (const auto& pair : pairs) {
        properties.addProperty(pair.first, pair.second);
    }
    return properties;
}

}  // namespace test
}  // namespace vln
