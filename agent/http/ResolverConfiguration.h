#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vln {
namespace agent {
namespace http {

// What the machine's resolver configuration means, read as the C library reads it, for the
// library's own lookups (HostNameResolver.h). Every text is hostile: what it can make a lookup
// hold is bounded below, and what it can make it wait is clamped as the C library clamps it.

// Calls onLine with each line (without its end) of the file, read with a descriptor that is
// close-on-exec from its opening and never blocks on a FIFO; at most mostBytes are read, and a
// line longer than kLongestLine is skipped. False when the file cannot be opened.
constexpr std::size_t kLongestLine = 4096;
bool forEachLine(const std::string& path, std::size_t mostBytes, const std::function<void(std::string_view)>& onLine);

// One name server of resolv.conf, its port left to the caller.
struct NameServer {
    int family = AF_INET;
    in_addr ipv4{};
    in6_addr ipv6{};
};

// resolv.conf's settings that the library's lookups use, with the C library's defaults and
// bounds (resolv.h: at most 3 servers, ndots at most 15, timeout at most 30 s, attempts at most 5).
struct ResolverOptions {
    static constexpr std::size_t kMostServers = 3;
    static constexpr int kMostNdots = 15;
    static constexpr int kMostTimeoutSeconds = 30;
    static constexpr int kMostAttempts = 5;
    // Not a limit of the C library's, which takes any number: what a hostile file may make each
    // lookup try and hold.
    static constexpr std::size_t kMostSearchDomains = 64;

    std::vector<NameServer> servers;
    std::vector<std::string> searchDomains;
    int ndots = 1;
    // Each server's wait per attempt; 0 stands for 1 s, as in the C library.
    int timeoutSeconds = 5;
    int attempts = 2;
    bool rotate = false;
};

// resolv.conf's lines (none when the file could not be read), then the environment's
// LOCALDOMAIN (which replaces the search list) and RES_OPTIONS (options after the file's), each
// null when unset. hostName gives the default search domain, the part after its first dot,
// when neither names one; no server at all means the local one, 127.0.0.1.
ResolverOptions parseResolverOptions(const std::vector<std::string>& resolvConfLines, const char* localDomain,
                                     const char* resOptions, std::string_view hostName);

// How one DNS query for one name ended.
enum class QueryOutcome {
    kAnswered,
    kNoSuchName,
    kNoData,
    kServerFailure,  // SERVFAIL from every server
    kTimedOut,       // no answer within the attempts
    kNoServer,       // no server could be reached (connections refused)
    kOtherFailure,   // refused, not implemented, a malformed answer
    kStopped,        // the lookup's time-out passed or lookups closed: nothing more is asked
};

// The C library's walk of the search list (res_search) around ask: the name as it is first when
// it has at least ndots dots (only so when it ends with a dot, asked without that dot), then
// with each search domain, going on after no such name, no data and a server failure, stopping
// after any other failure, then as it is if not asked yet; an unreachable server ends it all.
// Returns kAnswered when a query was answered, else the failure that stands for the search, as
// the C library chooses it.
QueryOutcome searchNames(std::string_view name, const ResolverOptions& options,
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

// The hosts line's sources (files and dns; the others, with their criteria, are skipped, as
// the library does not consult them). Without a hosts line, or without the file (nullopt), the
// C library's default: "dns [!UNAVAIL=return] files".
std::vector<NameSource> parseHostsSources(const std::optional<std::vector<std::string>>& nsswitchLines);

// One address of a hosts-file line whose names include the name looked up (case aside), of the
// family asked for (AF_UNSPEC: both), with the line's first name, the canonical one.
struct HostsFileEntry {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string canonicalName;
};
std::optional<HostsFileEntry> hostsFileEntry(std::string_view line, std::string_view name, int family);

// The name a HOSTALIASES line ("alias name") gives the name looked up (case aside).
std::optional<std::string> aliasedName(std::string_view line, std::string_view name);

}  // namespace http
}  // namespace agent
}  // namespace vln
