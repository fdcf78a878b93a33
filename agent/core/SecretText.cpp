#include "agent/core/SecretText.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vln {
namespace agent {

namespace {

constexpr std::array<const char*, 9> kSecretNameParts = {"KEY",   "PASSWORD", "PASSWD",     "PWD",    "SECRET",
                                                         "TOKEN", "AUTH",     "CREDENTIAL", "PRIVATE"};
constexpr char kSchemeEnd[] = "://";
constexpr std::size_t kSchemeEndLength = sizeof(kSchemeEnd) - 1;
const char* const kMask = "****";

// Where the authority after "://" ends: at the path, query, fragment, a space or a quote.
bool endsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c));
}

// The password of the URL whose authority starts at `from`: [begin, end) of the text, or
// begin == end when it carries none.
std::pair<std::size_t, std::size_t> passwordAt(const std::string& text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && !endsAuthority(text[end])) {
        ++end;
    }
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < from || at >= end) {
        return {end, end};
    }
    const std::size_t colon = text.find(':', from);
    if (colon == std::string::npos || colon >= at) {
        return {end, end};
    }
    return {colon + 1, at};
}

}  // namespace

bool namesSecret(const std::string& name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                       [&upper](const char* part) { return upper.find(part) != std::string::npos; });
}

std::string maskUrlPasswords(const std::string& text) {
    std::string masked;
    std::size_t copied = 0;
    for (std::size_t scheme = text.find(kSchemeEnd); scheme != std::string::npos;
         scheme = text.find(kSchemeEnd, scheme + kSchemeEndLength)) {
        const auto password = passwordAt(text, scheme + kSchemeEndLength);
        if (password.first != password.second) {
            masked.append(text, copied, password.first - copied).append(kMask);
            copied = password.second;
        }
    }
    if (copied == 0) {
        return text;
    }
    return masked.append(text, copied, std::string::npos);
}

}  // namespace agent
}  // namespace vln
