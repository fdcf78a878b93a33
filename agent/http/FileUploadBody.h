#pragma once

#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "agent/core/Logger.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {
namespace http {

// The pieces of a log archive upload: a multipart form with one part holding the archive.

// "multipart/form-data; boundary=" and the boundary the body uses.
const std::string& multipartContentType();

// tier + "_" + application + "_" + the UTC time in ISO-8601 extended form (microseconds only
// when not zero) + "_logs.zip".
std::string logArchiveFileName(const utf8::string& tierName, const utf8::string& applicationName,
                               boost::posix_time::ptime utcNow);

// The whole archive file, or nothing (and a WARN line) when it cannot be read.
std::optional<std::string> readLogArchive(const Logger& logger, const std::string& archivePath);

// The form: one part named fileName whose file name is fileName too, holding data.
std::string multipartBody(const std::string& fileName, const std::string& data);

}  // namespace http
}  // namespace agent
}  // namespace vln
