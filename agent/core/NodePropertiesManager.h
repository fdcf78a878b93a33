#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <boost/unordered_map.hpp>

#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/Logger.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class NodeProperties;
}
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

// The values the controller may give a node property. A limit's bounds keep a hostile or
// mistaken answer from lifting what the agent may hold; a switch takes any value.
struct NodePropertyRange {
    std::uint64_t min;
    std::uint64_t max;

    bool contains(std::uint64_t value) const { return value >= min && value <= max; }
};

constexpr NodePropertyRange kSwitchRange{0, std::numeric_limits<std::uint64_t>::max()};

// One controller-adjustable limit or switch (0 off, anything else on). Holders keep a
// reference and read the value at every check, so an update applies at once.
class NodeProperty {
public:
    NodeProperty(std::uint64_t value, NodePropertyRange range) : range_(range), value_(value) {}
    NodeProperty(const NodeProperty&) = delete;
    NodeProperty& operator=(const NodeProperty&) = delete;

    std::uint64_t value() const { return value_.load(); }
    const NodePropertyRange& range() const { return range_; }
    void set(std::uint64_t value) { value_.store(value); }

private:
    const NodePropertyRange range_;
    RelaxedValue<std::uint64_t> value_;
};

// The node properties of one agent state: registered with defaults by the parts that use
// them, updated from configuration responses.
class NodePropertiesManager {
public:
    explicit NodePropertiesManager(const Logger& logger) : logger_(logger) {}
    NodePropertiesManager(const NodePropertiesManager&) = delete;
    NodePropertiesManager& operator=(const NodePropertiesManager&) = delete;

    // A name registered before keeps its current value and range; the new default and range
    // are ignored. The reference stays valid as long as the manager. A controller value that
    // is negative or outside the range is refused and the property keeps its value.
    const NodeProperty& registerNodeProperty(const std::string& name, std::uint64_t defaultValue,
                                             NodePropertyRange range);
    void updateNodeProperties(const com::orrisant::ee::dto::pb::NodeProperties& properties);

private:
    void update(NodeProperty& property, const std::string& name, const std::string& text);

    const Logger& logger_;
    // Node-based: entries never move, so the references handed out stay valid.
    boost::unordered_map<std::string, NodeProperty> properties_;
};

}  // namespace agent
}  // namespace vln
