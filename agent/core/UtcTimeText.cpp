#include "agent/core/UtcTimeText.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vln {
namespace agent {

namespace {
// Appends value's last width decimal digits, with leading zeros.
void appendDigits(std::string& text, long value, int width) {
    text.append(static_cast<std::string::size_type>(width), '0');
    for (auto digit = text.rbegin(); width > 0; --width, ++digit, value /= 10) {
        *digit = static_cast<char>('0' + value % 10);
    }
}
}  // namespace

std::string utcGeneralizedTime(std::time_t seconds) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::ptime moment = epoch + boost::posix_time::seconds(seconds);
    const boost::gregorian::date::ymd_type date = moment.date().year_month_day();
    const boost::posix_time::time_duration time = moment.time_of_day();
    std::string text;
    text.reserve(sizeof "YYYYMMDDHHMMSSZ");
    appendDigits(text, date.year, 4);
    appendDigits(text, date.month, 2);
    appendDigits(text, date.day, 2);
    appendDigits(text, time.hours(), 2);
    appendDigits(text, time.minutes(), 2);
    appendDigits(text, time.seconds(), 2);
    text.push_back('Z');
    return text;
}

}  // namespace agent
}  // namespace vln
