/*
 * Turns gai.conf text into label, precedence and scope tables, and answers for an address with the
 * first entry that matches. The reader gathers up to three words per line, character by character;
 * each line end hands them to addPrefix or addScope, which check them and keep the entry. finish
 * closes the last line, completes and sorts the tables, and moves them into a policy that starts
 * with the built-in ones, so a table without a valid line stays built-in. Because the entries are
 * moved out, a reader serves one text only.
 */
#include "agent/resolver/AddressPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vln {
namespace agent {
namespace resolver {

namespace {

constexpr int kLinkLocalScope = 2;
constexpr int kSiteLocalScope = 5;
constexpr int kGlobalScope = 14;
// What the C library gives an address of neither family.
constexpr int kOtherFamilyScope = 15;
// The values of an address no entry of a file's table matches, as the C library adds them.
constexpr int kFallbackLabel = 1;
constexpr int kFallbackPrecedence = 40;
// The bits of a mapped address before its four IPv4 bytes; scope lengths are counted from here up
// to 128.
constexpr unsigned int kIpv4MappedBits = 96;
constexpr unsigned int kIpv6Bits = 128;
constexpr std::size_t kCommand = 0;
constexpr std::size_t kFirstValue = 1;
constexpr std::size_t kSecondValue = 2;

using Bytes = std::array<std::uint8_t, 16>;

constexpr Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Bytes k6to4 = {0x20, 0x02};
constexpr Bytes kZero = {};
constexpr Bytes kIpv4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr Bytes kSiteLocal = {0xfe, 0xc0};
constexpr Bytes kUniqueLocal = {0xfc, 0x00};
constexpr Bytes kTeredo = {0x20, 0x01};

// The gai.conf words the C library knows.
const char* const kLabel = "label";
const char* const kPrecedence = "precedence";
const char* const kScopeV4 = "scopev4";
const char* const kReload = "reload";
const char* const kYes = "yes";

Bytes ipv6Form(const sockaddr_storage& address) {
    Bytes bytes{};
    if (address.ss_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, bytes.size());
    } else {
        bytes = kIpv4Mapped;
        std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    }
    return bytes;
}

// Compares the whole bytes first, then the remaining high bits under a mask. With 10 bits, one
// byte goes through memcmp and the second is compared under 0xc0.
bool hasPrefix(const Bytes& address, const Bytes& prefix, unsigned int bits) {
    const std::size_t whole = bits / 8;
    if (std::memcmp(address.data(), prefix.data(), whole) != 0) {
        return false;
    }
    const unsigned int rest = bits % 8;
    // With 128 bits, whole is 16, one past the last byte: returning here also keeps the indexing
    // below in range.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (prefix[whole] & mask);
}

// Clears the bits past the length, so that two spellings of one prefix compare equal: 2002:1::/16
// and 2002::/16 both give 2002::.
Bytes masked(Bytes prefix, unsigned int bits) {
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const unsigned int start = static_cast<unsigned int>(i) * 8;
        if (bits <= start) {
            prefix[i] = 0;
        } else if (bits < start + 8) {
            // The byte in which the prefix ends. For 10 bits that is byte 1, starting at bit 8:
            // the shift is 6 and the mask 0xc0.
            prefix[i] &= static_cast<std::uint8_t>(0xff << (start + 8 - bits));
        }
    }
    return prefix;
}

bool isBlank(char c) {
    // The C locale's isspace, which the C library's reading uses.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A number as the C library takes one with strtoul and its checks: the whole text (an empty one
// is 0, a minus sign negates it), not out of range.
std::optional<unsigned long> wholeNumber(const std::string& text) {
    // ULONG_MAX can be a real result as well as strtoul's overflow value. Only errno tells them
    // apart, and strtoul does not reset it on success.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if ((value == ULONG_MAX && errno == ERANGE) || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

std::optional<int> entryValue(const std::string& text) {
    const std::optional<unsigned long> value = wholeNumber(text);
    // A negative text arrives here as a huge number: "-1" is ULONG_MAX without a range error, and
    // is refused for being above INT_MAX.
    if (!value || *value > static_cast<unsigned long>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// "address/bits" split at its first slash. Without one the C library reads its end pointer
// unset: for a label or precedence the entry is then ignored in practice, and a scopev4 line
// ends the program; the library ignores both.
std::optional<std::pair<std::string, std::string>> prefixAndBitsOf(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(text.substr(0, slash), text.substr(slash + 1));
}

}  // namespace

// The entries are not strictly sorted by length: 2002::/16 stands before ::/96. The first match is
// still the longest, because the prefixes that are out of order do not overlap. Keep that true
// when changing an entry.
AddressPolicy::AddressPolicy()
    // RFC 3484's, but for the site-local and unique local entries of the C library's own.
    : labels_{{kLoopback, 128, 0}, {k6to4, 16, 2},       {kZero, 96, 3},   {kIpv4Mapped, 96, 4},
              {kSiteLocal, 10, 5}, {kUniqueLocal, 7, 6}, {kTeredo, 32, 7}, {kZero, 0, 1}},
      precedences_{{kLoopback, 128, 50}, {k6to4, 16, 30}, {kZero, 96, 20}, {kIpv4Mapped, 96, 10}, {kZero, 0, 40}},
      scopes_{
          {0xa9fe0000, 0xffff0000, kLinkLocalScope}, {0x7f000000, 0xff000000, kLinkLocalScope}, {0, 0, kGlobalScope}} {}

int AddressPolicy::valueIn(const std::vector<PrefixEntry>& table, const sockaddr_storage& address) {
    const Bytes bytes = ipv6Form(address);
    for (const PrefixEntry& entry : table) {
        if (hasPrefix(bytes, entry.prefix, entry.bits)) {
            return entry.value;
        }
    }
    // back() needs a table that is not empty; the constructor and finished both provide one, with
    // a zero-length entry that already matches in the loop.
    return table.back().value;
}

int AddressPolicy::label(const sockaddr_storage& address) const { return valueIn(labels_, address); }

int AddressPolicy::precedence(const sockaddr_storage& address) const { return valueIn(precedences_, address); }

int AddressPolicy::scope(const sockaddr_storage& address) const {
    if (address.ss_family == AF_INET) {
        const std::uint32_t ipv4 = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
        for (const ScopeEntry& entry : scopes_) {
            if ((ipv4 & entry.mask) == entry.network) {
                return entry.scope;
            }
        }
        return scopes_.back().scope;
    }
    if (address.ss_family != AF_INET6) {
        return kOtherFamilyScope;
    }
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_MULTICAST(&ipv6)) {
        // A multicast address carries its scope in the low four bits of its second byte: ff02::1
        // gives 2, ff0e::1 gives 14.
        return ipv6.s6_addr[1] & 0x0f;
    }
    if (IN6_IS_ADDR_LINKLOCAL(&ipv6) || IN6_IS_ADDR_LOOPBACK(&ipv6)) {
        return kLinkLocalScope;
    }
    return IN6_IS_ADDR_SITELOCAL(&ipv6) ? kSiteLocalScope : kGlobalScope;
}

// All state between characters is in the members, so a word or line cut by the end of a piece goes
// on in the next one: "la" and then "bel" make one word.
void AddressPolicyReader::read(std::string_view piece) {
    while (!piece.empty()) {
        if (lineEnded_) {
            // Nothing more of this line counts: on to its end.
            const std::size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                return;
            }
            // The newline itself stays in the piece, so that the code below takes it and runs
            // endLine, which resets lineEnded_.
            piece.remove_prefix(end);
        }
        const char c = piece.front();
        piece.remove_prefix(1);
        if (c == '\n') {
            endLine();
        } else if (c == '#' || c == '\0') {
            endWord();
            lineEnded_ = true;
        } else if (isBlank(c)) {
            endWord();
        } else if (word_ < words_.size()) {
            // Characters after the third word never get here, so inWord_ stays false and word_
            // stops at 3, within what the arrays can be indexed by.
            inWord_ = true;
            std::string& word = words_[word_];
            if (word.size() < kLongestWord) {
                word.push_back(c);
            } else {
                // The word stays cut at kLongestWord; the flag keeps endLine from taking the
                // shortened text for the real value.
                overlong_[word_] = true;
            }
        }
    }
}

// Does nothing outside a word, so leading and repeated blanks do not advance word_.
void AddressPolicyReader::endWord() {
    if (inWord_) {
        inWord_ = false;
        ++word_;
    }
}

void AddressPolicyReader::endLine() {
    endWord();
    const std::string& command = words_[kCommand];
    const std::string& first = words_[kFirstValue];
    const std::string& second = words_[kSecondValue];
    // An overlong command needs no flag of its own: its 256 kept bytes cannot equal one of the
    // short known words.
    const bool whole = !overlong_[kFirstValue] && !overlong_[kSecondValue];
    if (command == kReload) {
        // An overlong word is not "yes" either.
        reload_ = !overlong_[kFirstValue] && first == kYes;
    } else if (command == kLabel && whole) {
        addPrefix(labels_, first, second);
    } else if (command == kPrecedence && whole) {
        addPrefix(precedences_, first, second);
    } else if (command == kScopeV4 && whole) {
        addScope(first, second);
    }
    // Runs for ignored lines too. Otherwise a line with fewer words would take over the values of
    // the line before it.
    for (std::string& word : words_) {
        word.clear();
    }
    overlong_ = {};
    word_ = 0;
    lineEnded_ = false;
}

// Checks the whole line before it touches the table, so a bad line leaves the table as it was.
void AddressPolicyReader::addPrefix(Table& table, const std::string& prefixAndBits, const std::string& value) {
    const auto parts = prefixAndBitsOf(prefixAndBits);
    in6_addr address{};
    if (!parts || inet_pton(AF_INET6, parts->first.c_str(), &address) != 1) {
        return;
    }
    const std::optional<unsigned long> bits = wholeNumber(parts->second);
    const std::optional<int> entryValueRead = entryValue(value);
    if (!bits || *bits > kIpv6Bits || !entryValueRead) {
        return;
    }
    AddressPolicy::PrefixEntry entry;
    std::memcpy(entry.prefix.data(), &address, entry.prefix.size());
    entry.bits = static_cast<unsigned int>(*bits);
    entry.value = *entryValueRead;
    // The size is tested first, so a full table adds nothing to seen either and both stay within
    // kMostEntries. The emplace fails for a repeated prefix and length.
    if (table.entries.size() >= AddressPolicy::kMostEntries ||
        !table.seen.emplace(masked(entry.prefix, entry.bits), entry.bits).second) {
        return;
    }
    // The prefix is kept as written, with any bits past its length; hasPrefix ignores those on
    // both sides.
    table.entries.push_back(entry);
    table.matchesAll = table.matchesAll || entry.bits == 0;
}

void AddressPolicyReader::addScope(const std::string& prefixAndBits, const std::string& value) {
    const auto parts = prefixAndBitsOf(prefixAndBits);
    if (!parts) {
        return;
    }
    std::uint32_t network = 0;
    std::optional<unsigned long> bits = wholeNumber(parts->second);
    in6_addr ipv6{};
    in_addr ipv4{};
    if (inet_pton(AF_INET6, parts->first.c_str(), &ipv6) == 1) {
        if (!IN6_IS_ADDR_V4MAPPED(&ipv6) || !bits || *bits < kIpv4MappedBits || *bits > kIpv6Bits) {
            return;
        }
        std::memcpy(&network, ipv6.s6_addr + 12, sizeof(network));
    } else if (inet_pton(AF_INET, parts->first.c_str(), &ipv4) == 1) {
        if (!bits || *bits > kIpv6Bits - kIpv4MappedBits) {
            return;
        }
        network = ipv4.s_addr;
        *bits += kIpv4MappedBits;
    } else {
        return;
    }
    const std::optional<int> scope = entryValue(value);
    if (!scope) {
        return;
    }
    AddressPolicy::ScopeEntry entry;
    // 112 bits give a shift of 16 and the mask 0xffff0000. At 96 bits the shift would be 32,
    // undefined for a 32-bit value, so the mask that matches everything is set directly.
    entry.mask = *bits != kIpv4MappedBits ? 0xffffffffu << (kIpv6Bits - *bits) : 0;
    entry.network = ntohl(network) & entry.mask;
    entry.scope = *scope;
    if (scopes_.size() >= AddressPolicy::kMostEntries || !seenScopes_.emplace(entry.network, entry.mask).second) {
        return;
    }
    scopes_.push_back(entry);
    scopesMatchAll_ = scopesMatchAll_ || entry.mask == 0;
}

std::vector<AddressPolicy::PrefixEntry> AddressPolicyReader::finished(Table& table, int fallback) {
    std::vector<AddressPolicy::PrefixEntry> entries = std::move(table.entries);
    // An address that no line covers must still get a value. The added entry has length 0, so the
    // sort puts it last.
    if (!table.matchesAll) {
        entries.push_back({kZero, 0, fallback});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.bits > b.bits; });
    return entries;
}

AddressPolicy AddressPolicyReader::finish() {
    // Takes in a last line without a newline. After a final newline the words are empty and this
    // changes nothing.
    endLine();
    AddressPolicy policy;
    if (!labels_.entries.empty()) {
        policy.labels_ = finished(labels_, kFallbackLabel);
    }
    if (!precedences_.entries.empty()) {
        policy.precedences_ = finished(precedences_, kFallbackPrecedence);
    }
    if (!scopes_.empty()) {
        if (!scopesMatchAll_) {
            scopes_.push_back({0, 0, kGlobalScope});
        }
        // Among these masks a longer prefix is a larger number: 0xffff0000 comes before
        // 0xff000000, and 0 comes last.
        std::stable_sort(scopes_.begin(), scopes_.end(), [](const auto& a, const auto& b) { return a.mask > b.mask; });
        policy.scopes_ = std::move(scopes_);
    }
    policy.reload_ = reload_;
    return policy;
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
