/*
 * Stores a set of named texts: well-known names go to numbered slots with a presence bit, other
 * names to an ordered map. Copies of a set share one Values object that is marked as shared, and
 * addProperty goes through ownValues, which first makes a private copy of marked texts. Iteration
 * visits the present slots by number and then the map, and hashing and printing both follow that
 * fixed order. The hash is kept beside the texts and is discarded before they change.
 */
#include "agent/backends/IdentifyingProperties.h"

#include <array>
#include <stdexcept>

#include <boost/container_hash/hash.hpp>

#include "agent/core/AsciiCase.h"

namespace vln {
namespace agent {
namespace {

// These names have to be upper case, because addProperty upper-cases a name before it is matched
// against them. Spaces and underscores must match too: "SERVER_POOL" is not "SERVER POOL" and
// would land in the map.
constexpr const char* VLN_STRING_ID_PROP_HOST = "HOST";
constexpr const char* VLN_STRING_ID_PROP_PORT = "PORT";
constexpr const char* VLN_STRING_ID_PROP_DATABASE = "DATABASE";
constexpr const char* VLN_STRING_ID_PROP_SERVER_POOL = "SERVER POOL";
constexpr const char* VLN_STRING_ID_PROP_URL = "URL";
constexpr const char* VLN_STRING_ID_PROP_QUERY_STRING = "QUERY STRING";
constexpr const char* VLN_STRING_ID_PROP_ENDPOINT = "ENDPOINT";
constexpr const char* VLN_STRING_ID_PROP_BUCKET = "BUCKET NAME";
constexpr const char* VLN_STRING_ID_PROP_CLUSTER = "CLUSTER NAME";
constexpr const char* VLN_STRING_ID_PROP_KEYSPACE = "KEYSPACE";
constexpr const char* VLN_STRING_ID_PROP_DATACENTER = "DATA CENTER";
constexpr const char* VLN_STRING_ID_PROP_RACK = "RACK";
constexpr const char* VLN_STRING_ID_PROP_VENDOR = "VENDOR";
constexpr const char* VLN_STRING_ID_PROP_DESTINATION_NAME = "DESTINATION_NAME";
constexpr const char* VLN_STRING_ID_PROP_DESTINATION_TYPE = "DESTINATION_TYPE";
constexpr const char* VLN_STRING_ID_PROP_ROUTING_KEY = "ROUTING KEY";
constexpr const char* VLN_STRING_ID_PROP_EXCHANGE = "EXCHANGE";
constexpr const char* VLN_STRING_ID_PROP_SERVICE = "SERVICE";

constexpr const char* kPrintOpen = "{";
constexpr const char* kPrintClose = "}";
constexpr const char* kPrintAssign = "=";
constexpr const char* kPrintSeparator = " ";

// Built on first use, so callers from other static initialisers see it complete, and never
// destroyed: application threads still call while the process's static objects go.
const std::array<std::string, IdentifyingProperties::kSlotCount>& slotNames() {
    // A name's position has to equal its property number: stringToProperty returns the matching
    // index as the property, and propertyToString indexes with the number. A new name therefore
    // needs the same place here as in the enumeration.
    static const auto* const names = new std::array<std::string, IdentifyingProperties::kSlotCount>{
        std::string(),
        VLN_STRING_ID_PROP_HOST,
        VLN_STRING_ID_PROP_PORT,
        VLN_STRING_ID_PROP_DATABASE,
        VLN_STRING_ID_PROP_SERVER_POOL,
        VLN_STRING_ID_PROP_URL,
        VLN_STRING_ID_PROP_QUERY_STRING,
        VLN_STRING_ID_PROP_ENDPOINT,
        VLN_STRING_ID_PROP_BUCKET,
        VLN_STRING_ID_PROP_CLUSTER,
        VLN_STRING_ID_PROP_KEYSPACE,
        VLN_STRING_ID_PROP_DATACENTER,
        VLN_STRING_ID_PROP_RACK,
        VLN_STRING_ID_PROP_VENDOR,
        VLN_STRING_ID_PROP_DESTINATION_NAME,
        VLN_STRING_ID_PROP_DESTINATION_TYPE,
        VLN_STRING_ID_PROP_ROUTING_KEY,
        VLN_STRING_ID_PROP_EXCHANGE,
        VLN_STRING_ID_PROP_SERVICE,
        std::string(),
    };
    return *names;
}

const std::string& emptyText() {
    static const std::string* const empty = new std::string;
    return *empty;
}

bool isSlot(std::size_t number) { return number > VLN_ID_PROP_NONE && number < VLN_ID_PROP_OTHER; }

}  // namespace

// The comparison is exact, so "host" gives VLN_ID_PROP_OTHER, as does the empty string; the search
// leaves out the nameless slots at both ends.
vln_identifying_property IdentifyingProperties::stringToProperty(const std::string& name) {
    const auto& names = slotNames();
    for (std::size_t number = VLN_ID_PROP_HOST; number < VLN_ID_PROP_OTHER; ++number) {
        if (names[number] == name) {
            return static_cast<vln_identifying_property>(number);
        }
    }
    return VLN_ID_PROP_OTHER;
}

const std::string& IdentifyingProperties::propertyToString(std::size_t number) {
    return isSlot(number) ? slotNames()[number] : emptyText();
}

// The shared and hashed marks are deliberately not carried over: ownValues makes this copy for one
// holder that is about to change it.
IdentifyingProperties::Values::Values(const Values& other)
    : presentSlots(other.presentSlots), otherProperties(other.otherProperties) {
    for (std::size_t number = 0; number < kSlotCount; ++number) {
        wellKnownValues[number] = other.wellKnownValues[number];
    }
}

const IdentifyingProperties::Values& IdentifyingProperties::noValues() {
    static const Values* const none = new Values;
    return *none;
}

IdentifyingProperties::IdentifyingProperties(const IdentifyingProperties& other) : values_(other.values_) {
    markShared();
}

IdentifyingProperties& IdentifyingProperties::operator=(const IdentifyingProperties& other) {
    values_ = other.values_;
    markShared();
    return *this;
}

IdentifyingProperties::StripedCopies::StripedCopies(const IdentifyingProperties& set) {
    // Marked before the references are handed out, so a later change to the original set makes its
    // own copy and leaves the texts seen through copy() as they were.
    set.markShared();
    if (set.values_) {
        references_ = std::make_unique<const StripedReferences<Values>>(set.values_);
    }
}

IdentifyingProperties::StripedCopies::~StripedCopies() = default;

// Does not mark anything, as the constructor has already done so. A set without texts has no
// references and yields an empty set.
IdentifyingProperties IdentifyingProperties::StripedCopies::copy() const {
    IdentifyingProperties set;
    if (references_) {
        set.values_ = references_->reference();
    }
    return set;
}

void IdentifyingProperties::markShared() const {
    // Reads before writing, so threads that copy an already marked set do not keep writing to the
    // same memory.
    if (values_ && !values_->shared.load()) {
        values_->shared.store(true);
    }
}

// Texts never shared are changed in place: a set filled one property at a time copies nothing.
// The count of references would not do: a holder letting go on another thread orders nothing
// with this change.
IdentifyingProperties::Values& IdentifyingProperties::ownValues() {
    if (!values_) {
        values_ = std::make_shared<Values>();
    } else if (values_->shared.load()) {
        values_ = std::make_shared<Values>(*values_);
    }
    // The caller is about to change the texts, so a hash made from the old ones must not be used
    // again. Any change to the texts has to come through here.
    values_->hashed.store(false);
    return *values_;
}

void IdentifyingProperties::addProperty(const std::string& name, const std::string& value) {
    std::string upperName = toAsciiUpperCopy(name);
    const auto number = stringToProperty(upperName);
    Values& own = ownValues();
    if (number == VLN_ID_PROP_OTHER) {
        own.otherProperties[std::move(upperName)] = value;
        return;
    }
    own.presentSlots.set(number);
    own.wellKnownValues[number] = value;
}

// Takes the name as given: after addProperty("Host", "db1"), "HOST" is found and "Host" is not. A
// well-known property with an empty text counts as absent here, although iteration still yields
// it, while a name in the map counts even when its text is empty.
bool IdentifyingProperties::hasProperty(const std::string& name) const {
    const auto number = stringToProperty(name);
    if (number == VLN_ID_PROP_OTHER) {
        return values().otherProperties.count(name) > 0;
    }
    return !values().wellKnownValues[number].empty();
}

const std::string& IdentifyingProperties::operator[](std::size_t number) const {
    if (number >= kSlotCount) {
        throw std::out_of_range("bitset::test");
    }
    return values().wellKnownValues[number];
}

// An absent property gives an empty text instead of an error. The reference points into the set's
// texts, so it must not be kept beyond a change to the set.
const std::string& IdentifyingProperties::operator[](const std::string& name) const {
    const auto number = stringToProperty(name);
    if (number != VLN_ID_PROP_OTHER) {
        return values().wellKnownValues[number];
    }
    const auto& others = values().otherProperties;
    const auto found = others.find(name);
    return found == others.end() ? emptyText() : found->second;
}

IdentifyingProperties::const_iterator IdentifyingProperties::begin() const {
    return const_iterator(values(), VLN_ID_PROP_NONE, values().otherProperties.begin());
}

// A set without properties makes begin() skip all slots up to VLN_ID_PROP_OTHER with the map at
// its end, which equals this position.
IdentifyingProperties::const_iterator IdentifyingProperties::end() const {
    return const_iterator(values(), VLN_ID_PROP_OTHER, values().otherProperties.end());
}

IdentifyingProperties::const_iterator::const_iterator(const Values& owner, std::size_t slot,
                                                      std::map<std::string, std::string>::const_iterator other)
    : owner_(&owner), slot_(slot), other_(other) {
    skipClearSlots();
}

void IdentifyingProperties::const_iterator::skipClearSlots() {
    while (slot_ < VLN_ID_PROP_OTHER && !owner_->presentSlots.test(slot_)) {
        ++slot_;
    }
}

IdentifyingProperties::Property IdentifyingProperties::const_iterator::operator*() const {
    if (slot_ < VLN_ID_PROP_OTHER) {
        return Property(propertyToString(slot_), owner_->wellKnownValues[slot_]);
    }
    return Property(other_->first, other_->second);
}

// The map position stands still until the slots are used up. With PORT and "ZONE" present, the
// first step goes from PORT past the clear slots to VLN_ID_PROP_OTHER, where "ZONE" is current,
// and the second reaches end().
IdentifyingProperties::const_iterator& IdentifyingProperties::const_iterator::operator++() {
    if (slot_ < VLN_ID_PROP_OTHER) {
        ++slot_;
        skipClearSlots();
    } else {
        ++other_;
    }
    return *this;
}

IdentifyingProperties::const_iterator IdentifyingProperties::const_iterator::operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
}

// The owner is compared too, so an end() taken before ownValues replaced the texts does not match
// an iterator begun afterwards.
bool IdentifyingProperties::const_iterator::operator==(const const_iterator& other) const {
    return owner_ == other.owner_ && slot_ == other.slot_ && other_ == other.other_;
}

bool operator==(const IdentifyingProperties& lhs, const IdentifyingProperties& rhs) {
    const IdentifyingProperties::Values& left = lhs.values();
    const IdentifyingProperties::Values& right = rhs.values();
    if (&left == &right) {
        return true;
    }
    // A property present with an empty text differs from one that was not added, which comparing
    // the texts alone would miss.
    if (left.presentSlots != right.presentSlots) {
        return false;
    }
    for (std::size_t number = 0; number < IdentifyingProperties::kSlotCount; ++number) {
        if (left.wellKnownValues[number] != right.wellKnownValues[number]) {
            return false;
        }
    }
    // Both maps are ordered the same way, so equal maps hold equal entries in the same places.
    return left.otherProperties == right.otherProperties;
}

// Made once per set of texts: every exit call to a backend looks it up by this hash, and the
// texts' hash takes each of their bytes.
std::size_t hash_value(const IdentifyingProperties& properties) {
    const IdentifyingProperties::Values& values = properties.values();
    if (values.hashed.load()) {
        return values.hash.load();
    }
    // Names and texts are mixed in iteration order, which does not depend on the order they were
    // added, so equal sets get equal hashes.
    std::size_t seed = 0;
    for (const auto& property : properties) {
        boost::hash_combine(seed, property.first);
        boost::hash_combine(seed, property.second);
    }
    // The hash is stored before the flag. In the other order, another thread could see the flag
    // set and read a hash not yet written. Two threads that compute at once store the same number.
    values.hash.store(seed);
    values.hashed.store(true);
    return seed;
}

// HOST "db1" and PORT "80" print as {HOST=db1 PORT=80}, and an empty set as {}. Texts are not
// escaped, so a space inside one looks like a separator.
std::ostream& operator<<(std::ostream& os, const IdentifyingProperties& properties) {
    os << kPrintOpen;
    bool first = true;
    for (const auto& property : properties) {
        if (!first) {
            os << kPrintSeparator;
        }
        first = false;
        os << property.first << kPrintAssign << property.second;
    }
    return os << kPrintClose;
}

}  // namespace agent
}  // namespace vln
