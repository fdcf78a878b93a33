#pragma once

#include <string>

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class ProcessSnapshotData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

class AppAgentState;

namespace snapshot {

// One gzip member of the bytes, compressed at the highest level, with no name and a zero time
// in its header.
std::string compressData(const std::string& bytes);

// Fills the summary of a process snapshot: what triggered it and when (local time), the
// agent's ids, the deep-dive flags, the start on the controller's clock and the process id.
// Throws std::runtime_error when the wall clock cannot be taken to local time.
void populateSnapshotData(const AppAgentState& state, com::orrisant::ee::dto::pb::ProcessSnapshotData& processSnapshot);

}  // namespace snapshot
}  // namespace agent
}  // namespace vln
