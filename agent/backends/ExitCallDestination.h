#pragma once

#include <sstream>
#include <string>

#include "agent/metrics/ExitCallCustomMetricCategory.h"

namespace vln {
namespace agent {

class Backend;

namespace metrics {

// The backend's destination as the exit-call and tier exit-call paths write it after "To:".
std::string exitCallDestination(const Backend& backend);

// The category piece of the backend, tier exit-call and exit-call paths: the category name and
// one blank, nothing for NONE.
void appendCategoryPiece(std::ostringstream& out, ExitCallCustomMetricCategory category);

}  // namespace metrics
}  // namespace agent
}  // namespace vln
