/*
 * Keeps one line limit per pattern, function and level, and collects the counts of lines those
 * limits held back. One mutex guards the map; the counts are returned to the caller, who can write
 * them after it is released.
 */
#include "sdk/RepeatedRefusals.h"

#include "sdk/CallBoundary.h"

namespace vln {
namespace sdk {

bool RepeatedRefusals::admit(const char* pattern, const char* function, LogLevel level, std::uint64_t& heldBack) {
    const std::lock_guard<std::mutex> guard(mutex_);
    // The key compares addresses, not characters. A new key starts with a null pointer, which is
    // filled on first use.
    std::unique_ptr<agent::RepeatedLineLimit>& limit = limits_[Key(pattern, function, level)];
    if (!limit) {
        limit = std::make_unique<agent::RepeatedLineLimit>(clock_);
    }
    return limit->admit(heldBack);
}

std::string RepeatedRefusals::refusalOf(const char* pattern, const char* function) {
    const std::string text(pattern);
    const std::string functionPlaceholder = "%1%";
    // "%1%: E_NO_BT: ended" with "add_exit_call" gives "add_exit_call: E_NO_BT: ended"; a pattern
    // that does not start with %1% comes back unchanged.
    if (text.compare(0, functionPlaceholder.size(), functionPlaceholder) != 0) {
        return text;
    }
    return function + text.substr(functionPlaceholder.size());
}

std::vector<RepeatedRefusals::HeldBack> RepeatedRefusals::takeHeldBack() {
    std::vector<HeldBack> heldBack;
    const std::lock_guard<std::mutex> guard(mutex_);
    takeCounts(limits_, heldBack);
    return heldBack;
}

std::vector<RepeatedRefusals::HeldBack> RepeatedRefusals::forgetAll() {
    Limits taken;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        // Swapping keeps the lock short: the counting below works on a private map, while new
        // refusals start with fresh limits.
        taken.swap(limits_);
    }
    std::vector<HeldBack> heldBack;
    takeCounts(taken, heldBack);
    return heldBack;
}

void RepeatedRefusals::takeCounts(const Limits& limits, std::vector<HeldBack>& heldBack) {
    for (const auto& entry : limits) {
        const std::uint64_t count = entry.second->takeHeldBack();
        if (count > 0) {
            heldBack.push_back(
                {refusalOf(std::get<0>(entry.first), std::get<1>(entry.first)), std::get<2>(entry.first), count});
        }
    }
}

}  // namespace sdk
}  // namespace vln
