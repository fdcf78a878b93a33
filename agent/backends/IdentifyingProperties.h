#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "agent/concurrency/Published.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/concurrency/StripedReferences.h"

namespace vln {
namespace agent {

// The well-known identifying property names, by slot number. 0 has no name; OTHER marks any
// name that is not well known and is never a slot of its own.
enum vln_identifying_property {
    VLN_ID_PROP_NONE = 0,
    VLN_ID_PROP_HOST = 1,
    VLN_ID_PROP_PORT = 2,
    VLN_ID_PROP_DATABASE = 3,
    VLN_ID_PROP_SERVER_POOL = 4,
    VLN_ID_PROP_URL = 5,
    VLN_ID_PROP_QUERY_STRING = 6,
    VLN_ID_PROP_ENDPOINT = 7,
    VLN_ID_PROP_BUCKET = 8,
    VLN_ID_PROP_CLUSTER = 9,
    VLN_ID_PROP_KEYSPACE = 10,
    VLN_ID_PROP_DATACENTER = 11,
    VLN_ID_PROP_RACK = 12,
    VLN_ID_PROP_VENDOR = 13,
    VLN_ID_PROP_DESTINATION_NAME = 14,
    VLN_ID_PROP_DESTINATION_TYPE = 15,
    VLN_ID_PROP_ROUTING_KEY = 16,
    VLN_ID_PROP_EXCHANGE = 17,
    VLN_ID_PROP_SERVICE = 18,
    VLN_ID_PROP_OTHER = 19,
};

// The name/value pairs that describe one backend. Names are stored upper-cased, so two exit
// calls describing the same backend give equal sets whatever the order or letter case of their
// names; the set can therefore serve in a hashed key. A value: copies share the texts, which a
// change copies first when another set still holds them, so that an exit call takes its
// backend's set by a count rather than 20 strings, and its hash, made once, goes with it.
class IdentifyingProperties {
    struct Values;

public:
    static constexpr std::size_t kSlotCount = VLN_ID_PROP_OTHER + 1;

    IdentifyingProperties() = default;
    // A copy marks the texts shared: from then on a change of either set copies them first.
    IdentifyingProperties(const IdentifyingProperties& other);
    IdentifyingProperties& operator=(const IdentifyingProperties& other);
    IdentifyingProperties(IdentifyingProperties&&) noexcept = default;
    IdentifyingProperties& operator=(IdentifyingProperties&&) noexcept = default;
    ~IdentifyingProperties() = default;

    // One (name, value) pair; both refer into the set (or to the static well-known names) and
    // stay valid while the set is alive and unchanged.
    using Property = std::pair<const std::string&, const std::string&>;

    // Walks the set slots in ascending number, then the other names in byte order.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Property;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Property;

        Property operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        friend class IdentifyingProperties;
        const_iterator(const IdentifyingProperties::Values& owner, std::size_t slot,
                       std::map<std::string, std::string>::const_iterator other);
        void skipClearSlots();

        const IdentifyingProperties::Values* owner_;
        std::size_t slot_;
        std::map<std::string, std::string>::const_iterator other_;
    };

    // Exact, case-sensitive: a lower-case well-known name is OTHER.
    static vln_identifying_property stringToProperty(const std::string& name);
    // The well-known name of numbers 1 to 18; the empty text for any other number.
    static const std::string& propertyToString(std::size_t number);

    // Adds or replaces one property; the name is upper-cased, the value kept as given.
    void addProperty(const std::string& name, const std::string& value);

    // No property was added.
    bool empty() const { return !values_; }
    // Looks the name up as given. A well-known property with an empty value is not present.
    bool hasProperty(const std::string& name) const;

    // The value of a slot, empty when never set. Throws std::out_of_range above OTHER.
    const std::string& operator[](std::size_t number) const;
    // The value under a name as given; the empty text when an other name is not there.
    const std::string& operator[](const std::string& name) const;

    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const IdentifyingProperties& lhs, const IdentifyingProperties& rhs);
    friend std::size_t hash_value(const IdentifyingProperties& properties);

    // A set that many threads copy at once, as the exit calls of a declared backend copy its
    // set: a copy shares the texts through a count of the calling thread's stripe, so that
    // threads copying and letting go at once write no common count. The set given is marked
    // shared, and its texts live while this or any copy does.
    class StripedCopies {
    public:
        explicit StripedCopies(const IdentifyingProperties& set);
        ~StripedCopies();
        StripedCopies(const StripedCopies&) = delete;
        StripedCopies& operator=(const StripedCopies&) = delete;

        // A copy of the set counted on the calling thread's stripe.
        IdentifyingProperties copy() const;

    private:
        // Null for the empty set, which holds no texts.
        std::unique_ptr<const StripedReferences<Values>> references_;
    };

private:
    // The texts of a set, with their hash once made. Never changed once two sets have held them.
    struct Values {
        Values() = default;
        // The texts only: the copy is about to change.
        Values(const Values& other);
        Values& operator=(const Values&) = delete;

        std::string wellKnownValues[kSlotCount];
        std::bitset<kSlotCount> presentSlots;
        std::map<std::string, std::string> otherProperties;
        // Two threads that hash one shared set at once store the same value.
        mutable RelaxedValue<std::size_t> hash;
        mutable Published<bool> hashed;
        // Set by the first copy of a set and never cleared. Whoever changes a set has an order
        // with whoever copied it, or the two would race on the set itself, so the change sees it.
        mutable RelaxedValue<bool> shared;
    };

    // The empty set's texts, shared by every set that holds none.
    static const Values& noValues();
    const Values& values() const { return values_ ? *values_ : noValues(); }
    // Read first: every exit call copies its declared backend's set, and a store each time
    // would write the line all their threads read.
    void markShared() const;
    // The texts to change: this set's alone, copied first once another set has held them.
    Values& ownValues();

    std::shared_ptr<Values> values_;
};

bool operator==(const IdentifyingProperties& lhs, const IdentifyingProperties& rhs);

// Combines boost's string hash of each name and then of each value, in iteration order.
std::size_t hash_value(const IdentifyingProperties& properties);

// Prints "{NAME=value NAME=value}" in iteration order.
std::ostream& operator<<(std::ostream& os, const IdentifyingProperties& properties);

}  // namespace agent
}  // namespace vln
