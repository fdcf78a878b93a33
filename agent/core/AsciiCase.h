#pragma once

#include <string>
#include <string_view>

namespace vln {
namespace agent {

// Case folding of protocol texts (header flags, property names), which are ASCII by definition:
// unlike the locale-aware folds, these touch no shared locale object, so threads calling them at
// once do not contend, and an application's global locale cannot change what a flag means.

inline char toAsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (toAsciiUpper(left[i]) != toAsciiUpper(right[i])) {
            return false;
        }
    }
    return true;
}

inline std::string toAsciiUpperCopy(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = toAsciiUpper(c);
    }
    return upper;
}

}  // namespace agent
}  // namespace vln
