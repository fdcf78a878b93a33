// The order of a lookup's addresses as the C library's getaddrinfo (glibc 2.36) gives it: each
// rule of its sort with explicit tables, interfaces and links; gai.conf read as it reads it, and
// read again when it would; the host's interfaces read over netlink.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/resolver/AddressPolicy.h"
#include "agent/resolver/AddressPolicyFile.h"
#include "agent/resolver/AddressPreference.h"
#include "agent/resolver/InterfaceAddresses.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace agent {
namespace resolver {
namespace {

sockaddr_storage socketAddress(const std::string& text) {
    sockaddr_storage address{};
    if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
        address.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
        address.ss_family = AF_INET6;
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return address;
}

std::string textOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
    }
    return text;
}

AddressPolicy policyOf(const std::string& text) {
    AddressPolicyReader reader;
    reader.read(text);
    return reader.finish();
}

enum AddressFlags { kPlainAddress = 0, kDeprecatedAddress = 1, kHomeAddress = 2 };

// "address/prefix" on the interface with that index.
InterfaceAddress onInterface(const std::string& addressAndPrefix, std::uint32_t index, int flags = kPlainAddress) {
    const std::size_t slash = addressAndPrefix.find('/');
    const sockaddr_storage address = socketAddress(addressAndPrefix.substr(0, slash));
    InterfaceAddress entry;
    entry.family = address.ss_family;
    if (address.ss_family == AF_INET) {
        entry.address[10] = entry.address[11] = 0xff;
        std::memcpy(entry.address.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    } else {
        std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    }
    entry.prefixLength = static_cast<std::uint8_t>(std::stoi(addressAndPrefix.substr(slash + 1)));
    entry.index = index;
    entry.deprecated = (flags & kDeprecatedAddress) != 0;
    entry.home = (flags & kHomeAddress) != 0;
    return entry;
}

TEST(AddressPreferenceTest, EachRuleOfTheCLibrarysSortDecidesInItsTurn) {
    using Given = std::pair<const char*, const char*>;  // destination, source (null: no route)
    const std::vector<InterfaceAddress> loopbackOnly = {onInterface("127.0.0.1/8", 1), onInterface("::1/128", 1)};
    const std::vector<InterfaceAddress> twoLinks = {
        onInterface("127.0.0.1/8", 1),
        onInterface("::1/128", 1),
        onInterface("10.1.0.1/16", 2),
        onInterface("2001:db8:1::1/64", 2),
        onInterface("192.0.2.1/24", 3),
        onInterface("2001:db8:2::1/64", 3, kDeprecatedAddress),
        onInterface("2001:db8:3::1/64", 4, kHomeAddress),
        onInterface("10.2.0.1/30", 4),
        onInterface("127.0.0.2/32", 1),
        onInterface("2001:db8:5::1/64", 5),
    };
    const std::vector<InterfaceLink> links = {
        {1, ARPHRD_LOOPBACK}, {2, ARPHRD_ETHER}, {3, ARPHRD_ETHER}, {4, ARPHRD_ETHER}, {5, ARPHRD_SIT}};
    const struct {
        const char* rule;
        std::vector<Given> given;
        std::vector<std::string> ordered;
        std::vector<InterfaceAddress> interfaces;
        std::string gaiConf;
    } cases[] = {
        // The built-in tables: a reachable unique local address before IPv4 (RFC 3484's, where
        // RFC 6724's would put it after), 6to4 after native IPv6, loopback before all.
        {"1, 6", {{"192.0.2.11", "192.0.2.2"}, {"fd00::11", "fd00::2"}}, {"fd00::11", "192.0.2.11"}, {}, ""},
        {"1", {{"192.0.2.11", "192.0.2.2"}, {"fd00::11", nullptr}}, {"192.0.2.11", "fd00::11"}, {}, ""},
        {"6", {{"192.0.2.11", "192.0.2.2"}, {"2001:db8::11", "2001:db8::2"}}, {"2001:db8::11", "192.0.2.11"}, {}, ""},
        {"2", {{"2001:db8::11", "fe80::2"}, {"192.0.2.11", "192.0.2.2"}}, {"192.0.2.11", "2001:db8::11"}, {}, ""},
        {"6 (6to4)",
         {{"2002:c000:20b::1", "2001:db8::2"}, {"2001:db8::11", "2001:db8::2"}},
         {"2001:db8::11", "2002:c000:20b::1"},
         {},
         ""},
        {"8", {{"192.0.2.11", "192.0.2.2"}, {"127.0.0.1", "127.0.0.1"}}, {"127.0.0.1", "192.0.2.11"}, {}, ""},
        {"10", {{"192.0.2.12", "192.0.2.2"}, {"192.0.2.11", "192.0.2.2"}}, {"192.0.2.12", "192.0.2.11"}, {}, ""},
        // The interfaces' flags.
        {"3",
         {{"2001:db8:2::9", "2001:db8:2::1"}, {"2001:db8:1::9", "2001:db8:1::1"}},
         {"2001:db8:1::9", "2001:db8:2::9"},
         twoLinks,
         ""},
        {"4",
         {{"2001:db8:1::9", "2001:db8:1::1"}, {"2001:db8:3::9", "2001:db8:3::1"}},
         {"2001:db8:3::9", "2001:db8:1::9"},
         twoLinks,
         ""},
        // A 6in4 tunnel after a native link; a source on no interface is not native either.
        {"7",
         {{"2001:db8:5::9", "2001:db8:5::1"}, {"2001:db8:1::9", "2001:db8:1::1"}},
         {"2001:db8:1::9", "2001:db8:5::9"},
         twoLinks,
         ""},
        {"7 (not found)",
         {{"2001:db8:7::9", "2001:db8:7::1"}, {"2001:db8:1::9", "2001:db8:1::1"}},
         {"2001:db8:1::9", "2001:db8:7::9"},
         twoLinks,
         ""},
        // IPv6: the bits shared with the source, whether or not the interfaces are known.
        {"9 (IPv6)",
         {{"2001:db8:0:1::9", "2001:db8::1"}, {"2001:db8::9", "2001:db8::1"}},
         {"2001:db8::9", "2001:db8:0:1::9"},
         {},
         ""},
        // IPv4: only on the source's subnet, whose prefix length is known only when the host
        // has an IPv6 address other than ::1 (0 or unknown: a mask of 32 bits).
        {"9 (IPv4 subnet)",
         {{"10.1.0.200", "10.1.0.1"}, {"10.1.0.2", "10.1.0.1"}},
         {"10.1.0.2", "10.1.0.200"},
         twoLinks,
         ""},
        {"9 (IPv4 without IPv6)",
         {{"10.1.0.200", "10.1.0.1"}, {"10.1.0.2", "10.1.0.1"}},
         {"10.1.0.200", "10.1.0.2"},
         {onInterface("127.0.0.1/8", 1), onInterface("::1/128", 1), onInterface("10.1.0.1/16", 2)},
         ""},
        {"9 (IPv4 off the subnet)",
         {{"10.2.1.1", "10.2.0.1"}, {"10.2.0.5", "10.2.0.1"}},
         {"10.2.1.1", "10.2.0.5"},
         twoLinks,
         ""},
        {"9 (the host itself)",
         {{"10.1.0.200", "10.1.0.1"}, {"10.1.0.1", "10.1.0.1"}},
         {"10.1.0.1", "10.1.0.200"},
         loopbackOnly,
         ""},
        // Found over an IPv4 socket, a loopback source is looked up as 127.0.0.1 (/8); after an
        // IPv6 destination, over the IPv6 socket, as itself (/32: off its subnet).
        {"9 (loopback over IPv4)",
         {{"127.0.0.9", "127.0.0.2"}, {"127.0.0.3", "127.0.0.2"}, {"::1", "::1"}},
         {"::1", "127.0.0.3", "127.0.0.9"},
         twoLinks,
         ""},
        {"9 (loopback over IPv6)",
         {{"::1", "::1"}, {"127.0.0.9", "127.0.0.2"}, {"127.0.0.3", "127.0.0.2"}},
         {"::1", "127.0.0.9", "127.0.0.3"},
         twoLinks,
         ""},
        // gai.conf's tables replace the built-in ones.
        {"6 (gai.conf)",
         {{"2001:db8:1::9", "2001:db8:1::1"}, {"10.1.0.9", "10.1.0.1"}},
         {"10.1.0.9", "2001:db8:1::9"},
         twoLinks,
         "precedence ::ffff:0:0/96 100\n"},
        {"5 (gai.conf)",
         {{"2001:db8:1::9", "2001:db8:1::1"}, {"2001:db8:4::9", "2001:db8:1::1"}},
         {"2001:db8:4::9", "2001:db8:1::9"},
         twoLinks,
         "label 2001:db8:1::9/128 9\n"},
        {"8 (gai.conf)",
         {{"192.0.2.9", "192.0.2.1"}, {"10.1.0.9", "10.1.0.1"}},
         {"10.1.0.9", "192.0.2.9"},
         twoLinks,
         "scopev4 10.0.0.0/8 5\n"},
        // Rule 9 ties an IPv4 and an IPv6 destination where it orders two IPv4 ones: the C
        // library's merge sort leaves these as they are, where libstdc++'s stable sort would
        // put the IPv6 one first and an insertion sort the last one.
        {"9, 10 (the sort)",
         {{"10.1.0.9", "10.1.0.1"},
          {"10.1.0.10", "10.1.0.1"},
          {"10.1.0.12", "10.1.0.1"},
          {"2001:db8:1::9", "2001:db8:1::1"},
          {"10.1.0.3", "10.1.0.1"}},
         {"10.1.0.9", "10.1.0.10", "10.1.0.12", "2001:db8:1::9", "10.1.0.3"},
         twoLinks,
         "precedence ::/0 40\n"},
    };
    for (const auto& row : cases) {
        std::vector<CandidateAddress> addresses;
        for (const auto& [destination, source] : row.given) {
            CandidateAddress address;
            address.destination = socketAddress(destination);
            if (source != nullptr) {
                address.source = socketAddress(source);
            }
            addresses.push_back(address);
        }
        orderAsTheCLibrary(addresses, policyOf(row.gaiConf), row.interfaces, links);
        std::vector<std::string> ordered;
        for (const auto& address : addresses) {
            ordered.push_back(textOf(address.destination));
        }
        EXPECT_EQ(ordered, row.ordered) << "rule " << row.rule;
    }
}

// The values of a few addresses under the tables of a gai.conf text, fed whole and a byte at a
// time.
TEST(AddressPolicyTest, GaiConfLinesMeanWhatTheyMeanToTheCLibrary) {
    enum Table { kLabel, kPrecedence, kScope };
    struct Expected {
        const char* address;
        Table table;
        int value;
    };
    const std::string overlong =
        "precedence ::ffff:0:0/" + std::string(AddressPolicyReader::kLongestWord, '0') + "96 1";
    const struct {
        std::string text;
        std::vector<Expected> expected;
    } cases[] = {
        {"",
         {{"::1", kLabel, 0},
          {"::1", kPrecedence, 50},
          {"192.0.2.1", kLabel, 4},
          {"192.0.2.1", kPrecedence, 10},
          {"192.0.2.1", kScope, 14},
          {"169.254.1.1", kScope, 2},
          {"127.0.0.5", kScope, 2},
          {"fd00::1", kLabel, 6},
          {"fd00::1", kPrecedence, 40},
          {"fec0::1", kLabel, 5},
          {"fec0::1", kScope, 5},
          {"2002::1", kLabel, 2},
          {"2002::1", kPrecedence, 30},
          {"2001::1", kLabel, 7},
          {"::2", kPrecedence, 20},
          {"fe80::1", kScope, 2},
          {"ff05::1", kScope, 5},
          {"2001:db8::1", kScope, 14}}},
        // A table of the file replaces the built-in one whole.
        {"precedence ::ffff:0:0/96 100\n",
         {{"192.0.2.1", kPrecedence, 100}, {"::1", kPrecedence, 40}, {"::1", kLabel, 0}}},
        {"  precedence\t::ffff:0:0/96   100 more words # and a comment", {{"192.0.2.1", kPrecedence, 100}}},
        {"# precedence ::ffff:0:0/96 100\n", {{"192.0.2.1", kPrecedence, 10}}},
        {"precedence ::ffff:0:0/96 1#00\n", {{"192.0.2.1", kPrecedence, 1}}},
        {std::string("precedence ::ffff:0:0/96 1\0"
                     "00\n",
                     30),
         {{"192.0.2.1", kPrecedence, 1}}},
        {"Precedence ::ffff:0:0/96 100\n", {{"192.0.2.1", kPrecedence, 10}}},
        // Without a prefix length the entry is ignored.
        {"precedence ::ffff:0:0 100\n", {{"192.0.2.1", kPrecedence, 10}}},
        // strtoul's readings: an empty length or value is 0, a sign is taken, the whole word
        // must be a number in range.
        {"precedence ::ffff:0:0/ 100\n", {{"192.0.2.1", kPrecedence, 100}, {"::1", kPrecedence, 100}}},
        {"precedence ::ffff:0:0/96\n", {{"192.0.2.1", kPrecedence, 0}, {"::1", kPrecedence, 40}}},
        {"precedence ::ffff:0:0/+96 -0\n", {{"192.0.2.1", kPrecedence, 0}, {"::1", kPrecedence, 40}}},
        {"precedence ::ffff:0:0/-0 7\n", {{"::1", kPrecedence, 7}}},
        {"precedence ::ffff:0:0/129 100\nprecedence ::ffff:0:0/96 0x10\nprecedence ::ffff:0:0/96 2147483648\n"
         "precedence ::ffff:0:0/96 99999999999999999999999\nprecedence ::ffff:0:0/96/1 5\n",
         {{"192.0.2.1", kPrecedence, 10}}},
        {"precedence ::ffff:0:0/96 2147483647\n", {{"192.0.2.1", kPrecedence, 2147483647}}},
        // Longest prefix first, the first of equal ones; a /0 entry stands for the default.
        {"precedence ::/0 1\nprecedence ::ffff:0:0/96 2\nprecedence ::ffff:0:0/96 3\n",
         {{"192.0.2.1", kPrecedence, 2}, {"::1", kPrecedence, 1}}},
        {"label ::1/128 9\n", {{"::1", kLabel, 9}, {"192.0.2.1", kLabel, 1}, {"::1", kPrecedence, 50}}},
        // IPv4 scopes in either form; a /96 entry stands for the default.
        {"scopev4 10.0.0.0/8 5\n", {{"10.1.1.1", kScope, 5}, {"169.254.1.1", kScope, 14}, {"fe80::1", kScope, 2}}},
        {"scopev4 ::ffff:10.0.0.0/104 5\nscopev4 10.1.0.0/16 3\n",
         {{"10.1.1.1", kScope, 3}, {"10.2.1.1", kScope, 5}, {"192.0.2.1", kScope, 14}}},
        {"scopev4 ::ffff:0.0.0.0/96 7\n", {{"169.254.1.1", kScope, 7}, {"10.1.1.1", kScope, 7}}},
        {"scopev4 ::ffff:10.0.0.0/95 5\nscopev4 10.0.0.0/33 5\nscopev4 2001:db8::/104 5\nscopev4 10.0.0.0 5\n",
         {{"10.1.1.1", kScope, 14}, {"169.254.1.1", kScope, 2}}},
        // Not a limit of the C library's: a word longer than the reader holds.
        {overlong, {{"192.0.2.1", kPrecedence, 10}}},
    };
    for (const auto& row : cases) {
        AddressPolicyReader pieces;
        for (const char c : row.text) {
            pieces.read(std::string_view(&c, 1));
        }
        const AddressPolicy byBytes = pieces.finish();
        const AddressPolicy whole = policyOf(row.text);
        for (const Expected& expected : row.expected) {
            for (const AddressPolicy* policy : {&whole, &byBytes}) {
                const sockaddr_storage address = socketAddress(expected.address);
                const int value = expected.table == kLabel        ? policy->label(address)
                                  : expected.table == kPrecedence ? policy->precedence(address)
                                                                  : policy->scope(address);
                EXPECT_EQ(value, expected.value) << row.text << " | " << expected.address;
            }
        }
    }
}

TEST(AddressPolicyTest, TheLastReloadLineSaysWhetherToReadTheFileAgain) {
    const struct {
        const char* text;
        std::optional<bool> reload;
    } cases[] = {
        {"", std::nullopt},
        {"reload yes\n", true},
        {"reload yes\nreload no\n", false},
        {"reload YES\n", false},
        {"reload\n", false},
        {"  reload  yes  # now\n", true},
        {"reloads yes\n", std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(policyOf(row.text).reload(), row.reload) << row.text;
    }
}

// What a hostile file can make the library hold: kMostEntries distinct entries per table, the
// repeats of one not counted.
TEST(AddressPolicyTest, TablesHoldABoundedNumberOfDistinctEntries) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += "label 2001:db8:ffff::/48 1\n";
    }
    for (std::size_t i = 1; i <= AddressPolicy::kMostEntries + 10; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "label 2001:db8:%zx::/48 %zu\n", i, i + 100);
        text += line;
    }
    const AddressPolicy policy = policyOf(text);
    char last[64];
    std::snprintf(last, sizeof(last), "2001:db8:%zx::1", AddressPolicy::kMostEntries - 1);
    char dropped[64];
    std::snprintf(dropped, sizeof(dropped), "2001:db8:%zx::1", AddressPolicy::kMostEntries);
    EXPECT_EQ(policy.label(socketAddress("2001:db8:1::1")), 101);
    EXPECT_EQ(policy.label(socketAddress(last)), static_cast<int>(AddressPolicy::kMostEntries - 1 + 100));
    EXPECT_EQ(policy.label(socketAddress(dropped)), 1);
}

void writeFile(const std::string& path, const std::string& text, time_t modified) {
    std::ofstream(path, std::ios::trunc) << text;
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

int ipv4Precedence(AddressPolicyFile& file) { return file.current()->precedence(socketAddress("192.0.2.1")); }

// As the C library: read at the first sort, then again only while the last reload setting says
// yes and the file's time changed or the file is gone.
TEST(AddressPolicyFileTest, TheFileIsReadAgainOnlyWhenReloadSaysYesAndItChanged) {
    const test::TempDirectory directory;
    const std::string path = directory.file("gai.conf");
    writeFile(path, "precedence ::ffff:0:0/96 100\nreload yes\n", 1000);
    AddressPolicyFile file(path);
    EXPECT_EQ(ipv4Precedence(file), 100);
    // The same time: not read again.
    writeFile(path, "precedence ::ffff:0:0/96 101\n", 1000);
    EXPECT_EQ(ipv4Precedence(file), 100);
    // A new time: read again; without a reload line the setting stays yes.
    writeFile(path, "precedence ::ffff:0:0/96 102\n", 1001);
    EXPECT_EQ(ipv4Precedence(file), 102);
    writeFile(path, "precedence ::ffff:0:0/96 103\n", 1002);
    EXPECT_EQ(ipv4Precedence(file), 103);
    // Gone: the built-in tables, the time last seen kept, so that the file back with that time
    // is not read.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(ipv4Precedence(file), 10);
    writeFile(path, "precedence ::ffff:0:0/96 104\n", 1002);
    EXPECT_EQ(ipv4Precedence(file), 10);
    writeFile(path, "precedence ::ffff:0:0/96 105\nreload no\n", 1003);
    EXPECT_EQ(ipv4Precedence(file), 105);
    writeFile(path, "precedence ::ffff:0:0/96 106\nreload yes\n", 1004);
    EXPECT_EQ(ipv4Precedence(file), 105);

    writeFile(path, "precedence ::ffff:0:0/96 107\n", 1005);
    AddressPolicyFile once(path);
    EXPECT_EQ(ipv4Precedence(once), 107);
    writeFile(path, "precedence ::ffff:0:0/96 108\n", 1006);
    EXPECT_EQ(ipv4Precedence(once), 107);
}

// A FIFO without a writer, a directory, an endless device: read without waiting, within bounds.
TEST(AddressPolicyFileTest, FilesThatAreNoTextGiveTheBuiltInTablesWithoutWaiting) {
    const test::TempDirectory directory;
    const std::string fifo = directory.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, directory.path(), std::string("/dev/zero")}) {
        AddressPolicyFile file(path);
        EXPECT_EQ(ipv4Precedence(file), 10) << path;
    }
}

// The kernel's answer over netlink: the loopback address with its prefix length and link type.
TEST(InterfaceAddressesTest, TheHostsAddressesComeWithPrefixLengthsAndInterfaces) {
    const std::optional<std::vector<InterfaceAddress>> addresses = InterfaceAddresses::read();
    ASSERT_TRUE(addresses.has_value());
    const InterfaceAddress loopback = onInterface("127.0.0.1/8", 0);
    const auto found = std::find_if(addresses->begin(), addresses->end(), [&loopback](const InterfaceAddress& entry) {
        return entry.family == AF_INET && entry.address == loopback.address;
    });
    if (found == addresses->end()) {
        GTEST_SKIP() << "no 127.0.0.1 on this host";
    }
    EXPECT_EQ(found->prefixLength, 8);
    EXPECT_FALSE(found->deprecated);
    EXPECT_EQ(InterfaceAddresses::linkType(found->index), std::optional<unsigned short>(ARPHRD_LOOPBACK));
    EXPECT_EQ(InterfaceAddresses::linkType(0x7ffffff0), std::nullopt);
}

}  // namespace
}  // namespace resolver
}  // namespace agent
}  // namespace vln
