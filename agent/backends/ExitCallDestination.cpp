/*
 * Builds two pieces of metric path text: a backend's destination, which the backend itself
 * generates from the four templates below, and the category prefix.
 */
#include "agent/backends/ExitCallDestination.h"

#include "agent/backends/Backend.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kDestinationUnresolvedFormat = "{[UNRESOLVED][%1%]}";
const char* const kDestinationComponentFormat = "%1%";
const char* const kDestinationCrossAppFormat = "App:%1%";
const char* const kDestinationFederatedFormat = "ExApp:%1%";
const char* const kCategorySeparator = " ";

}  // namespace

std::string exitCallDestination(const Backend& backend) {
    // All four arguments have the same type, so the compiler accepts them in a wrong order.
    return backend.generateDestination(kDestinationUnresolvedFormat, kDestinationComponentFormat,
                                       kDestinationCrossAppFormat, kDestinationFederatedFormat);
}

// The blank goes out only together with a name, so NONE leaves no stray space.
void appendCategoryPiece(std::ostringstream& out, ExitCallCustomMetricCategory category) {
    if (category != ExitCallCustomMetricCategory::NONE) {
        out << exitCallCustomMetricCategory(category) << kCategorySeparator;
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
