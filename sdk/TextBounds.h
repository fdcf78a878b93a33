#pragma once

#include <cstddef>
#include <cstring>

namespace vln {
namespace sdk {

// Whether a NUL-terminated text is at most maxBytes long; reads no further than one byte past
// the bound, so an endless text costs no more than a long one.
inline bool fitsBytes(const char* text, std::size_t maxBytes) { return ::strnlen(text, maxBytes + 1) <= maxBytes; }

// The refusal of a text over its bound: the function, what the text is and the bound. The
// text itself stays out of the log.
constexpr char kTextTooLong[] = "%1%: E_INVALID_ARG: %2% longer than %3% bytes";

}  // namespace sdk
}  // namespace vln
