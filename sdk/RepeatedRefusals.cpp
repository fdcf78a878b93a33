#include "sdk/RepeatedRefusals.h"

#include "sdk/CallBoundary.h"

namespace vln {
namespace sdk {

bool RepeatedRefusals::admit(const char* pattern, const char* function, std::uint64_t& heldBack) {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::unique_ptr<agent::RepeatedLineLimit>& limit = limits_[{pattern, function}];
    if (!limit) {
        limit = std::make_unique<agent::RepeatedLineLimit>(clock_);
    }
    return limit->admit(heldBack);
}

std::string RepeatedRefusals::refusalOf(const char* pattern, const char* function) {
    const std::string text(pattern);
    const std::string functionPlaceholder = "%1%";
    if (text.compare(0, functionPlaceholder.size(), functionPlaceholder) != 0) {
        return text;
    }
    return function + text.substr(functionPlaceholder.size());
}

std::vector<std::pair<std::string, std::uint64_t>> RepeatedRefusals::takeHeldBack() {
    Limits taken;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        taken.swap(limits_);
    }
    std::vector<std::pair<std::string, std::uint64_t>> heldBack;
    for (const auto& entry : taken) {
        const std::uint64_t count = entry.second->takeHeldBack();
        if (count > 0) {
            heldBack.emplace_back(refusalOf(entry.first.first, entry.first.second), count);
        }
    }
    return heldBack;
}

}  // namespace sdk
}  // namespace vln
