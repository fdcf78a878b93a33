#pragma once

#include <functional>
#include <string>
#include <unordered_map>

namespace vln {
namespace agent {

// The host's view of the current request: given a category ("REQUEST", "HEADERS",
// "PARAMETER", ...) and a key (null to ask for every pair of the category) it returns
// the matching properties by name.
using RequestDataFunction =
    std::function<std::unordered_map<std::string, std::string>(const char* category, const char* key)>;

// Asks the host for request data; a host that gave no function has no data to offer.
inline std::unordered_map<std::string, std::string> requestData(const RequestDataFunction& function,
                                                                const char* category, const char* key) {
    if (!function) {
        return {};
    }
    return function(category, key);
}

// The value the host gives under the name when asked for it in the category, empty when it has
// none.
inline std::string requestValue(const RequestDataFunction& function, const char* category, const std::string& name) {
    const std::unordered_map<std::string, std::string> values = requestData(function, category, name.c_str());
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
}

// A request value as a naming line may show it: the request's own properties (path, method, host,
// port, operation name) as they are; header, cookie, parameter and session values, which may
// carry credentials, only as "****".
inline std::string loggableRequestValue(const std::string& category, const std::string& value) {
    return category == "REQUEST" ? value : "****";
}

}  // namespace agent
}  // namespace vln
