#pragma once

#include <cstdint>
#include <string>

namespace vln {
namespace agent {
namespace metrics {

// The category that the exit-call and backend containers write before each leaf of their
// metric paths, followed by one blank. NONE writes nothing.
enum class ExitCallCustomMetricCategory : std::int32_t { READ = 0, WRITE = 1, READ_WRITE = 2, MISC = 3, NONE = 4 };

// The category whose name is exactly the text (case-sensitive); any other text gives NONE.
ExitCallCustomMetricCategory exitCallCustomMetricCategory(const std::string& name);
// The category's name; NONE and every value out of range give the empty text.
const std::string& exitCallCustomMetricCategory(ExitCallCustomMetricCategory category);

}  // namespace metrics
}  // namespace agent
}  // namespace vln
