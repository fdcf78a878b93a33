#pragma once

#include <string>
#include <vector>

namespace vln {
namespace agent {

class AppAgentState;
class Logger;
class NodeProperty;

// Object instance tracking of one agent state: owns the switch "enable-instance-monitoring"
// and logs what the controller answers for tracked object types. The application has no way
// to report instance figures, so no tracked type is ever held.
class OitRegistry {
public:
    explicit OitRegistry(AppAgentState const& state);
    OitRegistry(OitRegistry const&) = delete;
    OitRegistry& operator=(OitRegistry const&) = delete;

    // The controller switched instance tracking on for this node.
    bool IsEnabled() const;

    // Names the controller accepted, then those it refused or left unanswered.
    void onDiagnosticsRegistered(std::vector<std::string> const& registered, std::vector<std::string> const& failed);

private:
    Logger& logger_;
    AppAgentState const& state_;
    NodeProperty const& instanceMonitoring_;
};

}  // namespace agent
}  // namespace vln
