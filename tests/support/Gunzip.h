#pragma once

#include <string>

namespace vln {
namespace test {

// The bytes a gzip stream packs, as a receiver of the agent's compressed data unpacks them.
std::string gunzip(const std::string& compressed);

}  // namespace test
}  // namespace vln
