#pragma once

namespace vln {
namespace agent {

// Hands the pages the allocator keeps free in every arena back to the system. A large answer
// parses into tens of megabytes of small blocks; once they are freed the allocator keeps them
// for later use, and the process's resident set stays as high as at the answer's peak. It takes
// each arena's own lock while it trims it: call it off the agent lock and off application
// threads, and only after a large free.
void returnFreedMemory();

}  // namespace agent
}  // namespace vln
