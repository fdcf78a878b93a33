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

#include "agent/core/Guid.h"
#include "agent/core/SharedText.h"

namespace vln {
namespace agent {

// The key/value pairs of one correlation header. The pairs of a header parsed or stamped here
// stand alone, in one block made by the first of them: the pairs a request's stamp writes
// (origin time, transaction, request, application, controller and account) in slots of their
// own, every other pair in a hashed map. The stamp's numbers (origin time, transaction id,
// application id) are kept as numbers when their text is the number's own decimal text, and the
// request GUID as its 16 bytes when its text is the one they write, which is what each reads
// back as; the texts that are the same for many requests (the controller and account GUIDs of
// the process, the name and type of a transaction) as references to their owner's text. Any
// other text under their keys is kept as it came, with the others. Each exit call of a request
// writes its hop over the request's pairs, which the calls share read-only: such a layer keeps
// only the pairs its hop writes or removes and reads every other pair through to the shared
// ones, so that a call does not copy and later free a dozen pairs to change five.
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

    // A value of the pairs, valid until the next write: a text, a stamp's number or a stamp's
    // GUID bytes.
    class Value {
    public:
        Value() = default;
        explicit Value(const std::string* text) : text_(text) {}
        explicit Value(std::int64_t number) : number_(number), kind_(NUMBER) {}
        explicit Value(const GuidBytes* guid) : guid_(guid), kind_(GUID) {}

        // The key holds a pair.
        explicit operator bool() const { return kind_ != TEXT || text_ != nullptr; }
        // No pair, or the empty text.
        bool empty() const { return kind_ == TEXT && (text_ == nullptr || text_->empty()); }
        // The text; null for a number, GUID bytes or no pair.
        const std::string* asText() const { return kind_ == TEXT ? text_ : nullptr; }
        // The number; null for anything else.
        const std::int64_t* asNumber() const { return kind_ == NUMBER ? &number_ : nullptr; }
        // The text, a number's decimal text, the GUID's text, or the empty text without a pair.
        std::string text() const;
        void appendTo(std::string& out) const;

    private:
        enum Kind : std::uint8_t { TEXT, NUMBER, GUID };

        const std::string* text_ = nullptr;
        const GuidBytes* guid_ = nullptr;
        std::int64_t number_ = 0;
        Kind kind_ = TEXT;
    };

    // The value under the key; none when the key is absent.
    Value find(const std::string& key) const;
    std::size_t count(const std::string& key) const { return find(key) ? 1 : 0; }
    bool empty() const;
    // The value under the key for writing as a text, made empty when absent; valid until the
    // next write.
    std::string& operator[](const std::string& key);
    // Writes the value: a stamp's number key keeps a number's own decimal text as that number,
    // its GUID key the text of GUID bytes as those bytes.
    void set(const std::string& key, const std::string& text);
    void setNumber(const std::string& key, std::int64_t number);
    // Writes the value: a stamp's shared key keeps a reference to the text.
    void setShared(const std::string& key, const SharedText& text);
    // Writes the value: the stamp's GUID key keeps the bytes.
    void setGuid(const std::string& key, const GuidBytes& guid);
    void erase(const std::string& key);
    // Room in a layer for the pairs of a hop to a backend, made at once: a hop that only marks
    // the header disabled writes one pair, and a layer that kept room for eight would hold
    // that room as long as its exit call lives.
    void reserveHop();
    // Every pair once, in no particular order.
    void forEach(const std::function<void(const std::string&, const std::string&)>& visit) const;

private:
    // A pair of the layer: its key and its value, or none where the layer removed a shared pair.
    // A hop writes the header's own keys, which live as long as the program: such a key is kept
    // by its address, any other by a copy the pair owns, and a pair takes 40 bytes instead of
    // the 72 of a key's text and an optional value, for each of the eight a hop makes room for.
    class LayerPair {
    public:
        LayerPair(const std::string& key, std::optional<std::string> value);
        LayerPair(const LayerPair& other);
        LayerPair(LayerPair&& other) noexcept;
        LayerPair& operator=(const LayerPair& other);
        LayerPair& operator=(LayerPair&& other) noexcept;
        ~LayerPair();

        const std::string& key() const { return *reinterpret_cast<const std::string*>(key_ & ~kFlags); }
        // Null where the layer removed the pair.
        const std::string* value() const { return (key_ & kRemoved) != 0 ? nullptr : &value_; }
        // The value for writing: the empty text where the layer had removed the pair.
        std::string& write();
        void remove();

    private:
        // The low bits of key_ (a string's address is a multiple of 8): the pair owns the copy
        // of the key; the pair is removed.
        static constexpr std::uintptr_t kOwnedKey = 1;
        static constexpr std::uintptr_t kRemoved = 2;
        static constexpr std::uintptr_t kFlags = kOwnedKey | kRemoved;
        // The key's address when it is one of the header's own, else a copy's, marked owned.
        static std::uintptr_t keyOf(const std::string& key);
        void releaseKey();

        std::string value_;
        std::uintptr_t key_;
    };

    // The pairs of a header that stands alone. The stamp's pairs are in every stamped header: as
    // nodes of the map each cost an allocation, a copy of its key and its key's hash. A slot
    // takes a quarter of a text (a number, a shared text) or half of one (the GUID bytes), and
    // no text of the header's own: a text slot would take a text and, for a GUID, a block.
    static constexpr std::size_t kStampSlots = 8;
    static constexpr std::size_t kStampNumbers = 3;
    static constexpr std::size_t kStampShared = 4;
    struct OwnPairs {
        using Others = std::unordered_map<std::string, std::string>;

        OwnPairs() = default;
        OwnPairs(const OwnPairs& other);
        OwnPairs& operator=(const OwnPairs&) = delete;

        // The text under a key, in the map, made empty when absent; the value of the key's stamp
        // slot, if any, becomes that text.
        std::string& textFor(const std::string& key, std::size_t slot);
        // Marks the key's stamp slot as holding the pair; the key's text, if any, goes.
        void claim(const std::string& key, std::size_t slot);
        // The value of a stamp slot that holds a pair.
        Value valueOf(std::size_t slot) const;

        std::int64_t numbers[kStampNumbers] = {};
        SharedText shared[kStampShared];
        GuidBytes guid{};
        // Bit i: stamp slot i holds a pair, its value in the slot; the key's text, if any, is in
        // the map instead.
        std::uint8_t stampPresent = 0;
        // Made by the first pair outside the stamp: an originating request's header holds only
        // the stamp, and an empty map would widen its block by a size class of the allocator.
        std::unique_ptr<Others> others;
    };
    // The stamp slot of the key, else kStampSlots.
    static std::size_t stampSlotOf(const std::string& key);
    // The pairs, made when missing, with the key's stamp slot claimed and its place among the
    // values of its kind; null in a layer or when the key has no slot of that kind.
    OwnPairs* claimStampSlot(const std::string& key, bool (*ofKind)(std::size_t), std::size_t& place);
    OwnPairs& ownPairs();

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
