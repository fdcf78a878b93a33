#pragma once

#include <cstdint>
#include <string>

namespace vln {
namespace agent {

// Where a piece of application code sits: the record of a call-graph frame and of one frame of
// an error's stack trace.
struct MethodInfo {
    std::string className;
    std::string methodName;
    std::string fileName;
    // Negative when the application does not know the line.
    std::int32_t lineNumber = 0;
};

}  // namespace agent
}  // namespace vln
