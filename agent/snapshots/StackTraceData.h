#pragma once

#include <vector>

#include "agent/snapshots/MethodInfo.h"

namespace vln {
namespace agent {

// The stack trace an application hands over with an error: its frames in the order the
// application gives them. An empty trace stands for none.
struct StackTraceData {
    std::vector<MethodInfo> frames;

    bool empty() const { return frames.empty(); }
};

}  // namespace agent
}  // namespace vln
