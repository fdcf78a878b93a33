#include "agent/backends/CorrelationSubHeaders.h"

#include <utility>

namespace vln {
namespace agent {

namespace {

// The pairs a hop writes: its component ids, exit types, exit guid, backend id and flags.
constexpr std::size_t kHopPairs = 8;

}  // namespace

CorrelationSubHeaders::CorrelationSubHeaders(std::shared_ptr<const CorrelationSubHeaders> shared)
    : shared_(std::move(shared)) {}

void CorrelationSubHeaders::reserveHop() {
    if (shared_) {
        layer_.reserve(kHopPairs);
    }
}

const std::string* CorrelationSubHeaders::find(const std::string& key) const {
    if (!shared_) {
        const auto found = pairs_.find(key);
        return found == pairs_.end() ? nullptr : &found->second;
    }
    if (const LayerPair* pair = layerPair(key)) {
        return pair->second ? &*pair->second : nullptr;
    }
    return shared_->find(key);
}

bool CorrelationSubHeaders::empty() const {
    if (!shared_) {
        return pairs_.empty();
    }
    bool empty = true;
    forEach([&empty](const std::string&, const std::string&) { empty = false; });
    return empty;
}

std::string& CorrelationSubHeaders::operator[](const std::string& key) {
    if (!shared_) {
        return pairs_[key];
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
        pairs_.erase(key);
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
        for (const auto& pair : pairs_) {
            visit(pair.first, pair.second);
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
