#pragma once

namespace vln {
namespace agent {

// The text, or the empty text for null: texts from the application may be null.
inline const char* textOrEmpty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace agent
}  // namespace vln
