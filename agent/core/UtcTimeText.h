#pragma once

#include <ctime>
#include <string>

namespace vln {
namespace agent {

// The UTC date and time of seconds since the epoch as an ASN.1 GeneralizedTime text,
// "YYYYMMDDHHMMSSZ", reckoned from the calendar: the C library's gmtime_r takes its time-zone
// lock, which a thread of the library takes only inside the fork gate.
std::string utcGeneralizedTime(std::time_t seconds);

}  // namespace agent
}  // namespace vln
