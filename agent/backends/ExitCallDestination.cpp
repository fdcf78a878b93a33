#include "agent/backends/ExitCallDestination.h"

#include "agent/backends/Backend.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kUnresolvedFormat = "{[UNRESOLVED][%1%]}";
const char* const kComponentFormat = "%1%";
const char* const kCrossAppFormat = "App:%1%";
const char* const kFederatedFormat = "ExApp:%1%";
const char* const kCategorySeparator = " ";

}  // namespace

std::string exitCallDestination(const Backend& backend) {
    return backend.generateDestination(kUnresolvedFormat, kComponentFormat, kCrossAppFormat, kFederatedFormat);
}

void appendCategoryPiece(std::ostringstream& out, ExitCallCustomMetricCategory category) {
    if (category != ExitCallCustomMetricCategory::NONE) {
        out << exitCallCustomMetricCategory(category) << kCategorySeparator;
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
