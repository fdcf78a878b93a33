#pragma once

#include <string>

namespace vln {
namespace agent {
namespace metrics {

// What the backend, tier exit-call and exit-call containers read of the backend they count,
// each time they need it: a backend changes its id and resolution while its containers live.
class MetricsBackend {
public:
    virtual ~MetricsBackend() = default;

    // The exit point type name written after "Exit Call:", such as "HTTP" or "DB".
    virtual std::string exitPointName() const = 0;
    // True once the controller gave the backend an id greater than 0.
    virtual bool hasBackendId() const = 0;
    // True while the backend is in its invalid state.
    virtual bool isInvalid() const = 0;
    // The destination text: one of the formats, by resolution state, with "%1%" replaced by
    // the id of that state.
    virtual std::string generateDestination(const std::string& unresolvedFormat, const std::string& componentFormat,
                                            const std::string& crossAppFormat,
                                            const std::string& federatedFormat) const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
