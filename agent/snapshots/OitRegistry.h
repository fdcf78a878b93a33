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
    explicit OitRegistry(const AppAgentState& state);
    OitRegistry(const OitRegistry&) = delete;
    OitRegistry& operator=(const OitRegistry&) = delete;

    // The controller switched instance tracking on for this node.
    bool IsEnabled() const;

    // Names the controller accepted, then those it refused or left unanswered.
    void onDiagnosticsRegistered(const std::vector<std::string>& registered, const std::vector<std::string>& failed);

private:
    Logger& logger_;
    const NodeProperty& instanceMonitoring_;
};

}  // namespace agent
}  // namespace vln
