// The headers that nearly every source of the agent, the SDK and the tests parses: standard
// containers, the formatter of the log texts and the schema classes the agent is built on.
// Compiled once per target instead of once per source.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentMetricData.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
