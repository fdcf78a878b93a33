#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/Clock.h"

namespace vln {
namespace sdk {

// Builds the end-user-monitoring cookie text that the application sets on its web response,
// from the (name, value) fields the agent core supplies for one business transaction.
class EumCookie {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // The expiry is counted from the clock's wall time.
    explicit EumCookie(const agent::Clock& clock = agent::systemClock());

    // The whole cookie text; empty when there are no fields. lengthText only contributes
    // its byte length; an empty path stands for "/".
    std::string build(const Fields& fields, bool secure, const std::string& lengthText, const std::string& path) const;

    static void appendSubCookies(const Fields& fields, std::ostream& out);
    void appendExpiry(std::ostream& out) const;
    // Appends now + delay in the cookie date format, always in English and UTC.
    void appendGMTWithDelay(std::uint32_t delaySeconds, std::ostream& out) const;

private:
    const agent::Clock& clock_;
};

}  // namespace sdk
}  // namespace vln
