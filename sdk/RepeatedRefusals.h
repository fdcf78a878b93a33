#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/Clock.h"
#include "agent/core/RepeatedLineLimit.h"

namespace vln {
namespace sdk {

// The refusals a host can have the SDK write at every call (a call on an ended or unknown
// handle): each refusal of each function is written a few times a minute and the rest counted,
// as RepeatedLineLimit does, so that a host calling in a loop neither floods the log nor holds
// its threads on the logger.
class RepeatedRefusals {
public:
    explicit RepeatedRefusals(const agent::Clock& clock) : clock_(clock) {}
    RepeatedRefusals(const RepeatedRefusals&) = delete;
    RepeatedRefusals& operator=(const RepeatedRefusals&) = delete;

    // Whether the refusal of this pattern ("%1%: E_CODE: text") for this function may be written
    // now; heldBack is then the count of those held back since the last one written. Both texts
    // are constants of the library, whose addresses tell the refusals apart.
    bool admit(const char* pattern, const char* function, std::uint64_t& heldBack);

    // Forgets every refusal, with the counts still held back: the refusal's text, its count.
    std::vector<std::pair<std::string, std::uint64_t>> takeHeldBack();

private:
    using Limits = std::map<std::pair<const char*, const char*>, std::unique_ptr<agent::RepeatedLineLimit>>;

    const agent::Clock& clock_;
    // Guards limits_; a leaf: nothing is written under it.
    std::mutex mutex_;
    Limits limits_;
};

}  // namespace sdk
}  // namespace vln
