/*
 * Keeps a header's key and value pairs in one of two ways. Without a shared set, eight fixed keys
 * can sit in typed stamp slots, marked present by one bit each, while other keys and values that
 * do not fit their slot go into a map of texts. With a shared set, that set is read but left
 * unchanged, and writes and removals go into a small layer that is searched before it. Lookups,
 * writes and walks therefore begin by asking whether a shared set exists. Lookups hand out views
 * into this storage, which become text when a caller asks for it.
 */
#include "agent/backends/CorrelationSubHeaders.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "agent/backends/CorrelationHeader.h"
#include "agent/core/Guid.h"

namespace vln {
namespace agent {

namespace {

// The pairs a hop writes: its component ids, exit types, exit guid, backend id and flags.
constexpr std::size_t kHopPairs = 8;

// The keys of the stamp's slots, in slot order.
constexpr std::string_view kStampKeys[] = {"ts", "btid", "guid", "appId", "btname", "bttype", "ctrlguid", "acctguid"};

// The slot's key, for a key of that key's length.
bool isStampKey(const std::string& key, std::size_t slot) {
    // Reads as many bytes as the slot's key has, so a shorter key would be read past its end;
    // stampSlotOf compares lengths before it gets here.
    return std::memcmp(key.data(), kStampKeys[slot].data(), kStampKeys[slot].size()) == 0;
}

// Passing the result for a mismatch lets two keys of the same length be chained in one expression.
std::size_t stampSlotIf(const std::string& key, std::size_t slot, std::size_t otherwise) {
    return isStampKey(key, slot) ? slot : otherwise;
}

std::uint8_t stampBit(std::size_t slot) { return static_cast<std::uint8_t>(1U << slot); }

// Where each slot's value is: an index into the numbers, kShared plus one into the shared texts,
// or kGuid for the GUID bytes.
constexpr std::size_t kShared = 8;
constexpr std::size_t kGuid = 16;
// Indexed by slot, in the order of kStampKeys. For example "appId" is slot 3 and place 2, so
// numbers[2]; "acctguid" is slot 7 and place 11, so shared[11 - 8], the fourth shared text. A
// change to the order of either table must be made in both.
constexpr std::size_t kSlotPlaces[] = {0, 1, kGuid, 2, kShared + 0, kShared + 1, kShared + 2, kShared + 3};

bool isNumberSlot(std::size_t slot) { return kSlotPlaces[slot] < kShared; }
bool isSharedSlot(std::size_t slot) { return kSlotPlaces[slot] >= kShared && kSlotPlaces[slot] < kGuid; }
bool isGuidSlot(std::size_t slot) { return kSlotPlaces[slot] == kGuid; }

// Room for the decimal text of any 64-bit number.
constexpr std::size_t kMaxDecimalLength = 20;

// The number whose own decimal text the text is: no sign but "-", no leading zero, no "-0".
bool ownDecimalNumber(const std::string& text, std::int64_t& number) {
    std::int64_t parsed = 0;
    const char* const end = text.data() + text.size();
    const std::from_chars_result read = std::from_chars(text.data(), end, parsed);
    // The whole text must be consumed: "12x" stops before its end, "+5" is refused because
    // from_chars takes no plus sign, and a number beyond 64 bits reports an error.
    if (text.empty() || read.ec != std::errc() || read.ptr != end) {
        return false;
    }
    // The longest case, "-9223372036854775808", has exactly 20 characters, so the conversion
    // cannot run out of room.
    char written[kMaxDecimalLength];
    const std::to_chars_result write = std::to_chars(std::begin(written), std::end(written), parsed);
    // Writing the number back and comparing catches texts that parse but would come out changed:
    // "007" gives "7" and "-0" gives "0". Such values have to stay texts to be passed on as they
    // were received.
    if (std::string_view(written, static_cast<std::size_t>(write.ptr - written)) != text) {
        return false;
    }
    number = parsed;
    return true;
}

// The keys a header writes, which live as long as the program.
const std::string* const kHeaderKeys[] = {&CorrelationHeader::DISABLE_TRANSACTION_DETECTION,
                                          &CorrelationHeader::DEBUG_ENABLED,
                                          &CorrelationHeader::APPLICATION_ID,
                                          &CorrelationHeader::CONTROLLER_GUID,
                                          &CorrelationHeader::ACCOUNT_GUID,
                                          &CorrelationHeader::ORIGIN_TIMESTAMP,
                                          &CorrelationHeader::BUSINESS_TRANSACTION_ID,
                                          &CorrelationHeader::BUSINESS_TRANSACTION_NAME,
                                          &CorrelationHeader::ENTRY_POINT_TYPE,
                                          &CorrelationHeader::BT_COMPONENT_MAPPING,
                                          &CorrelationHeader::MATCH_CRITERIA_TYPE,
                                          &CorrelationHeader::MATCH_CRITERIA_VALUE,
                                          &CorrelationHeader::SNAPSHOT_ENABLE,
                                          &CorrelationHeader::DEV_MODE_ENABLED,
                                          &CorrelationHeader::DONOTRESOLVE,
                                          &CorrelationHeader::REQUEST_GUID,
                                          &CorrelationHeader::EXIT_POINT_GUID,
                                          &CorrelationHeader::UNRESOLVED_EXIT_ID,
                                          &CorrelationHeader::COMPONENT_ID_FROM,
                                          &CorrelationHeader::EXIT_CALL_TYPE_ORDER,
                                          &CorrelationHeader::EXIT_CALL_SUBTYPE,
                                          &CorrelationHeader::COMPONENT_ID_TO,
                                          &CorrelationHeader::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS,
                                          &CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS};

}  // namespace

// An absent value makes a removal mark. Testing the optional after its text was moved out is fine,
// since a moved-from optional still counts as holding a value. The flags share one word with the
// key's address, so they must lie in bits that the alignment of std::string leaves zero.
CorrelationSubHeaders::LayerPair::LayerPair(const std::string& key, std::optional<std::string> value)
    : value_(value ? std::move(*value) : std::string()), key_(keyOf(key) | (value ? 0 : kRemoved)) {}

// Ownership is decided anew by keyOf: a header key keeps its address, any other key gets a second
// copy, so that two pairs do not delete the same string. Only the removal mark is taken over.
CorrelationSubHeaders::LayerPair::LayerPair(const LayerPair& other)
    : value_(other.value_), key_(keyOf(other.key()) | (other.key_ & kRemoved)) {}

CorrelationSubHeaders::LayerPair::LayerPair(LayerPair&& other) noexcept
    : value_(std::move(other.value_)), key_(other.key_) {
    // The other keeps the key's address but no longer owns it.
    other.key_ &= ~kOwnedKey;
}

// The copy is completed in a temporary before this pair is touched, so a failed allocation leaves
// the old key and value in place.
CorrelationSubHeaders::LayerPair& CorrelationSubHeaders::LayerPair::operator=(const LayerPair& other) {
    if (this != &other) {
        *this = LayerPair(other);
    }
    return *this;
}

CorrelationSubHeaders::LayerPair& CorrelationSubHeaders::LayerPair::operator=(LayerPair&& other) noexcept {
    if (this != &other) {
        // The old key has to go before key_ is overwritten, or its address would be lost. On
        // self-assignment this would delete the key still in use, hence the check above.
        releaseKey();
        value_ = std::move(other.value_);
        key_ = other.key_;
        other.key_ &= ~kOwnedKey;
    }
    return *this;
}

CorrelationSubHeaders::LayerPair::~LayerPair() { releaseKey(); }

// Writing revives a removed pair. As remove() cleared the text, the caller then starts from an
// empty value rather than the old one.
std::string& CorrelationSubHeaders::LayerPair::write() {
    key_ &= ~kRemoved;
    return value_;
}

// The pair stays in the layer as a mark: dropping it would let the shared set's value for the key
// show through again.
void CorrelationSubHeaders::LayerPair::remove() {
    key_ |= kRemoved;
    value_.clear();
}

// Compares addresses, not contents. A string that merely equals a header key may die before the
// pair does, so it is copied to the heap and flagged as owned.
std::uintptr_t CorrelationSubHeaders::LayerPair::keyOf(const std::string& key) {
    for (const std::string* headerKey : kHeaderKeys) {
        if (headerKey == &key) {
            return reinterpret_cast<std::uintptr_t>(&key);
        }
    }
    return reinterpret_cast<std::uintptr_t>(new std::string(key)) | kOwnedKey;
}

void CorrelationSubHeaders::LayerPair::releaseKey() {
    if ((key_ & kOwnedKey) != 0) {
        delete &key();
    }
}

std::string CorrelationSubHeaders::Value::text() const {
    switch (kind_) {
        case NUMBER:
            return std::to_string(number_);
        case GUID:
            return guidText(*guid_);
        default:
            return text_ != nullptr ? *text_ : std::string();
    }
}

void CorrelationSubHeaders::Value::appendTo(std::string& out) const {
    if (kind_ == GUID) {
        appendGuidText(*guid_, out);
        return;
    }
    if (kind_ == TEXT) {
        if (text_ != nullptr) {
            out += *text_;
        }
        return;
    }
    char written[kMaxDecimalLength];
    const std::to_chars_result write = std::to_chars(std::begin(written), std::end(written), number_);
    out.append(written, static_cast<std::size_t>(write.ptr - written));
}

// The map is behind a unique pointer and has to be cloned, so that later writes to one header's
// pairs do not reach the other's.
CorrelationSubHeaders::OwnPairs::OwnPairs(const OwnPairs& other)
    : guid(other.guid),
      stampPresent(other.stampPresent),
      others(other.others ? std::make_unique<Others>(*other.others) : nullptr) {
    std::copy(std::begin(other.numbers), std::end(other.numbers), std::begin(numbers));
    std::copy(std::begin(other.shared), std::end(other.shared), std::begin(shared));
}

// Gives a changeable text for the key, whatever form its value had. With "btid" held as the number
// 42, the map gains "btid" with the text "42" and bit 1 is cleared, so lookups find the text from
// then on. The value must be read before its shared text is reset.
std::string& CorrelationSubHeaders::OwnPairs::textFor(const std::string& key, std::size_t slot) {
    if (!others) {
        others = std::make_unique<Others>();
    }
    std::string& text = (*others)[key];
    if (slot < kStampSlots && (stampPresent & stampBit(slot)) != 0) {
        // The slot's value becomes a text of the header's own, for the caller to change.
        text = valueOf(slot).text();
        stampPresent &= static_cast<std::uint8_t>(~stampBit(slot));
        if (isSharedSlot(slot)) {
            shared[kSlotPlaces[slot] - kShared] = SharedText();
        }
    }
    return text;
}

// Drops a text kept for the same key, so that a later release of the slot cannot bring an outdated
// value back. The caller must store the value right after, because the slot already counts as
// present.
void CorrelationSubHeaders::OwnPairs::claim(const std::string& key, std::size_t slot) {
    if (others) {
        others->erase(key);
    }
    stampPresent |= stampBit(slot);
}

// Does not look at the presence bit, so callers check it first. For GUIDs and shared texts the
// result points into these pairs and lasts no longer than they stay unchanged.
CorrelationSubHeaders::Value CorrelationSubHeaders::OwnPairs::valueOf(std::size_t slot) const {
    const std::size_t place = kSlotPlaces[slot];
    if (isNumberSlot(slot)) {
        return Value(numbers[place]);
    }
    return isGuidSlot(slot) ? Value(&guid) : Value(&shared[place - kShared].text());
}

// Starts with an empty layer over the given set. A null pointer gives an ordinary empty set with
// pairs of its own.
CorrelationSubHeaders::CorrelationSubHeaders(std::shared_ptr<const CorrelationSubHeaders> shared)
    : shared_(std::move(shared)) {}

// Own pairs and the layer are duplicated, while the shared set is only referenced once more, which
// works because nothing here writes to it.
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
    // Returns kStampSlots for a key without a slot, a value callers must test before using it as
    // an index or a bit number.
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

// A stamp slot is asked before the map. In the layered case a removed pair ends the search with no
// value, instead of falling through to the shared set, which may itself be layered.
CorrelationSubHeaders::Value CorrelationSubHeaders::find(const std::string& key) const {
    if (!shared_) {
        if (!own_) {
            return Value();
        }
        const std::size_t slot = stampSlotOf(key);
        if (slot < kStampSlots && (own_->stampPresent & stampBit(slot)) != 0) {
            return own_->valueOf(slot);
        }
        if (!own_->others) {
            return Value();
        }
        const auto found = own_->others->find(key);
        return found == own_->others->end() ? Value() : Value(&found->second);
    }
    if (const LayerPair* pair = layerPair(key)) {
        return Value(pair->value());
    }
    return shared_->find(key);
}

bool CorrelationSubHeaders::empty() const {
    if (!shared_) {
        return !own_ || (own_->stampPresent == 0 && (!own_->others || own_->others->empty()));
    }
    // The layer may hide every shared pair behind removal marks, so neither container's size
    // answers this; a walk over the visible pairs does.
    bool empty = true;
    forEach([&empty](const std::string&, const std::string&) { empty = false; });
    return empty;
}

std::string& CorrelationSubHeaders::operator[](const std::string& key) {
    if (!shared_) {
        return ownPairs().textFor(key, stampSlotOf(key));
    }
    if (LayerPair* pair = layerPair(key)) {
        return pair->write();
    }
    // Copies the shared value up before handing it out, so that appending to it leaves the shared
    // set alone. An absent key starts empty. The returned reference lasts only until the layer
    // grows.
    layer_.emplace_back(key, shared_->find(key).text());
    return layer_.back().write();
}

void CorrelationSubHeaders::set(const std::string& key, const std::string& text) {
    if (shared_) {
        (*this)[key] = text;
        return;
    }
    const std::size_t slot = stampSlotOf(key);
    std::int64_t number = 0;
    // A typed slot is taken only when the number reproduces the text: "btid" with "42" becomes a
    // number, with "0042" it stays a text in the map.
    if (slot < kStampSlots && isNumberSlot(slot) && ownDecimalNumber(text, number)) {
        setNumber(key, number);
        return;
    }
    GuidBytes guid;
    if (slot < kStampSlots && isGuidSlot(slot) && guidBytesOf(text, guid)) {
        setGuid(key, guid);
        return;
    }
    // Also clears a typed value the slot held before, which find would otherwise return in place
    // of this text.
    ownPairs().textFor(key, slot) = text;
}

void CorrelationSubHeaders::setNumber(const std::string& key, std::int64_t number) {
    std::size_t place = 0;
    // Without a slot of the right kind, or over a shared set, the number is stored as its decimal
    // text.
    if (OwnPairs* own = claimStampSlot(key, isNumberSlot, place)) {
        own->numbers[place] = number;
        return;
    }
    (*this)[key] = std::to_string(number);
}

void CorrelationSubHeaders::setShared(const std::string& key, const SharedText& text) {
    std::size_t place = 0;
    if (OwnPairs* own = claimStampSlot(key, isSharedSlot, place)) {
        own->shared[place - kShared] = text;
        return;
    }
    (*this)[key] = text.text();
}

void CorrelationSubHeaders::setGuid(const std::string& key, const GuidBytes& guid) {
    std::size_t place = 0;
    if (OwnPairs* own = claimStampSlot(key, isGuidSlot, place)) {
        own->guid = guid;
        return;
    }
    (*this)[key] = guidText(guid);
}

// Returns null when the value must be kept as text: always over a shared set, and for keys with no
// slot or one of another kind. On success `place` is the raw entry of kSlotPlaces, so shared texts
// still need kShared subtracted.
CorrelationSubHeaders::OwnPairs* CorrelationSubHeaders::claimStampSlot(const std::string& key,
                                                                       bool (*ofKind)(std::size_t),
                                                                       std::size_t& place) {
    const std::size_t slot = shared_ ? kStampSlots : stampSlotOf(key);
    // The order matters: kStampSlots is one past the end of the table that ofKind reads.
    if (slot == kStampSlots || !ofKind(slot)) {
        return nullptr;
    }
    OwnPairs& own = ownPairs();
    own.claim(key, slot);
    place = kSlotPlaces[slot];
    return &own;
}

CorrelationSubHeaders::OwnPairs& CorrelationSubHeaders::ownPairs() {
    if (!own_) {
        own_ = std::make_unique<OwnPairs>();
    }
    return *own_;
}

void CorrelationSubHeaders::erase(const std::string& key) {
    if (!shared_) {
        if (!own_) {
            return;
        }
        // The value may be in the map or in the slot, so both are cleared. Resetting the shared
        // text also lets go of what the slot referred to.
        if (own_->others) {
            own_->others->erase(key);
        }
        const std::size_t slot = stampSlotOf(key);
        if (slot < kStampSlots) {
            own_->stampPresent &= static_cast<std::uint8_t>(~stampBit(slot));
            if (isSharedSlot(slot)) {
                own_->shared[kSlotPlaces[slot] - kShared] = SharedText();
            }
        }
        return;
    }
    // A mark is added only where the shared set has something to hide; removing an unknown key
    // leaves the layer as it was.
    if (LayerPair* pair = layerPair(key)) {
        pair->remove();
    } else if (shared_->find(key)) {
        layer_.emplace_back(key, std::nullopt);
    }
}

void CorrelationSubHeaders::forEach(const std::function<void(const std::string&, const std::string&)>& visit) const {
    if (!shared_) {
        if (!own_) {
            return;
        }
        for (std::size_t slot = 0; slot < kStampSlots; ++slot) {
            if ((own_->stampPresent & stampBit(slot)) == 0) {
                continue;
            }
            const Value value = own_->valueOf(slot);
            const std::string* text = value.asText();
            // Key and value are temporaries here, so a visitor that wants to keep them must copy
            // them.
            visit(std::string(kStampKeys[slot]), text != nullptr ? *text : value.text());
        }
        if (own_->others) {
            for (const auto& pair : *own_->others) {
                visit(pair.first, pair.second);
            }
        }
        return;
    }
    for (const LayerPair& pair : layer_) {
        if (const std::string* value = pair.value()) {
            visit(pair.key(), *value);
        }
    }
    // Layer pairs were visited above, so a shared pair is passed on only if the layer does not
    // know its key. That skips both overwritten and removed keys, and no key is visited twice.
    shared_->forEach([this, &visit](const std::string& key, const std::string& value) {
        if (layerPair(key) == nullptr) {
            visit(key, value);
        }
    });
}

CorrelationSubHeaders::LayerPair* CorrelationSubHeaders::layerPair(const std::string& key) {
    // The const view selects the other overload, without which this would call itself. Casting
    // const away is allowed because this object is not const.
    return const_cast<LayerPair*>(std::as_const(*this).layerPair(key));
}

// Compares key texts, since a pair may own a copy of its key. Removed pairs are found too, which
// is how callers tell a removed key from one the layer has not touched.
const CorrelationSubHeaders::LayerPair* CorrelationSubHeaders::layerPair(const std::string& key) const {
    for (const LayerPair& pair : layer_) {
        if (pair.key() == key) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace agent
}  // namespace vln
