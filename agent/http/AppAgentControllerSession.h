#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "agent/core/Loggable.h"
#include "agent/http/AgentControllerSession.h"

namespace vln {
namespace agent {
namespace http {

// The session of the application agent: the base session plus the slots of the application
// agent's request kinds and the time stamps of the configuration sections it holds.
class AppAgentControllerSession : public AgentControllerSession, public Loggable {
public:
    static constexpr std::size_t kConfigSectionCount = 19;

    explicit AppAgentControllerSession(Logger& logger, const Clock& clock = systemClock());
    ~AppAgentControllerSession() override;

    // Its own kinds first, then those of the base session.
    void cancelHttpRequests() override;
    void waitForHttpRequests() override;

    RequestSlot configSlot;
    RequestSlot objectsRegistrationSlot;
    RequestSlot snapshotDataSlot;
    RequestSlot analyticsDataSlot;
    RequestSlot topSummaryStatsSlot;
    RequestSlot markNodeHistoricalSlot;
    RequestSlot fileUploadSlot;
    // One per configuration section; -1 until a configuration response carried the section.
    std::array<std::int64_t, kConfigSectionCount> sectionTimestamps;

private:
    void finishOwnExchanges(bool abort);
};

}  // namespace http
}  // namespace agent
}  // namespace vln
