#include "agent/snapshots/DiagnosticCount.h"

#include <algorithm>
#include <utility>

namespace vln {
namespace agent {

ErrorDetail::ErrorDetail(std::string detailName, std::string message, std::string detailText)
    : detailName(std::move(detailName)), message(std::move(message)), detailText(std::move(detailText)) {}

bool ErrorDetail::matches(std::string const& name, std::string const& msg, std::string const& text) const {
    return detailName == name && message == msg && detailText == text;
}

void DiagnosticCount::addErrorDetail(std::string const& detailName, std::string const& message,
                                     std::string const& detailText) {
    ++count;
    const bool known = std::any_of(errorDetails.begin(), errorDetails.end(), [&](ErrorDetail const& detail) {
        return detail.matches(detailName, message, detailText);
    });
    if (!known) {
        errorDetails.emplace_back(detailName, message, detailText);
    }
}

}  // namespace agent
}  // namespace vln
