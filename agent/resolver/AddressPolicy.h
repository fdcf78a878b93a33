#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vln {
namespace agent {
namespace resolver {

// The tables the C library sorts a lookup's addresses by (RFC 3484's policy table, split in
// labels and precedences, and the scopes of IPv4 addresses): its built-in ones, or those of
// gai.conf's lines, read as its getaddrinfo reads them. A table given in the file replaces the
// built-in one whole; an IPv4 address is looked up in its IPv4-mapped form.
class AddressPolicy {
public:
    // Not a limit of the C library's: what a hostile file may make the library hold, per table.
    // An entry that repeats an earlier one (the same prefix and length) is never the first to
    // match, and does not count.
    static constexpr std::size_t kMostEntries = 1024;

    // The C library's built-in tables.
    AddressPolicy();

    int label(const sockaddr_storage& address) const;
    int precedence(const sockaddr_storage& address) const;
    // RFC 3484's scope: IPv6's from the address, IPv4's from the scope table.
    int scope(const sockaddr_storage& address) const;

    // The value of the file's last "reload" line; none without one (the C library then keeps
    // what it had).
    std::optional<bool> reload() const { return reload_; }

private:
    friend class AddressPolicyReader;

    struct PrefixEntry {
        std::array<std::uint8_t, 16> prefix{};
        unsigned int bits = 0;
        int value = 0;
    };
    // In host order; an address is in when (address & mask) == network.
    struct ScopeEntry {
        std::uint32_t network = 0;
        std::uint32_t mask = 0;
        int scope = 0;
    };

    static int valueIn(const std::vector<PrefixEntry>& table, const sockaddr_storage& address);

    // Longest prefixes (widest masks) first, in the file's order among equals: the first that
    // matches gives the value. Each ends with an entry that matches every address.
    std::vector<PrefixEntry> labels_;
    std::vector<PrefixEntry> precedences_;
    std::vector<ScopeEntry> scopes_;
    std::optional<bool> reload_;
};

// Reads gai.conf's text piece by piece (any size of piece, lines of any length), holding the
// current line's first three words (each up to kLongestWord bytes) and the entries kept.
class AddressPolicyReader {
public:
    // Not a limit of the C library's: a longer word (only leading zeros or a sign could keep
    // one valid) makes its line ignored.
    static constexpr std::size_t kLongestWord = 256;

    void read(std::string_view piece);
    // The tables of the lines read (the last one need not end with a newline).
    AddressPolicy finish();

private:
    struct Table {
        std::vector<AddressPolicy::PrefixEntry> entries;
        // (masked prefix, bits) of the entries kept.
        std::set<std::pair<std::array<std::uint8_t, 16>, unsigned int>> seen;
        bool matchesAll = false;
    };

    void endWord();
    void endLine();
    static void addPrefix(Table& table, const std::string& prefixAndBits, const std::string& value);
    void addScope(const std::string& prefixAndBits, const std::string& value);
    static std::vector<AddressPolicy::PrefixEntry> finished(Table& table, int fallback);

    // The words of the current line (command, first and second value) and where it is.
    std::array<std::string, 3> words_;
    std::array<bool, 3> overlong_{};
    std::size_t word_ = 0;
    bool inWord_ = false;
    // After a '#' or a NUL byte, the rest of the line says nothing.
    bool lineEnded_ = false;

    Table labels_;
    Table precedences_;
    std::vector<AddressPolicy::ScopeEntry> scopes_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seenScopes_;
    bool scopesMatchAll_ = false;
    std::optional<bool> reload_;
};

}  // namespace resolver
}  // namespace agent
}  // namespace vln
