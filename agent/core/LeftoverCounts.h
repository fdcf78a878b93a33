#pragma once

#include <mutex>
#include <vector>

#include "agent/core/Logger.h"
#include "agent/core/RepeatedLines.h"

namespace vln {
namespace agent {

// The counts that repeated-line limits still held back when their owner went. An agent state
// goes with its last reference, on whichever thread lets it go and perhaps after the agent and
// its logger, so it cannot write them itself: they wait here for the agent's next report, or
// its term.
//
// Thread safety: taken from a state's deleter on any thread, written by the agent; the mutex
// guards the list and is a leaf: the counts are written after it is released.
class LeftoverCounts {
public:
    LeftoverCounts() = default;
    LeftoverCounts(const LeftoverCounts&) = delete;
    LeftoverCounts& operator=(const LeftoverCounts&) = delete;

    // Runs in a deleter, so it never throws: counts it finds no memory for are lost.
    void takeFrom(const RepeatedLines& lines) noexcept;
    // Writes every count kept, leaving none.
    void write(const Logger& logger);

private:
    // Guards counts_.
    std::mutex mutex_;
    std::vector<RepeatedLines::Count> counts_;
};

}  // namespace agent
}  // namespace vln
