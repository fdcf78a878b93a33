#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/core/Clock.h"
#include "agent/core/RepeatedLineLimit.h"
#include "sdk/CallBoundary.h"
#include "sdk/IContext.h"
#include "sdk/LogLevel.h"

namespace vln {
namespace sdk {

// The refusals a host can have the SDK write at every call (a call on an ended or unknown
// handle): each refusal of each function is written a few times a minute and the rest counted,
// as RepeatedLineLimit does, so that a host calling in a loop neither floods the log nor holds
// its threads on the logger.
class RepeatedRefusals {
public:
    // The count of a refusal's lines held back, written at the level of those lines.
    struct HeldBack {
        std::string refusal;
        LogLevel level;
        std::uint64_t count;
    };

    explicit RepeatedRefusals(const agent::Clock& clock) : clock_(clock) {}
    RepeatedRefusals(const RepeatedRefusals&) = delete;
    RepeatedRefusals& operator=(const RepeatedRefusals&) = delete;

    // Whether the refusal of this pattern ("%1%: E_CODE: text") for this function, written at
    // this level, may be written now; heldBack is then the count of those held back since the
    // last one written. Both texts are constants of the library, whose addresses tell the
    // refusals apart.
    bool admit(const char* pattern, const char* function, LogLevel level, std::uint64_t& heldBack);

    // The counts held back so far, leaving none; each refusal keeps its limit for the minute.
    std::vector<HeldBack> takeHeldBack();
    // Forgets every refusal, with the counts still held back.
    std::vector<HeldBack> forgetAll();

    // The text a count of held-back refusals names: the pattern with its function, and the
    // other arguments, which differ from call to call, left as placeholders.
    static std::string refusalOf(const char* pattern, const char* function);

private:
    // The pattern, the function and the level.
    using Key = std::tuple<const char*, const char*, LogLevel>;
    using Limits = std::map<Key, std::unique_ptr<agent::RepeatedLineLimit>>;

    static void takeCounts(const Limits& limits, std::vector<HeldBack>& heldBack);

    const agent::Clock& clock_;
    // Guards limits_; a leaf: nothing is written under it.
    std::mutex mutex_;
    Limits limits_;
};

// Writes a refusal a host can repeat at every call ("%1%: E_CODE: text", the function first)
// through log, as writeMessage does, but a few times a minute for each refusal and function:
// the first of a later minute after the count of those held back, which the context keeps and
// writes with the agents' once-a-minute report and at term.
template <typename Log, typename... Args>
void writeRepeatedRefusal(IContext& context, const Log& log, LogLevel level, const char* refusal, const char* function,
                          const Args&... args) {
    try {
        std::uint64_t heldBack = 0;
        if (!log.shouldLog(defaultChannelName, level) ||
            !context.admitRepeatedRefusal(refusal, function, level, heldBack)) {
            return;
        }
        if (heldBack > 0) {
            log.log(defaultChannelName, level,
                    formatMessage(agent::RepeatedLineLimit::kHeldBack, heldBack,
                                  RepeatedRefusals::refusalOf(refusal, function)));
        }
        log.log(defaultChannelName, level, formatMessage(refusal, function, args...));
    } catch (const std::exception& e) {
        log.handleException(e.what());
    }
}

}  // namespace sdk
}  // namespace vln
