/*
 * Gives the keys of business transactions their byte-wise equality, hash and printed form, and
 * cuts over-long names to the allowed length.
 */
#include "agent/transactions/BtNameAndType.h"

#include <functional>
#include <ostream>

#include <boost/format.hpp>
#include <boost/functional/hash.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

namespace {

const char* const kNamePrefix = "Name=";
const char* const kTypePrefix = ", Type=";
const char* const kTruncating = "Truncating BT due to length limit. Name=\"%1%\", limit=%2%";

}  // namespace

bool operator==(const BtNameAndType& lhs, const BtNameAndType& rhs) {
    return lhs.name == rhs.name && lhs.entryPointType == rhs.entryPointType;
}

bool operator!=(const BtNameAndType& lhs, const BtNameAndType& rhs) { return !(lhs == rhs); }

bool operator==(const BtNameAndTypeRef& lhs, const BtNameAndTypeRef& rhs) {
    return lhs.name == rhs.name && lhs.entryPointType == rhs.entryPointType;
}

// Goes through the reference form, so one function computes both hashes; if they differed, a
// look-up by one form would miss entries hashed by the other.
std::size_t hash_value(const BtNameAndType& key) { return hash_value(BtNameAndTypeRef(key)); }

// Every request's look-up hashes its key: the standard hash reads the bytes a word at a time.
std::size_t hash_value(const BtNameAndTypeRef& key) {
    std::size_t seed = std::hash<std::string>()(key.name);
    boost::hash_combine(seed, std::hash<std::string>()(key.entryPointType));
    return seed;
}

std::ostream& operator<<(std::ostream& os, const BtNameAndType& key) {
    return os << kNamePrefix << key.name << kTypePrefix << key.entryPointType;
}

std::string getValidBTName(const std::string& name, const Logger& logger) {
    // A name of exactly 200 bytes passes unchanged. One of 201 bytes whose last two bytes form a
    // single character comes back with 199, because the cut may not split that character.
    if (name.size() <= kMaxBTNameBytes) {
        return name;
    }
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kTruncating) % name % kMaxBTNameBytes;
    return utf8::truncate(name, kMaxBTNameBytes);
}

}  // namespace agent
}  // namespace vln
