#include "agent/core/SharedText.h"

namespace vln {
namespace agent {

SharedText::SharedText(const std::string& text) : block_(text.empty() ? nullptr : new Block(text)) {}

// Never destroyed: a thread may still read the empty text while the process exits.
const std::string& SharedText::emptyText() {
    static const std::string* const empty = new std::string();
    return *empty;
}

}  // namespace agent
}  // namespace vln
