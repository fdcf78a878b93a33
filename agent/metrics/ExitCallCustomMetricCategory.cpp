#include "agent/metrics/ExitCallCustomMetricCategory.h"

#include <array>
#include <cstddef>

namespace vln {
namespace agent {
namespace metrics {

namespace {

// Indexed by the category's value.
const std::array<std::string, 4> categoryNames = {"READ", "WRITE", "READ_WRITE", "MISC"};
const std::string kNoCategory;

}  // namespace

ExitCallCustomMetricCategory exitCallCustomMetricCategory(const std::string& name) {
    for (std::size_t index = 0; index < categoryNames.size(); ++index) {
        if (categoryNames[index] == name) {
            return static_cast<ExitCallCustomMetricCategory>(index);
        }
    }
    return ExitCallCustomMetricCategory::NONE;
}

const std::string& exitCallCustomMetricCategory(ExitCallCustomMetricCategory category) {
    // Compared as unsigned, so that a negative value cast in is out of range too.
    const auto index = static_cast<std::uint32_t>(category);
    return index < categoryNames.size() ? categoryNames[index] : kNoCategory;
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
