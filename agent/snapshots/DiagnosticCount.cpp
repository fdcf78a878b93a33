/*
 * Counts how often a diagnostic occurred in one request while storing each distinct combination of
 * name, message, text and reported error once.
 */
#include "agent/snapshots/DiagnosticCount.h"

#include <algorithm>
#include <utility>

namespace vln {
namespace agent {

ErrorDetail::ErrorDetail(std::string detailName, std::string message, std::string detailText, Reported reported)
    : detailName(std::move(detailName)),
      message(std::move(message)),
      detailText(std::move(detailText)),
      reported(std::move(reported)) {}

bool ErrorDetail::matches(const std::string& name, const std::string& msg, const std::string& text,
                          const Reported& error) const {
    return detailName == name && message == msg && detailText == text && reported == error;
}

void DiagnosticCount::addErrorDetail(const std::string& detailName, const std::string& message,
                                     const std::string& detailText, ErrorDetail::Reported reported) {
    ++count;
    // A linear scan, so its cost grows with the distinct details already kept; a repeat raises the
    // count but leaves the list alone.
    const bool known = std::any_of(errorDetails.begin(), errorDetails.end(), [&](const ErrorDetail& detail) {
        return detail.matches(detailName, message, detailText, reported);
    });
    if (!known) {
        // The move has to come after the scan, which still reads the reported error.
        errorDetails.emplace_back(detailName, message, detailText, std::move(reported));
    }
}

}  // namespace agent
}  // namespace vln
