#include "agent/core/UtcTimeText.h"

#include <cstddef>
#include <cstdio>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vln {
namespace agent {

namespace {
// Room for the six numbers at their widest ("-2147483648"), the 'Z' and the end: the text is
// never cut, whatever the values.
constexpr std::size_t kTextCapacity = 6 * 11 + 1 + 1;
}  // namespace

std::string utcGeneralizedTime(std::time_t seconds) {
    const std::tm utc = boost::posix_time::to_tm(boost::posix_time::from_time_t(seconds));
    char text[kTextCapacity];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

}  // namespace agent
}  // namespace vln
