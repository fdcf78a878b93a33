#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "agent/snapshots/MethodInfo.h"

namespace vln {
namespace agent {

// "Class.method file:line", the way a frame is shown to people.
std::ostream& operator<<(std::ostream& out, const MethodInfo& method);

// One frame of an error's stack trace.
struct StackTraceElement : MethodInfo {
    StackTraceElement() = default;
    explicit StackTraceElement(const MethodInfo& frame) : MethodInfo(frame) {}
    StackTraceElement(std::string className, std::string methodName, std::string fileName, std::int32_t lineNumber)
        : MethodInfo{std::move(className), std::move(methodName), std::move(fileName), lineNumber} {}

    // Folds the frame's three texts and line into the seed. The controller keeps the trace's
    // hash in the key of its diagnostic, so every agent process must compute the same value.
    std::uint64_t generateHashCode(std::uint64_t seed) const;
};

// The frames of one error's stack trace with their hash code. Immutable once built, so
// readers on any thread may share it.
class StackTrace {
public:
    explicit StackTrace(std::vector<StackTraceElement> elements);

    // 0 without elements, otherwise between 1 and 4294967295.
    static std::uint32_t computeHashCode(const std::vector<StackTraceElement>& elements);

    const std::vector<StackTraceElement>& elements() const { return elements_; }
    std::uint32_t hashCode() const { return hashCode_; }
    // One line "    at <frame>\n" per element; empty without elements.
    std::string toString() const;

private:
    const std::vector<StackTraceElement> elements_;
    const std::uint32_t hashCode_;
};

}  // namespace agent
}  // namespace vln
