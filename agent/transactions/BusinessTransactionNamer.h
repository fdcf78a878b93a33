#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Config.pb.h"

namespace vln {
namespace agent {
namespace naming {

// Reads a split rule: which single request property (method, GraphQL operation,
// path segments, header, cookie, session attribute or parameter) supplies a name part.
// A view over the controller's message, which must outlive it.
class BusinessTransactionNamer {
public:
    using RequiredKey = std::pair<std::string, std::string>;  // (category, key)
    using FoundValues = std::unordered_map<std::string, std::string>;

    explicit BusinessTransactionNamer(const velanor::pb::Config::HttpSplitOnReqData& split);

    // Appends the (category, key) the split rule needs; true when it needs nothing.
    bool getRequiredKeys(std::vector<RequiredKey>& keys) const;

    // The name part from the values found under the required key; empty when none was found.
    std::string buildName(const std::string& entryPointType, const FoundValues& found) const;

    // The name from the split rule's path segments alone.
    std::string buildNameFromSegments(const std::string& uri) const;

private:
    const velanor::pb::Config::HttpSplitOnReqData& split_;
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
