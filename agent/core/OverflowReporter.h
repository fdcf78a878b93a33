#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "agent/core/OverflowHandler.h"
#include "agent/core/RepeatedLines.h"

namespace vln {
namespace agent {

// Owns the overflow handlers of one agent state and reports them once a minute, in the order
// the registries registered them, then writes the held-back counts of the state's repeated-line
// limits whose minute has ended. Registries keep plain references to their handlers.
class OverflowReporter {
public:
    OverflowReporter() = default;
    OverflowReporter(const OverflowReporter&) = delete;
    OverflowReporter& operator=(const OverflowReporter&) = delete;

    template <typename T, typename... Args>
    T& registerOverflowHandler(Args&&... args) {
        auto handler = std::make_unique<T>(std::forward<Args>(args)...);
        T& registered = *handler;
        handlers_.push_back(std::move(handler));
        return registered;
    }

    void reportOverflows();

    // The state's members add their limits while the state is built; the state writes what
    // they still hold back at term.
    RepeatedLines& repeatedLines() { return repeatedLines_; }

private:
    std::vector<std::unique_ptr<OverflowHandler>> handlers_;
    RepeatedLines repeatedLines_;
};

}  // namespace agent
}  // namespace vln
