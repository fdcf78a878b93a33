#pragma once

// What every fuzzing program shares: the input cut into fields, and the check that turns a
// broken promise into a crash the engine records with its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vln {
namespace fuzz {

// The input cut at each zero byte into at most `count` texts; missing ones are empty, and the
// last one keeps any further zero bytes.
inline std::vector<std::string> fields(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<std::string> out(count);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' && field + 1 < count) {
            ++field;
        } else {
            out[field].push_back(c);
        }
    }
    return out;
}

// Aborts with the broken promise; the engine then saves the input that broke it.
inline void check(bool holds, const char* promise) {
    if (!holds) {
        std::fprintf(stderr, "Broken promise: %s\n", promise);
        std::abort();
    }
}

}  // namespace fuzz
}  // namespace vln
