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

bool ErrorDetail::matches(std::string const& name, std::string const& msg, std::string const& text,
                          Reported const& error) const {
    return detailName == name && message == msg && detailText == text && reported == error;
}

void DiagnosticCount::addErrorDetail(std::string const& detailName, std::string const& message,
                                     std::string const& detailText, ErrorDetail::Reported reported) {
    ++count;
    const bool known = std::any_of(errorDetails.begin(), errorDetails.end(), [&](ErrorDetail const& detail) {
        return detail.matches(detailName, message, detailText, reported);
    });
    if (!known) {
        errorDetails.emplace_back(detailName, message, detailText, std::move(reported));
    }
}

}  // namespace agent
}  // namespace vln
