#include "sdk/EumCookie.h"

#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vln {
namespace sdk {
namespace {

const char* const kCookieName = "VLRUM_BTa";
const char* const kLengthField = "R";
const char* const kPathAttribute = "Path";
const char* const kDefaultPath = "/";
const char* const kExpiresAttribute = "Expires";
const char* const kSecureAttribute = "Secure";
const std::uint32_t EXPIRY_DELAY_SECONDS = 30;

// The cookie date format requires the English names whatever locale the host process runs
// in, so they are not taken from the C library's locale-dependent formatting.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDateFormat = "%s, %02d-%s-%04d %02d:%02d:%02d GMT";
const std::size_t DATE_BUFFER_SIZE = 32;

}  // namespace

EumCookie::EumCookie(const agent::Clock& clock) : clock_(clock) {}

std::string EumCookie::build(const Fields& fields, bool secure, const std::string& lengthText,
                             const std::string& path) const {
    if (fields.empty()) {
        return {};
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << kCookieName << '=' << kLengthField << ':' << lengthText.size();
    appendSubCookies(fields, out);
    out << ';' << kPathAttribute << '=' << (path.empty() ? kDefaultPath : path.c_str());
    out << ';';
    appendExpiry(out);
    if (secure) {
        out << ';' << kSecureAttribute;
    }
    return out.str();
}

void EumCookie::appendSubCookies(const Fields& fields, std::ostream& out) {
    for (const auto& field : fields) {
        out << '|' << field.first << ':' << field.second;
    }
}

void EumCookie::appendExpiry(std::ostream& out) const {
    out << kExpiresAttribute << '=';
    appendGMTWithDelay(EXPIRY_DELAY_SECONDS, out);
}

void EumCookie::appendGMTWithDelay(std::uint32_t delaySeconds, std::ostream& out) const {
    const std::chrono::system_clock::time_point now{std::chrono::milliseconds(clock_.wallMillis())};
    const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(now + std::chrono::seconds(delaySeconds));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(expiry);
    // Reckoned from the calendar, not with gmtime_r, which takes the C library's time-zone lock:
    // a child forked while this thread held it would wait for it at its first log line.
    std::tm utc{};
    try {
        utc = boost::posix_time::to_tm(boost::posix_time::from_time_t(seconds));
    } catch (const std::out_of_range&) {
        return;
    }
    char buffer[DATE_BUFFER_SIZE];
    const int written = std::snprintf(buffer, sizeof buffer, kDateFormat, kWeekdays[utc.tm_wday], utc.tm_mday,
                                      kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof buffer) {
        return;
    }
    out << buffer;
}

}  // namespace sdk
}  // namespace vln
