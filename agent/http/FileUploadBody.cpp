/*
 * Prepares a log archive for upload: one function names it, one reads it from disk and one wraps
 * it in a multipart form. The functions share only constants and work on whole strings in memory,
 * so archive and body exist side by side while the form is built.
 */
#include "agent/http/FileUploadBody.h"

#include <ios>
#include <istream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/core/InputFile.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kFileNameSuffix = "_logs.zip";
const char* const kReadFailed = "Failed to read log file archive ";
const char* const kDelimiterStart = "\r\n--";
const char* const kDisposition = "\r\nContent-Disposition: form-data; name=";
const char* const kFileNameAttribute = "; filename=";
const char* const kContentLength = "\r\nContent-Length: ";
const char* const kPartContentType = "\r\nContent-Type: application/octet-stream";
const char* const kHeaderEnd = "\r\n\r\n";
const char* const kCloseDelimiterEnd = "--\r\n";
}  // namespace

const std::string& multipartContentType() {
    // Never destroyed: see protobufContentType.
    static const std::string* const contentType = new std::string(kContentTypeMultipart);
    return *contentType;
}

std::string logArchiveFileName(const utf8::string& tierName, const utf8::string& applicationName,
                               boost::posix_time::ptime utcNow) {
    std::string name(tierName.c_str());
    name += '_';
    name += applicationName.c_str();
    name += '_';
    name += boost::posix_time::to_iso_extended_string(utcNow);
    name += kFileNameSuffix;
    return name;
}

std::optional<std::string> readLogArchive(const Logger& logger, const std::string& archivePath) {
    agent::InputFile archive(archivePath);
    std::istream& file = archive.stream();
    // The size is the position at the end of the file; -1 marks a failed seek, as tellg() does for
    // its own failure.
    const std::streamoff size = file.seekg(0, std::ios::end) ? static_cast<std::streamoff>(file.tellg()) : -1;
    // The test for a positive size keeps -1 from turning into a huge unsigned length.
    std::string data(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The order matters: the read must start from the beginning again. A read that comes up short
    // fails the stream, so a partial archive is not returned. An empty file is no failure and
    // yields an empty string.
    if (size < 0 || !file.seekg(0) || !file.read(data.data(), size)) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << kReadFailed << archivePath;
        return std::nullopt;
    }
    return data;
}

std::string multipartBody(const std::string& fileName, const std::string& data) {
    const std::string quotedName = '"' + fileName + '"';
    std::string body;
    // The fixed pieces add up to 124 characters and a 64-bit length has at most 20 digits, so 160
    // covers both and the appends need no reallocation.
    body.reserve(data.size() + 2 * kMultipartBoundary.size() + 2 * quotedName.size() + 160);
    body += kDelimiterStart;
    body += kMultipartBoundary;
    body += kDisposition;
    body += quotedName;
    body += kFileNameAttribute;
    body += quotedName;
    body += kContentLength;
    body += std::to_string(data.size());
    body += kPartContentType;
    // The empty line ends the part's headers; the archive follows byte for byte.
    body += kHeaderEnd;
    body += data;
    // The line break that opens the delimiter belongs to it and not to the archive, whose length
    // above counts the data alone.
    body += kDelimiterStart;
    body += kMultipartBoundary;
    body += kCloseDelimiterEnd;
    return body;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
