#include "agent/snapshots/StackTrace.h"

#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace vln {
namespace agent {

namespace {

const std::uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
const std::uint64_t kIncrement = 0xe6546b64ULL;
const int kShift = 47;
const std::uint64_t kElementFactor = 31;
const std::uint64_t kTraceSeed = 13;
// Deliberately one less than 2^32: the hash lies in 1 .. 2^32 - 1.
const std::uint64_t kTraceModulus = 4294967295ULL;

// The string hash the controller's keys were made with: every byte is taken as a signed
// char widened to 64 bits and mixed in with the 64-bit multiply-xor step.
std::uint64_t hashText(const std::string& text) {
    std::uint64_t hash = 0;
    for (const char c : text) {
        std::uint64_t k = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
        k *= kMultiplier;
        k ^= k >> kShift;
        k *= kMultiplier;
        hash ^= k;
        hash *= kMultiplier;
        hash += kIncrement;
    }
    return hash;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const MethodInfo& method) {
    out << method.className;
    if (!method.className.empty() && !method.methodName.empty()) {
        out << '.';
    }
    out << method.methodName;
    if (!method.className.empty() || !method.methodName.empty()) {
        out << ' ';
    }
    if (method.fileName.empty()) {
        return out << "(Unknown Source)";
    }
    out << method.fileName;
    if (method.lineNumber >= 0) {
        // Not through the stream's locale: the text goes to the controller as it is.
        out << ':' << std::to_string(method.lineNumber);
    }
    return out;
}

std::uint64_t StackTraceElement::generateHashCode(std::uint64_t seed) const {
    std::uint64_t hash = seed;
    const std::uint64_t parts[] = {hashText(className), hashText(methodName), hashText(fileName),
                                   static_cast<std::uint64_t>(static_cast<std::int64_t>(lineNumber))};
    for (const std::uint64_t part : parts) {
        hash = hash * kElementFactor + part;
    }
    return hash;
}

StackTrace::StackTrace(std::vector<StackTraceElement> elements)
    : elements_(std::move(elements)), hashCode_(computeHashCode(elements_)) {}

std::uint32_t StackTrace::computeHashCode(const std::vector<StackTraceElement>& elements) {
    if (elements.empty()) {
        return 0;
    }
    std::uint64_t hash = kTraceSeed;
    for (const StackTraceElement& element : elements) {
        hash = element.generateHashCode(hash);
    }
    return static_cast<std::uint32_t>(hash % kTraceModulus + 1);
}

std::string StackTrace::toString() const {
    std::ostringstream out;
    for (const StackTraceElement& element : elements_) {
        out << "    at " << element << '\n';
    }
    return out.str();
}

}  // namespace agent
}  // namespace vln
