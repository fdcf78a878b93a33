#pragma once

#include <string>

#include "Instrumentation.pb.h"

namespace vln {
namespace agent {
namespace naming {

// Names a request from chosen segments of its URI path. A view over the controller's
// message, which must outlive it.
class Segments {
public:
    explicit Segments(const velanor::pb::Instrumentation::Segments& segments);

    // FIRST/LAST: "/" before each chosen segment, "/" alone when none is chosen.
    // SELECTED: the 1-based entries that exist, written back to back with no separator.
    std::string getName(const std::string& uri) const;

private:
    const velanor::pb::Instrumentation::Segments& segments_;
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
