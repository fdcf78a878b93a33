#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln {
namespace agent {

// The key/value pairs of one correlation header. The pairs of a header parsed or stamped here
// stand alone, in one block made by the first of them: the pairs a request's stamp writes
// (origin time, transaction, request, application, controller and account) in slots of their
// own, every other pair in a hashed map. Each exit call of a request writes its hop over the request's pairs, which the
// calls share read-only: such a layer keeps only the pairs its hop writes or removes and reads
// every other pair through to the shared ones, so that a call does not copy and later free a
// dozen pairs to change five.
class CorrelationSubHeaders {
public:
    CorrelationSubHeaders() = default;
    // A layer over pairs that nobody changes while the layer lives.
    explicit CorrelationSubHeaders(std::shared_ptr<const CorrelationSubHeaders> shared);
    CorrelationSubHeaders(const CorrelationSubHeaders& other);
    CorrelationSubHeaders(CorrelationSubHeaders&& other) noexcept = default;
    CorrelationSubHeaders& operator=(const CorrelationSubHeaders& other);
    CorrelationSubHeaders& operator=(CorrelationSubHeaders&& other) noexcept = default;
    ~CorrelationSubHeaders();

    // The value under the key; null when the key is absent.
    const std::string* find(const std::string& key) const;
    std::size_t count(const std::string& key) const { return find(key) == nullptr ? 0 : 1; }
    bool empty() const;
    // The value under the key for writing, made empty when absent; valid until the next write.
    std::string& operator[](const std::string& key);
    void erase(const std::string& key);
    // Room in a layer for the pairs of a hop to a backend, made at once: a hop that only marks
    // the header disabled writes one pair, and a layer that kept room for eight would hold
    // that room as long as its exit call lives.
    void reserveHop();
    // Every pair once, in no particular order.
    void forEach(const std::function<void(const std::string&, const std::string&)>& visit) const;

private:
    // A pair of the layer: its value, or none where the layer removed a shared pair.
    using LayerPair = std::pair<std::string, std::optional<std::string>>;

    // The pairs of a header that stands alone. The stamp's pairs are in every stamped header: as
    // nodes of the map each cost an allocation, a copy of its key and its key's hash.
    static constexpr std::size_t kStampSlots = 8;
    struct OwnPairs {
        using Others = std::unordered_map<std::string, std::string>;

        OwnPairs() = default;
        OwnPairs(const OwnPairs& other);
        OwnPairs& operator=(const OwnPairs&) = delete;

        std::string stamp[kStampSlots];
        // Bit i: stamp slot i holds a pair.
        std::uint8_t stampPresent = 0;
        // Made by the first pair outside the stamp: an originating request's header holds only
        // the stamp, and an empty map would widen its block by a size class of the allocator.
        std::unique_ptr<Others> others;
    };
    // The stamp slot of the key, else kStampSlots.
    static std::size_t stampSlotOf(const std::string& key);

    LayerPair* layerPair(const std::string& key);
    const LayerPair* layerPair(const std::string& key) const;

    // Unused in a layer; none until the first pair.
    std::unique_ptr<OwnPairs> own_;
    std::shared_ptr<const CorrelationSubHeaders> shared_;
    // A hop writes a handful of pairs: a short list beats a hashed map.
    std::vector<LayerPair> layer_;
};

}  // namespace agent
}  // namespace vln
