#pragma once

#include "sdk/IContext.h"

namespace vln {
namespace sdk {

// The work of the exported backend functions against a given context, which keeps the table
// of backends. Backends belong to no agent, so these work before the SDK is initialised; every
// message goes through the context's logger.
void declareBackend(IContext& context, const char* type, const char* name);
int setBackendIdentifyingProperty(IContext& context, const char* name, const char* key, const char* value);
int preventBackendAgentResolution(IContext& context, const char* name);
int addBackend(IContext& context, const char* name);

}  // namespace sdk
}  // namespace vln
