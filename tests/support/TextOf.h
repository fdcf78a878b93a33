#pragma once

// Texts the tests compare with what the agent writes or reads: a file's whole content, and an
// address as a stream prints it (as the agent's log lines do).

#include <fstream>
#include <sstream>
#include <string>

namespace vln {
namespace test {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline std::string addressOf(const void* address) {
    std::ostringstream text;
    text << address;
    return text.str();
}

}  // namespace test
}  // namespace vln
