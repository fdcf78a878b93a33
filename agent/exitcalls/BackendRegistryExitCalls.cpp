#include <utility>

#include "agent/exitcalls/BackendRegistry.h"
#include "agent/exitcalls/ExitCall.h"

// The registry's operation on exit calls, apart from the registry itself, which every
// application agent state links whether or not it makes exit calls.

namespace vln {
namespace agent {

void BackendRegistry::associateExitCallWithBackend(ExitCall& exitCall) {
    BackendAssociation association = associateExitCallWithBackend(exitCall.properties(), &exitCall);
    if (association.disableTxnDetection) {
        exitCall.disableTxnDetection();
    }
    if (association.backend) {
        exitCall.setBackend(std::move(association.backend));
    }
}

}  // namespace agent
}  // namespace vln
