#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace vln {
namespace agent {

class Logger;

// The key by which an agent finds a business transaction: its name and its entry point type,
// both compared byte for byte.
struct BtNameAndType {
    std::string name;
    std::string entryPointType;
};

// A key whose texts stay where they are kept, such as in a transaction's record: a table of
// transactions reads its entries' keys this way, so that a look-up copies neither text.
struct BtNameAndTypeRef {
    BtNameAndTypeRef(const std::string& name, const std::string& entryPointType)
        : name(name), entryPointType(entryPointType) {}
    // Implicit: a look-up by a key compares it with the entries' references.
    BtNameAndTypeRef(const BtNameAndType& key) : name(key.name), entryPointType(key.entryPointType) {}

    const std::string& name;
    const std::string& entryPointType;
};

bool operator==(const BtNameAndType& lhs, const BtNameAndType& rhs);
bool operator!=(const BtNameAndType& lhs, const BtNameAndType& rhs);
bool operator==(const BtNameAndTypeRef& lhs, const BtNameAndTypeRef& rhs);
// Combines the hashes of the name and of the entry point type, in that order; a key and a
// reference to the same texts hash alike.
std::size_t hash_value(const BtNameAndType& key);
std::size_t hash_value(const BtNameAndTypeRef& key);
// "Name=" name ", Type=" entry point type.
std::ostream& operator<<(std::ostream& os, const BtNameAndType& key);

struct BtNameAndTypeHasher {
    std::size_t operator()(const BtNameAndType& key) const { return hash_value(key); }
    std::size_t operator()(const BtNameAndTypeRef& key) const { return hash_value(key); }
};

// The longest names a transaction may have, in bytes.
constexpr std::size_t kMaxBTNameBytes = 200;

// The name as a transaction may carry it: a longer one is cut to at most kMaxBTNameBytes
// bytes, on a character boundary so that the cut name stays well-formed UTF-8.
std::string getValidBTName(const std::string& name, const Logger& logger);

}  // namespace agent
}  // namespace vln
