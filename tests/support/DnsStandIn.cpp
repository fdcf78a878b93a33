/*
 * Runs a small DNS server on a UDP and a TCP socket that share one port, and directs the process's
 * host name lookups to it. The constructor binds the pair and starts a thread; serve() waits on
 * both sockets and passes queries to reply(), which builds the answer bytes from tables of names,
 * aliases and failures. Tests fill those tables from other threads, so mutex_ guards them and a
 * change counts from the next query on. LookupsThroughStandIn writes the resolver's configuration
 * files and hands their paths and the port to HostNameResolver, then passes empty sources when it
 * is destroyed.
 */
#include "tests/support/DnsStandIn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "agent/resolver/HostNameResolver.h"

namespace vln::test {

namespace {

// Id, flags and four counts, two bytes each; the question's name starts right behind them.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kTruncated = 0x0200;
// Beyond any real chain: what a loop of aliases is cut at.
constexpr int kMostAliases = 8;
constexpr std::uint16_t kClassIn = 1;
// An answer (QR), recursion desired and available; the low bits carry the answer's code.
constexpr std::uint16_t kAnswerFlags = 0x8180;
constexpr std::uint16_t kNoSuchName = 3;
// A compression pointer: the two top bits mark it and the low 14 give an offset, here 12, where
// the question's name begins in query and answer alike.
constexpr std::uint16_t kNameAtQuestion = 0xc00c;
constexpr std::uint32_t kTimeToLive = 60;
// The limit for a resolver that advertises no larger size, and also the size of the buffer that
// receives datagrams.
constexpr std::size_t kMostUdpBytes = 512;
constexpr int kBindAttempts = 50;
// One thread serves everything, so this also bounds how long an idle connection keeps other
// queries waiting.
constexpr int kIdleMilliseconds = 1000;

// Network order, high byte first: 0x01 0x2c reads as 300. The casts keep bytes from 0x80 up from
// being sign-extended. The caller makes sure that at + 1 lies inside the message.
std::uint16_t readShort(const std::string& message, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(message[at]) << 8) |
                                      static_cast<unsigned char>(message[at + 1]));
}

void appendShort(std::string& message, std::uint16_t value) {
    message.push_back(static_cast<char>(value >> 8));
    message.push_back(static_cast<char>(value & 0xff));
}

void appendLong(std::string& message, std::uint32_t value) {
    appendShort(message, static_cast<std::uint16_t>(value >> 16));
    appendShort(message, static_cast<std::uint16_t>(value & 0xffff));
}

// The question's name in lower case and the offset just past it; npos when it does not parse.
std::size_t parseName(const std::string& message, std::string& name) {
    std::size_t at = kHeaderBytes;
    while (at < message.size()) {
        const auto length = static_cast<unsigned char>(message[at]);
        // The zero byte ends the name. For the root name it comes first, so name stays empty.
        if (length == 0) {
            return at + 1;
        }
        // Lengths above 63 include compression pointers, which are not followed. A label that ends
        // exactly with the message passes here, but the loop then ends without a zero byte and the
        // result is npos.
        if (length > 63 || at + 1 + length > message.size()) {
            return std::string::npos;
        }
        if (!name.empty()) {
            name.push_back('.');
        }
        for (std::size_t i = at + 1; i <= at + length; ++i) {
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(message[i]))));
        }
        at += 1 + length;
    }
    return std::string::npos;
}

// A name in the labels of a DNS message.
std::string encodedName(const std::string& name) {
    std::string encoded;
    // "a.bc" becomes 1 'a' 2 'b' 'c' 0, six bytes. Without a further dot, find() gives npos and
    // min() turns it into the end of the name; at then passes the size and the loop stops.
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t end = std::min(name.find('.', at), name.size());
        encoded.push_back(static_cast<char>(end - at));
        encoded.append(name, at, end - at);
        at = end + 1;
    }
    encoded.push_back('\0');
    return encoded;
}

// Table keys go through this and parseName() lowers the queried name, so lookups disregard case.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A stream may deliver fewer bytes than asked for, so this reads on until size is reached. False
// on an error or when the peer closes early; the buffer may then be partly filled.
bool readAll(int descriptor, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(descriptor, into, size);
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The socket address of an IPv4 or IPv6 text (the latter with its zone, an interface's name).
bool socketAddressOf(const std::string& host, std::uint16_t port, sockaddr_storage& address) {
    address = sockaddr_storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    const std::size_t zone = host.find('%');
    if (inet_pton(AF_INET, host.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        return true;
    }
    // "fe80::1%eth0" is parsed as "fe80::1", since inet_pton takes no zone; the text after '%'
    // gives the scope. An interface name that is not known yields 0, the same as no zone.
    if (inet_pton(AF_INET6, host.substr(0, zone).c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        ipv6.sin6_scope_id = zone == std::string::npos ? 0 : if_nametoindex(host.c_str() + zone + 1);
        return true;
    }
    return false;
}

std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// What a datagram answering the query may carry: the size its EDNS record advertises (its class),
// at least 512 bytes.
std::size_t udpBytesOf(const std::string& query, std::size_t questionEnd) {
    // questionEnd is the end of the question's name; type and class take four bytes more. The
    // record is recognised only directly behind the question: an empty name, its type, then the
    // size in the class field, five bytes in all. An advertised 1232 gives 1232, while 100 is
    // raised to 512.
    const std::size_t opt = questionEnd + 4;
    if (readShort(query, 10) == 0 || opt + 5 > query.size() || query[opt] != '\0' ||
        readShort(query, opt + 1) != kTypeOpt) {
        return kMostUdpBytes;
    }
    return std::max<std::size_t>(kMostUdpBytes, readShort(query, opt + 3));
}

// Binds a UDP socket to the port of the address (a free one when 0) and a TCP listener to the
// same port.
bool bindPair(int udp, int tcp, const std::string& host, std::uint16_t& port) {
    sockaddr_storage address{};
    if (!socketAddressOf(host, port, address)) {
        return false;
    }
    socklen_t length = sizeof(address);
    // With port 0 the kernel chooses a port during bind; getsockname writes it back into address,
    // so that the TCP bind below asks for the same number. On failure port is unchanged and the
    // caller closes both sockets.
    if (bind(udp, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    if (bind(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(tcp, 16) != 0) {
        return false;
    }
    port = portOf(address);
    return true;
}

}  // namespace

DnsStandIn::DnsStandIn(const std::string& address, std::uint16_t port, DnsTransports transports)
    : transports_(transports) {
    const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // The TCP port may be taken while the UDP one is free: another pair is tried.
    for (int attempt = 0; attempt < (port == 0 ? kBindAttempts : 1) && port_ == 0; ++attempt) {
        udp_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::uint16_t bound = port;
        if (udp_ >= 0 && tcp_ >= 0 && bindPair(udp_, tcp_, address, bound)) {
            port_ = bound;
            break;
        }
        // A socket that is already bound cannot be bound again, so each attempt starts with a new
        // pair.
        close(udp_);
        close(tcp_);
        udp_ = tcp_ = -1;
    }
    if (port_ == 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        close(udp_);
        close(tcp_);
        throw std::runtime_error("the DNS stand-in cannot listen on loopback");
    }
    if (transports_ == DnsTransports::kUdpOnly) {
        // Its port refuses connections from now on.
        close(tcp_);
        // poll() ignores a negative descriptor, so serve() needs no special case for a missing
        // listener.
        tcp_ = -1;
    }
    // Started last: the thread reads the descriptors and transports_ without the lock, so they
    // must be final by now.
    server_ = std::thread([this] { serve(); });
}

DnsStandIn::~DnsStandIn() {
    // Closing the write end wakes the thread's poll() with a hang-up on the read end. The join has
    // to come before the other descriptors are closed, because the thread may still be using them;
    // a TCP connection being served is finished first.
    close(stop_[1]);
    server_.join();
    close(stop_[0]);
    close(udp_);
    close(tcp_);
    for (const int connection : heldConnections_) {
        close(connection);
    }
}

// Replaces what the name had before. Addresses are kept in binary, 4 or 16 bytes, and reply()
// tells the families apart by that length. An empty list makes the name exist without addresses,
// which is answered with no record and no error, unlike an unknown name.
void DnsStandIn::answer(const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<std::string> binary;
    for (const auto& text : addresses) {
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
            binary.emplace_back(reinterpret_cast<const char*>(bytes.data()), 4);
        } else if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
            binary.emplace_back(reinterpret_cast<const char*>(bytes.data()), 16);
        } else {
            // Thrown before the table is touched, so an earlier entry for the name stays as it
            // was.
            throw std::invalid_argument("not an address: " + text);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    names_[lowerCase(name)] = std::move(binary);
}

// The target needs addresses through answer() or an alias of its own; otherwise the reply carries
// the CNAME together with the "no such name" code.
void DnsStandIn::alias(const std::string& name, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    aliases_[lowerCase(name)] = lowerCase(target);
}

void DnsStandIn::fail(const std::string& name, DnsFailure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[lowerCase(name)] = failure;
}

// Takes precedence over failures set by type or by name; kNone lifts it and lets those apply
// again.
void DnsStandIn::failAll(DnsFailure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    allFail_ = failure;
}

void DnsStandIn::failAllOfType(DnsType type, DnsFailure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    typeFailures_[type] = failure;
}

// Queries are still counted while silent. A TCP connection accepted in that time stays open and
// unanswered until destruction, even if silence is lifted earlier.
void DnsStandIn::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

std::size_t DnsStandIn::queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

void DnsStandIn::serve() {
    for (;;) {
        std::array<pollfd, 3> watched = {{{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}}};
        // An interrupted poll() leaves nothing usable in revents, so the wait starts over.
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        // Any event counts, not just POLLIN, because the closed pipe reports a hang-up.
        if (watched[0].revents != 0) {
            return;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            std::array<char, kMostUdpBytes> buffer;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t got =
                recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // The datagram is taken off the socket and counted but gets no answer, so the resolver
            // sees a UDP server that stays quiet.
            if (got > 0 && transports_ == DnsTransports::kTcpOnly) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++queries_;
            } else if (got > 0) {
                const std::string answer = reply(std::string(buffer.data(), static_cast<std::size_t>(got)), true);
                if (!answer.empty()) {
                    sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
                }
            }
        }
        if ((watched[2].revents & POLLIN) != 0) {
            const int connection = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                serveTcp(connection);
            }
        }
    }
}

// A resolver may send several queries on one connection (the C library sends the A and the AAAA
// query together): each is answered in turn until the resolver closes the connection, or leaves
// it idle for kIdleMilliseconds.
void DnsStandIn::serveTcp(int connection) {
    {
        // The lock ends with this block: reply() takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) {
            ++queries_;
            // The vector now owns the descriptor, and the destructor closes it. The connection
            // counts as one query although nothing has been read from it.
            heldConnections_.push_back(connection);
            return;
        }
    }
    for (pollfd waiting = {connection, POLLIN, 0}; poll(&waiting, 1, kIdleMilliseconds) == 1;) {
        std::array<char, 2> length;
        if (!readAll(connection, length.data(), length.size())) {
            break;
        }
        // Over TCP each message is preceded by its length in two bytes, and the answer below is
        // framed in the same way.
        std::string query(readShort(std::string(length.data(), length.size()), 0), '\0');
        if (!readAll(connection, query.data(), query.size())) {
            break;
        }
        const std::string answer = reply(query, false);
        if (!answer.empty()) {
            std::string framed;
            appendShort(framed, static_cast<std::uint16_t>(answer.size()));
            framed += answer;
            static_cast<void>(write(connection, framed.data(), framed.size()));
        }
    }
    close(connection);
}

std::string DnsStandIn::reply(const std::string& query, bool overUdp) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++queries_;
    std::string name;
    // The name must be followed by four bytes of type and class; a query without them was counted
    // above but gets no reply. An empty result tells both callers to send nothing.
    const std::size_t nameEnd = query.size() > kHeaderBytes ? parseName(query, name) : std::string::npos;
    if (silent_ || nameEnd == std::string::npos || nameEnd + 4 > query.size()) {
        return {};
    }
    const std::uint16_t type = readShort(query, nameEnd);
    const auto failure = failures_.find(name);
    const auto typeFailure = typeFailures_.find(static_cast<DnsType>(type));
    // The failure for all names wins, then the one for the type, then the one for the name. A type
    // set back to kNone falls through to the name's.
    const DnsFailure failed = allFail_ != DnsFailure::kNone ? allFail_
                              : typeFailure != typeFailures_.end() && typeFailure->second != DnsFailure::kNone
                                  ? typeFailure->second
                              : failure != failures_.end() ? failure->second
                                                           : DnsFailure::kNone;
    // Must come before the code is computed, since the other failures go into the answer by their
    // numeric value.
    if (failed == DnsFailure::kSilent) {
        return {};
    }
    // The chain of aliases from the name, each target after its alias.
    std::vector<std::string> chain;
    std::string holder = name;
    // A failing query follows no alias. With a as alias of b and b as alias of a, the chain for a
    // runs b, a, b, a and so on until it has eight entries.
    for (auto aliased = failed != DnsFailure::kNone ? aliases_.end() : aliases_.find(holder);
         aliased != aliases_.end() && chain.size() < static_cast<std::size_t>(kMostAliases);
         aliased = aliases_.find(holder)) {
        holder = aliased->second;
        chain.push_back(holder);
    }
    const auto found = failed != DnsFailure::kNone ? names_.end() : names_.find(holder);
    const std::uint16_t code = failed != DnsFailure::kNone ? static_cast<std::uint16_t>(failed)
                               : found == names_.end()     ? kNoSuchName
                                                           : 0;
    // For other types wanted is 0, which no stored address matches, so a known name gets an answer
    // without address records.
    const std::size_t wanted = type == kTypeA ? 4 : type == kTypeAaaa ? 16 : 0;
    const auto ofType = [wanted](const std::vector<std::string>& addresses) {
        std::vector<std::string> kept;
        std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept),
                     [wanted](const std::string& address) { return address.size() == wanted; });
        return kept;
    };
    const std::vector<std::string> records = found != names_.end() ? ofType(found->second) : std::vector<std::string>();
    // An alias given addresses of its own: a malformed answer, its records beside its CNAME.
    const auto own = chain.empty() ? names_.end() : names_.find(name);
    const std::vector<std::string> besideAlias = own != names_.end() ? ofType(own->second) : std::vector<std::string>();
    // The resolver matches the answer to its query by this id.
    std::string answer = query.substr(0, 2);
    appendShort(answer, static_cast<std::uint16_t>(kAnswerFlags | code));
    // The four counts: one question, the answer records, then no authority and no additional
    // records.
    appendShort(answer, 1);
    appendShort(answer, static_cast<std::uint16_t>(besideAlias.size() + chain.size() + records.size()));
    appendShort(answer, 0);
    appendShort(answer, 0);
    // Copied as sent, including the case of its letters, so the name stays at offset 12 where
    // kNameAtQuestion points.
    answer.append(query, kHeaderBytes, nameEnd + 4 - kHeaderBytes);
    const std::size_t questionBytes = answer.size();
    const auto appendAddress = [&answer, type](std::uint16_t owner, const std::string& record) {
        appendShort(answer, owner);
        appendShort(answer, type);
        appendShort(answer, kClassIn);
        appendLong(answer, kTimeToLive);
        appendShort(answer, static_cast<std::uint16_t>(record.size()));
        answer += record;
    };
    for (const auto& record : besideAlias) {
        appendAddress(kNameAtQuestion, record);
    }
    // Each target's name, written once in its alias record; what follows points at it.
    std::uint16_t owner = kNameAtQuestion;
    for (const std::string& linked : chain) {
        const std::string target = encodedName(linked);
        appendShort(answer, owner);
        appendShort(answer, kTypeCname);
        appendShort(answer, kClassIn);
        appendLong(answer, kTimeToLive);
        appendShort(answer, static_cast<std::uint16_t>(target.size()));
        // Taken before the target is appended, while size() is still the offset it will have;
        // 0xc00c - 12 leaves the bare pointer mark 0xc000. For a query of "a.b" the question ends
        // at 12 + 5 + 4 = 21, the record's fixed fields take 12 bytes, and the target lands at 33,
        // giving 0xc021. The next record then belongs to that name.
        owner = static_cast<std::uint16_t>(kNameAtQuestion - kHeaderBytes + answer.size());
        answer += target;
    }
    for (const auto& record : records) {
        appendAddress(owner, record);
    }
    if (overUdp && answer.size() > udpBytesOf(query, nameEnd)) {
        // Truncated: the question alone, no record, for the resolver to ask again over TCP.
        answer.resize(questionBytes);
        // The flag lies in the high byte of the flags, at offset 2. Bytes 6 and 7 are the answer
        // count, which must be zero now that the records are cut off.
        answer[2] = static_cast<char>(answer[2] | (kTruncated >> 8));
        answer[6] = answer[7] = '\0';
    }
    return answer;
}

std::string LookupFiles::defaultHosts() {
    // One byte more than gethostname() is allowed to fill, so the name ends in a zero even if it
    // is cut short.
    std::array<char, HOST_NAME_MAX + 1> name{};
    std::string hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
    if (gethostname(name.data(), name.size() - 1) == 0) {
        hosts += std::string("127.0.1.1 ") + name.data() + "\n";
    }
    return hosts;
}

LookupsThroughStandIn::LookupsThroughStandIn(const DnsStandIn& standIn, const LookupFiles& files)
    : LookupsThroughStandIn(standIn.port(), files) {}

LookupsThroughStandIn::LookupsThroughStandIn(std::uint16_t port, const LookupFiles& files) : directory_("vln-resolv") {
    agent::resolver::ResolverSources sources;
    sources.resolvConf = directory_.file("resolv.conf");
    sources.hostsFile = directory_.file("hosts");
    sources.nsswitchConf = directory_.file("nsswitch.conf");
    sources.port = port;
    {
        // The enclosing block closes the stream, so the file is complete before the resolver is
        // told of it; the two temporary streams below do the same at the end of their statements.
        std::ofstream resolvConf(sources.resolvConf);
        for (const auto& server : files.nameServers) {
            resolvConf << "nameserver " << server << "\n";
        }
        resolvConf << files.resolvConfLines;
    }
    std::ofstream(sources.hostsFile) << files.hosts;
    std::ofstream(sources.nsswitchConf) << files.nsswitch;
    agent::resolver::HostNameResolver::useSources(sources);
}

// Sets empty sources rather than those in force before, so two such objects should not overlap.
// This runs before directory_ is destroyed.
LookupsThroughStandIn::~LookupsThroughStandIn() { agent::resolver::HostNameResolver::useSources({}); }

}  // namespace vln::test
