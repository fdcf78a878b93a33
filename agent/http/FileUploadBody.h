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
std::string const& multipartContentType();

// tier + "_" + application + "_" + the UTC time in ISO-8601 extended form (microseconds only
// when not zero) + "_logs.zip".
std::string logArchiveFileName(utf8::string const& tierName, utf8::string const& applicationName,
                               boost::posix_time::ptime utcNow);

// The whole archive file, or nothing (and a WARN line) when it cannot be read.
std::optional<std::string> readLogArchive(Logger const& logger, std::string const& archivePath);

// The form: one part named fileName whose file name is fileName too, holding data.
std::string multipartBody(std::string const& fileName, std::string const& data);

}  // namespace http
}  // namespace agent
}  // namespace vln
