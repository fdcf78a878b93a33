#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vln {
namespace agent {
namespace resolver {

// What the machine's resolver configuration means, read as the C library reads it, for the
// library's own lookups (HostNameResolver.h). Every text is hostile: what it can make a lookup
// hold is bounded below, and what it can make it wait is clamped as the C library clamps it.

// Calls onLine with each line (without its end) of the file, read with a descriptor that is
// close-on-exec from its opening and never blocks on a FIFO, in pieces, so that what a read holds
// is one line, whatever the file's size: at most mostBytes are read, a NUL byte ends a line (as
// for the C library's string functions), and a line longer than kLongestLine (far beyond any
// real configuration line) is skipped. With kDropped, a last line without its newline is not
// passed (the C library's reading of nsswitch.conf). False when the file cannot be opened.
constexpr std::size_t kLongestLine = 1024 * 1024;
enum class UnterminatedLine { kKept, kDropped };
bool forEachLine(const std::string& path, std::size_t mostBytes, const std::function<void(std::string_view)>& onLine,
                 UnterminatedLine unterminated = UnterminatedLine::kKept);

// One name server of resolv.conf, its port left to the caller; an IPv6 one with its zone (the
// interface a link-local server is reached on, 0 for none).
struct NameServer {
    int family = AF_INET;
    in_addr ipv4{};
    in6_addr ipv6{};
    std::uint32_t scopeId = 0;
};

// One pair of resolv.conf's sortlist: an answer's IPv4 address a with (a & mask) == address
// matches it. The address is kept as written, not masked, as the C library keeps it (so that
// "10.9.1.1/255.255.0.0" matches nothing).
struct SortListEntry {
    in_addr address{};
    in_addr mask{};
};

// resolv.conf's settings that the library's lookups use, with the C library's defaults and
// bounds (resolv.h: at most 3 servers, ndots at most 15, timeout at most 30 s, attempts at most 5).
struct ResolverOptions {
    static constexpr std::size_t kMostServers = 3;
    static constexpr int kMostNdots = 15;
    static constexpr int kMostTimeoutSeconds = 30;
    static constexpr int kMostAttempts = 5;
    // Not a limit of the C library's, which takes any number: what a hostile file may make each
    // lookup try and hold, far above what a real search line holds.
    static constexpr std::size_t kMostSearchDomains = 1024;
    // The same for the sortlist pairs: the C library keeps any number of them.
    static constexpr std::size_t kMostSortListEntries = 1024;

    std::vector<NameServer> servers;
    std::vector<std::string> searchDomains;
    int ndots = 1;
    // Each server's wait per attempt; 0 stands for 1 s, as in the C library.
    int timeoutSeconds = 5;
    int attempts = 2;
    bool rotate = false;
    // "options no-aaaa": no AAAA query.
    bool noAaaa = false;
    // "options edns0": queries advertise kEdnsUdpBytes, the C library's size, so that answers up
    // to it come over UDP.
    static constexpr int kEdnsUdpBytes = 1200;
    bool edns = false;
    // "options use-vc": every query over TCP.
    bool tcpOnly = false;
    // "options no-tld-query" (or no_tld_query): a name without dots is never asked as it is after
    // the search list.
    bool noTldQuery = false;
    // The sortlist lines' pairs, in their order.
    std::vector<SortListEntry> sortList;
};

// resolv.conf's lines (none when the file could not be read), read as the C library reads them:
// each option matched by its start ("no-aaaa", "no_tld_query" and "no-tld-query", "rotate",
// "edns0", "use-vc", and "ndots:", "timeout:", "attempts:" with their values), so that
// "rotated" is "rotate"; each sortlist line's pairs ("address[/mask]" or "address&mask", the
// mask by default the address's class's, A, B or C) added to the list, up to a ';'. Then the environment's
// LOCALDOMAIN (which replaces the search list; a leading blank puts the root first) and RES_OPTIONS (options after the
// file's), each null when unset. hostName gives the default search domain, the part after its first dot, when neither
// names one; no server at all means the local one, 127.0.0.1.
ResolverOptions parseResolverOptions(const std::vector<std::string>& resolvConfLines, const char* localDomain,
                                     const char* resOptions, std::string_view hostName);

// How a DNS query ended, in the C library's terms: its h_errno and its errno.
enum class HostError { kNone, kHostNotFound, kNoData, kTryAgain, kNoRecovery };
enum class Transport {
    kFine,      // the servers answered (errno 0)
    kRefused,   // no server could be reached, every port closed (ECONNREFUSED)
    kTimedOut,  // no usable answer: a server silent, or failing (SERVFAIL, REFUSED) (ETIMEDOUT)
};
struct QueryOutcome {
    bool answered = false;
    // The lookup's time-out passed or lookups closed: nothing more is asked.
    bool stopped = false;
    HostError error = HostError::kHostNotFound;
    Transport transport = Transport::kFine;
    // The last reply received said SERVFAIL (the C library looks at its answer buffer).
    bool serverFailure = false;
};

// The C library's walk of the search list (res_search) around ask: a name without dots that
// aliasOf names is asked as the alias, alone; otherwise the name as it is first when it has at
// least ndots dots (only so when it ends with a dot), then with each search domain ("." and ""
// stand for the root: the name as it is), going on after no such name, no data and a server
// failure, stopping after any other failure and when no server could be reached, then as it is
// if not asked yet (but for a name without dots with no-tld-query once a domain was tried). Returns the answered query,
// or the failure that stands for the search, with the errno of the last query, as the C library chooses them.
QueryOutcome searchNames(std::string_view name, const ResolverOptions& options,
                         const std::function<std::optional<std::string>(std::string_view)>& aliasOf,
                         const std::function<QueryOutcome(const std::string&)>& ask);

// The outcome of one source for one name, as nsswitch.conf's criteria name them.
enum class SourceStatus { kSuccess, kNotFound, kUnavailable, kTryAgain };

// A source of the hosts line of nsswitch.conf that the library consults, with what to do after
// each status: the default actions (return after success, go on after any failure) unless a
// criterion ([NOTFOUND=return], [!UNAVAIL=return]...) says otherwise.
struct NameSource {
    enum class Kind { kFiles, kDns };
    Kind kind = Kind::kFiles;
    bool returnAfter[4] = {true, false, false, false};  // indexed by SourceStatus

    bool returnsAfter(SourceStatus status) const { return returnAfter[static_cast<int>(status)]; }
};

// The sources of nsswitch.conf's last hosts line (files and dns; the others, with their criteria,
// are skipped, as the library does not consult them), read as the C library reads it: "hosts"
// exactly, then blanks or colons; no comments. Without a hosts line, or without the file
// (nullopt), the C library's default: "files dns".
std::vector<NameSource> parseHostsSources(const std::optional<std::vector<std::string>>& nsswitchLines);

// One address of a hosts-file line (its fields split by any blank of isspace: space, tab, CR,
// vertical tab, form feed) whose names include the name looked up (case aside), of the family
// asked for (AF_UNSPEC: both), with the line's first name, the canonical one. Asked for IPv4,
// the C library takes ::1 as 127.0.0.1 and ::ffff:a.b.c.d as a.b.c.d.
struct HostsFileEntry {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string canonicalName;
};
std::optional<HostsFileEntry> hostsFileEntry(std::string_view line, std::string_view name, int family);

// Whether the IPv4 addresses of a lookup of IPv4 alone come with one on a local subnet first:
// host.conf's "reorder", then the RESOLV_REORDER variable, as for "multi" below.
bool reorderedAddresses(const std::vector<std::string>& hostConfLines, const char* reorderVariable);

// Whether the hosts file gives every line naming the host or only the first: host.conf's "multi"
// (its lines, none without the file), then the RESOLV_MULTI variable's (null when unset), each
// "on" or "off"; off unless one says on, as in the C library.
bool multipleHostsLines(const std::vector<std::string>& hostConfLines, const char* multiVariable);

// The name a HOSTALIASES line ("alias name") gives the name looked up (case aside).
std::optional<std::string> aliasedName(std::string_view line, std::string_view name);

}  // namespace resolver
}  // namespace agent
}  // namespace vln
