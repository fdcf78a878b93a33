#include "agent/core/FreedMemory.h"

#include <malloc.h>

namespace vln {
namespace agent {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace agent
}  // namespace vln
