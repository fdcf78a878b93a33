#pragma once

#include <string>

namespace vln {
namespace sdk {

// The objects behind transaction and exit-call handles, as far as the SDK context's GUID stores
// need them: a handle stored under a GUID learns it, so that it can remove it when it ends.
class IBusinessTransaction {
public:
    virtual ~IBusinessTransaction() = default;
    virtual void setGlobalRegistryGuid(const std::string& guid) = 0;
};

class IExitCall {
public:
    virtual ~IExitCall() = default;
    virtual void setGlobalRegistryGuid(const std::string& guid) = 0;
};

}  // namespace sdk
}  // namespace vln
