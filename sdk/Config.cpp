/*
 * Copies, checks and prints an agent's identity and its controller settings. Copying an AgentInfo
 * duplicates the ControllerInfo it owns, so a later change to one copy does not reach the other,
 * and the validity check asks for controller credentials only when such settings are present.
 */
#include "sdk/Config.h"

#include <ostream>

namespace vln {
namespace sdk {

namespace {

// The port takes no part: host, account and access key filled in with port 0 still pass.
bool hasCredentials(const ControllerInfo& info) {
    return !info.host.empty() && !info.account.empty() && !info.accessKey.empty();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ControllerInfo& info) {
    os << "ControllerInfo { host=" << info.host << ", port=" << info.port << ", account=" << info.account
       << ", ssl=" << (info.useSsl ? "true" : "false");
    if (info.useSsl) {
        os << ", sslCertificateDir=" << info.sslCertificateDir << ", sslCertificateFile=" << info.sslCertificateFile;
    }
    if (!info.proxy.host.empty()) {
        os << ", ProxyInfo { host=" << info.proxy.host << ", port=" << info.proxy.port
           << ", username=" << info.proxy.username << ", passwordFile=" << info.proxy.passwordFile << " }";
    }
    return os << " }";
}

// The unique_ptr member rules out a defaulted copy, so each member is listed by hand; a member
// added to the class must be added here and in the assignment too.
AgentInfo::AgentInfo(const AgentInfo& other)
    : app(other.app),
      tier(other.tier),
      node(other.node),
      agentType(other.agentType),
      overflowEntryPointType(other.overflowEntryPointType),
      controllerInfo(other.controllerInfo ? std::make_unique<ControllerInfo>(*other.controllerInfo) : nullptr) {}

AgentInfo& AgentInfo::operator=(const AgentInfo& other) {
    if (this == &other) {
        return *this;
    }
    app = other.app;
    tier = other.tier;
    node = other.node;
    agentType = other.agentType;
    overflowEntryPointType = other.overflowEntryPointType;
    if (other.controllerInfo) {
        setControllerInfo(*other.controllerInfo);
    }
    return *this;
}

bool AgentInfo::valid() const {
    const bool named =
        !app.empty() && !tier.empty() && !node.empty() && !agentType.empty() && !overflowEntryPointType.empty();
    // Five texts with a null controllerInfo pass; the same texts with a controllerInfo whose
    // accessKey is empty fail.
    return named && (!controllerInfo || hasCredentials(*controllerInfo));
}

// The copy is complete before the old settings are released, so info may refer to the current
// controllerInfo itself.
void AgentInfo::setControllerInfo(const ControllerInfo& info) {
    controllerInfo = std::make_unique<ControllerInfo>(info);
}

std::ostream& operator<<(std::ostream& os, const AgentInfo& info) {
    return os << "AgentInfo[" << info.agentType << "] { app=" << info.app << ", tier=" << info.tier
              << ", node=" << info.node << " }";
}

}  // namespace sdk
}  // namespace vln
