#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vln {
namespace agent {

// One hop of the path an incoming request took before it reached this tier, as read from its
// correlation header: who called, where the call went, through which exit type, on which threads.
class ComponentLink {
public:
    // An out-of-process hop. A destination of another account ("Ex" + account GUID + ":" +
    // application id) whose application id is not a number throws boost::bad_lexical_cast.
    ComponentLink(const std::string& from, const std::string& to, const std::string& exitType,
                  const std::string& exitSubtype, const std::vector<std::int64_t>& threadAddIds);
    // The in-process link of an asynchronous hand-off within this tier.
    ComponentLink(const std::string& from, const std::vector<std::int64_t>& threadAddIds);

    // The backend id of an unresolved destination, else the empty text.
    std::string getUnResolvedBackendID() const;

    const std::string& getFromComponent() const { return fromComponent; }
    const std::string& getToComponent() const { return toComponent; }
    const std::string& getExitType() const { return exitType; }
    const std::string& getExitSubtype() const { return exitSubtype; }
    bool getIsFederated() const { return isFederated; }
    const std::string& getFederatedAccountGuid() const { return federatedAccountGuid; }
    std::int64_t getFederatedAppId() const { return federatedAppId; }
    const std::vector<std::int64_t>& getThreadAddIds() const { return threadAddIds; }

private:
    std::string fromComponent;
    std::string toComponent;
    std::string exitType;
    std::string exitSubtype;
    bool isFederated = false;
    std::string federatedAccountGuid;
    std::int64_t federatedAppId = 0;
    std::vector<std::int64_t> threadAddIds;
};

std::ostream& operator<<(std::ostream& os, const ComponentLink& link);

}  // namespace agent
}  // namespace vln
