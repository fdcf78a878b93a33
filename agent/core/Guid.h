#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// A new random version-4 UUID (RFC 4122 variant) in its 36-character lower-case text form,
// drawn from the calling thread's own AES counter-mode stream, which the system's random source
// (getrandom, or the random device where the kernel lacks or refuses it) keys on the thread's
// first call, and again in a child process however it was made.
// Where no stream can be had (a kernel that cannot wipe a page in a child, or a thread that is
// ending), the bytes come from that source itself. A source that fails is logged and the
// std::system_error is thrown on; the next call tries again.
std::string generateGuid(const Logger& logger);

// The 16 bytes of a UUID, as generateGuidBytes draws them and guidText writes them.
using GuidBytes = std::array<std::uint8_t, 16>;
// The bytes of the GUID generateGuid would return, drawn and failing the same way, for a caller
// that needs the text only later, if at all.
GuidBytes generateGuidBytes(const Logger& logger);
// The 36-character lower-case text form of the bytes: two hexadecimal digits per byte, in order,
// in groups of 8-4-4-4-12 digits.
std::string guidText(const GuidBytes& bytes);
// Appends the text guidText writes.
void appendGuidText(const GuidBytes& bytes, std::string& out);
// The bytes whose text guidText writes is exactly the text; false for any other text.
bool guidBytesOf(const std::string& text, GuidBytes& bytes);

// The UUID of a text in the standard 8-4-4-4-12 hexadecimal form and nothing else (no braces,
// no blanks), in lower case; none for any other text.
std::optional<std::string> canonicalGuid(const std::string& text);

}  // namespace agent
}  // namespace vln
