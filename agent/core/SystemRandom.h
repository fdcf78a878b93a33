#pragma once

#include <cstddef>
#include <cstdint>

namespace vln {
namespace agent {

// The system call that fillFromSystemRandom makes, as its failures name it.
extern const char* const kSystemRandomCall;

// Fills `count` bytes from the operating system's random source (getrandom), continuing after
// short reads and reads interrupted by a signal. Throws std::system_error, with the error number
// of the failed call, when the source fails.
void fillFromSystemRandom(std::uint8_t* bytes, std::size_t count);

}  // namespace agent
}  // namespace vln
