#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln {
namespace agent {

// A map keyed by address, split into stripes that each have a reader/writer lock of their own,
// so that application threads working on different entries do not wait for each other. Every
// operation locks one stripe (the whole-map operations lock them one after another, never two
// at once), calls out to nothing but the caller's predicate while it holds it, and hands
// removed values back to the caller: a value whose last reference goes is destroyed after the
// stripe is unlocked, in the caller's scope.
template <typename Key, typename Value>
class StripedMap {
public:
    StripedMap() = default;
    StripedMap(const StripedMap&) = delete;
    StripedMap& operator=(const StripedMap&) = delete;

    // Stores the value under the key and returns what the key held before (empty if nothing).
    Value put(Key key, Value value) {
        Stripe& stripe = stripeOf(key);
        std::unique_lock<std::shared_mutex> exclusive(stripe.mutex);
        Value& slot = stripe.entries[key];
        std::swap(slot, value);
        return value;
    }

    // A copy of the value under the key, or an empty value.
    Value find(Key key) const {
        const Stripe& stripe = stripeOf(key);
        std::shared_lock<std::shared_mutex> shared(stripe.mutex);
        const auto found = stripe.entries.find(key);
        return found == stripe.entries.end() ? Value() : found->second;
    }

    // Removes the key and returns its value, or an empty value when it was not there.
    Value take(Key key) {
        return takeIf(key, [](const Value&) { return true; });
    }

    // Removes the key only when the predicate accepts its value (called under the stripe's lock).
    template <typename Predicate>
    Value takeIf(Key key, Predicate accept) {
        Stripe& stripe = stripeOf(key);
        std::unique_lock<std::shared_mutex> exclusive(stripe.mutex);
        const auto found = stripe.entries.find(key);
        if (found == stripe.entries.end() || !accept(found->second)) {
            return Value();
        }
        Value taken = std::move(found->second);
        stripe.entries.erase(found);
        return taken;
    }

    // Removes every entry whose value the predicate accepts, stripe by stripe; entries put
    // meanwhile into a stripe already passed stay.
    template <typename Predicate>
    std::vector<Value> takeAll(Predicate accept) {
        std::vector<Value> taken;
        for (Stripe& stripe : stripes_) {
            std::unique_lock<std::shared_mutex> exclusive(stripe.mutex);
            for (auto entry = stripe.entries.begin(); entry != stripe.entries.end();) {
                if (accept(entry->second)) {
                    taken.push_back(std::move(entry->second));
                    entry = stripe.entries.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        return taken;
    }

    std::vector<Value> takeAll() {
        return takeAll([](const Value&) { return true; });
    }

private:
    // Enough for a few dozen application threads to meet rarely.
    static constexpr std::size_t kStripeBits = 5;
    static constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;

    // A cache line each, so that threads locking neighbouring stripes do not share one.
    struct alignas(64) Stripe {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Value> entries;
    };

    // Addresses of objects allocated one after another differ in their low bits only by
    // multiples of the allocation size: a multiplicative hash spreads them over the stripes.
    static std::size_t stripeIndex(Key key) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kStripeBits));
    }
    Stripe& stripeOf(Key key) { return stripes_[stripeIndex(key)]; }
    const Stripe& stripeOf(Key key) const { return stripes_[stripeIndex(key)]; }

    std::array<Stripe, kStripes> stripes_;
};

}  // namespace agent
}  // namespace vln
