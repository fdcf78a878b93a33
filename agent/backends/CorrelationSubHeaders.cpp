#include "agent/backends/CorrelationSubHeaders.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace vln {
namespace agent {

namespace {

// The pairs a hop writes: its component ids, exit types, exit guid, backend id and flags.
constexpr std::size_t kHopPairs = 8;

// The keys of the stamp's slots, in slot order.
constexpr std::string_view kStampKeys[] = {"ts", "btid", "guid", "appId", "btname", "bttype", "ctrlguid", "acctguid"};

// The slot's key, for a key of that key's length.
bool isStampKey(const std::string& key, std::size_t slot) {
    return std::memcmp(key.data(), kStampKeys[slot].data(), kStampKeys[slot].size()) == 0;
}

std::size_t stampSlotIf(const std::string& key, std::size_t slot, std::size_t otherwise) {
    return isStampKey(key, slot) ? slot : otherwise;
}

std::uint8_t stampBit(std::size_t slot) { return static_cast<std::uint8_t>(1U << slot); }

}  // namespace

CorrelationSubHeaders::OwnPairs::OwnPairs(const OwnPairs& other)
    : stampPresent(other.stampPresent), others(other.others ? std::make_unique<Others>(*other.others) : nullptr) {
    std::copy(std::begin(other.stamp), std::end(other.stamp), std::begin(stamp));
}

CorrelationSubHeaders::CorrelationSubHeaders(std::shared_ptr<const CorrelationSubHeaders> shared)
    : shared_(std::move(shared)) {}

CorrelationSubHeaders::CorrelationSubHeaders(const CorrelationSubHeaders& other)
    : own_(other.own_ ? std::make_unique<OwnPairs>(*other.own_) : nullptr),
      shared_(other.shared_),
      layer_(other.layer_) {}

CorrelationSubHeaders& CorrelationSubHeaders::operator=(const CorrelationSubHeaders& other) {
    if (this != &other) {
        *this = CorrelationSubHeaders(other);
    }
    return *this;
}

CorrelationSubHeaders::~CorrelationSubHeaders() = default;

// By length first: most other keys are told apart without reading them.
std::size_t CorrelationSubHeaders::stampSlotOf(const std::string& key) {
    static_assert(std::size(kStampKeys) == kStampSlots, "a key for every slot");
    switch (key.size()) {
        case 2:
            return stampSlotIf(key, 0, kStampSlots);
        case 4:
            return stampSlotIf(key, 1, stampSlotIf(key, 2, kStampSlots));
        case 5:
            return stampSlotIf(key, 3, kStampSlots);
        case 6:
            return stampSlotIf(key, 4, stampSlotIf(key, 5, kStampSlots));
        case 8:
            return stampSlotIf(key, 6, stampSlotIf(key, 7, kStampSlots));
        default:
            return kStampSlots;
    }
}

void CorrelationSubHeaders::reserveHop() {
    if (shared_) {
        layer_.reserve(kHopPairs);
    }
}

const std::string* CorrelationSubHeaders::find(const std::string& key) const {
    if (!shared_) {
        if (!own_) {
            return nullptr;
        }
        const std::size_t slot = stampSlotOf(key);
        if (slot < kStampSlots) {
            return (own_->stampPresent & stampBit(slot)) != 0 ? &own_->stamp[slot] : nullptr;
        }
        if (!own_->others) {
            return nullptr;
        }
        const auto found = own_->others->find(key);
        return found == own_->others->end() ? nullptr : &found->second;
    }
    if (const LayerPair* pair = layerPair(key)) {
        return pair->second ? &*pair->second : nullptr;
    }
    return shared_->find(key);
}

bool CorrelationSubHeaders::empty() const {
    if (!shared_) {
        return !own_ || (own_->stampPresent == 0 && (!own_->others || own_->others->empty()));
    }
    bool empty = true;
    forEach([&empty](const std::string&, const std::string&) { empty = false; });
    return empty;
}

std::string& CorrelationSubHeaders::operator[](const std::string& key) {
    if (!shared_) {
        if (!own_) {
            own_ = std::make_unique<OwnPairs>();
        }
        const std::size_t slot = stampSlotOf(key);
        if (slot == kStampSlots) {
            if (!own_->others) {
                own_->others = std::make_unique<OwnPairs::Others>();
            }
            return (*own_->others)[key];
        }
        own_->stampPresent |= stampBit(slot);
        return own_->stamp[slot];
    }
    if (LayerPair* pair = layerPair(key)) {
        if (!pair->second) {
            pair->second.emplace();
        }
        return *pair->second;
    }
    const std::string* below = shared_->find(key);
    layer_.emplace_back(key, below != nullptr ? *below : std::string());
    return *layer_.back().second;
}

void CorrelationSubHeaders::erase(const std::string& key) {
    if (!shared_) {
        if (!own_) {
            return;
        }
        const std::size_t slot = stampSlotOf(key);
        if (slot == kStampSlots) {
            if (own_->others) {
                own_->others->erase(key);
            }
        } else {
            // Emptied, so that the key written anew starts from the empty value.
            own_->stampPresent &= static_cast<std::uint8_t>(~stampBit(slot));
            own_->stamp[slot].clear();
        }
        return;
    }
    if (LayerPair* pair = layerPair(key)) {
        pair->second.reset();
    } else if (shared_->find(key) != nullptr) {
        layer_.emplace_back(key, std::nullopt);
    }
}

void CorrelationSubHeaders::forEach(const std::function<void(const std::string&, const std::string&)>& visit) const {
    if (!shared_) {
        if (!own_) {
            return;
        }
        for (std::size_t slot = 0; slot < kStampSlots; ++slot) {
            if ((own_->stampPresent & stampBit(slot)) != 0) {
                visit(std::string(kStampKeys[slot]), own_->stamp[slot]);
            }
        }
        if (own_->others) {
            for (const auto& pair : *own_->others) {
                visit(pair.first, pair.second);
            }
        }
        return;
    }
    for (const LayerPair& pair : layer_) {
        if (pair.second) {
            visit(pair.first, *pair.second);
        }
    }
    shared_->forEach([this, &visit](const std::string& key, const std::string& value) {
        if (layerPair(key) == nullptr) {
            visit(key, value);
        }
    });
}

CorrelationSubHeaders::LayerPair* CorrelationSubHeaders::layerPair(const std::string& key) {
    return const_cast<LayerPair*>(std::as_const(*this).layerPair(key));
}

const CorrelationSubHeaders::LayerPair* CorrelationSubHeaders::layerPair(const std::string& key) const {
    for (const LayerPair& pair : layer_) {
        if (pair.first == key) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace agent
}  // namespace vln
