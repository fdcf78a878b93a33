#include "sdk/CallBoundary.h"

namespace vln {
namespace sdk {

const std::string defaultChannelName = "Agent";

}  // namespace sdk
}  // namespace vln
