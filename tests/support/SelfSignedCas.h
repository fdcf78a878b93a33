#pragma once

#include <string>

namespace vln {
namespace test {

// count self-signed CA certificates of distinct names ("Bulk CA <n>", one key), as PEM blocks:
// a large trust file.
std::string selfSignedCas(int count);

}  // namespace test
}  // namespace vln
