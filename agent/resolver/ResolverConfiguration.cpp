#include "agent/resolver/ResolverConfiguration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace vln {
namespace agent {
namespace resolver {

namespace {

constexpr std::size_t kReadBytes = 8192;
constexpr std::size_t kLongestDomain = 253;
const char* const kBlanks = " \t\r";
// What the C library's isspace() takes for a blank in nsswitch.conf.
const char* const kSpaces = " \t\n\v\f\r";
// nsswitch.conf's names of the statuses, in SourceStatus' order.
constexpr std::array<std::string_view, 4> kStatusNames = {"success", "notfound", "unavail", "tryagain"};

// The C library compares names, services and criteria without regard to case.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> tokensOf(std::string_view text, const char* blanks = kBlanks) {
    std::vector<std::string_view> tokens;
    std::size_t at = text.find_first_not_of(blanks);
    while (at != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(blanks, at), text.size());
        tokens.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(blanks, end);
    }
    return tokens;
}

// The rest of the line after the keyword, when the line starts with it and a blank (the C
// library's MATCH).
std::optional<std::string_view> afterKeyword(std::string_view line, std::string_view keyword) {
    if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
        (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
        return std::nullopt;
    }
    return line.substr(keyword.size());
}

// atoi's reading of a value, saturated instead of overflowing.
long leadingInteger(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
        value = std::min<long>(value * 10 + (text[at] - '0'), INT_MAX);
    }
    return negative ? -value : value;
}

// The value of "name:value" clamped to [0, most]: a negative value acts as 0 in the C library
// (no attempt, a 1 s timeout) and one above the bound as the bound.
std::optional<int> optionValue(std::string_view option, std::string_view name, int most) {
    if (option.substr(0, name.size()) != name) {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp<long>(leadingInteger(option.substr(name.size())), 0, most));
}

// ndots above the bound is the bound; the C library keeps any other value in a field of four
// bits, so that a negative one is its low four bits (-1: 15).
std::optional<int> ndotsValue(std::string_view option) {
    constexpr std::string_view kName = "ndots:";
    if (option.substr(0, kName.size()) != kName) {
        return std::nullopt;
    }
    const long value = leadingInteger(option.substr(kName.size()));
    return value > ResolverOptions::kMostNdots ? ResolverOptions::kMostNdots
                                               : static_cast<int>(static_cast<unsigned long>(value) & 0x0f);
}

// The switches among the options, by the C library's spellings; an option word sets the first
// whose spelling it starts with.
struct OptionSwitch {
    std::string_view spelling;
    bool ResolverOptions::*setting;
};
constexpr std::array<OptionSwitch, 6> kOptionSwitches = {{
    {"rotate", &ResolverOptions::rotate},
    {"edns0", &ResolverOptions::edns},
    {"no_tld_query", &ResolverOptions::noTldQuery},
    {"no-tld-query", &ResolverOptions::noTldQuery},
    {"use-vc", &ResolverOptions::tcpOnly},
    {"no-aaaa", &ResolverOptions::noAaaa},
}};

void applyOptions(std::string_view text, ResolverOptions& options) {
    for (const std::string_view option : tokensOf(text)) {
        if (const auto ndots = ndotsValue(option)) {
            options.ndots = *ndots;
        } else if (const auto timeout = optionValue(option, "timeout:", ResolverOptions::kMostTimeoutSeconds)) {
            options.timeoutSeconds = *timeout;
        } else if (const auto attempts = optionValue(option, "attempts:", ResolverOptions::kMostAttempts)) {
            options.attempts = *attempts;
        } else {
            const auto known = std::find_if(
                kOptionSwitches.begin(), kOptionSwitches.end(),
                [option](const auto& known) { return option.substr(0, known.spelling.size()) == known.spelling; });
            if (known != kOptionSwitches.end()) {
                options.*(known->setting) = true;
            }
        }
    }
}

void addDomain(std::string_view domain, std::vector<std::string>& domains) {
    if (domains.size() < ResolverOptions::kMostSearchDomains && domain.size() <= kLongestDomain) {
        domains.emplace_back(domain);
    }
}

std::vector<std::string> domainsOf(std::string_view text) {
    std::vector<std::string> domains;
    for (const std::string_view token : tokensOf(text)) {
        addDomain(token, domains);
    }
    return domains;
}

// LOCALDOMAIN as the C library splits it: its first domain is what comes before the first blank
// (empty, the root, when it starts with one), then each word after blanks, up to a newline.
std::vector<std::string> localDomainsOf(std::string_view text) {
    const char* const kWordBlanks = " \t";
    text = text.substr(0, text.find('\n'));
    const std::size_t firstEnd = std::min(text.find_first_of(kWordBlanks), text.size());
    std::vector<std::string> domains;
    addDomain(text.substr(0, firstEnd), domains);
    std::size_t at = text.find_first_not_of(kWordBlanks, firstEnd);
    while (at != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(kWordBlanks, at), text.size());
        addDomain(text.substr(at, end - at), domains);
        at = text.find_first_not_of(kWordBlanks, end);
    }
    return domains;
}

// inet_aton's forms (127.1, 2130706433, 0x7f.1) of the whole text, as the C library's
// __inet_aton_exact takes them; inet_aton itself stops at the first blank.
bool ipv4OfAnyForm(const std::string& text, in_addr& address) {
    return text.find_first_of(" \t\n\r\f\v") == std::string::npos && inet_aton(text.c_str(), &address) != 0;
}

// An IPv4 address's class's mask: A, B, or C for any other.
in_addr naturalMask(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    in_addr mask{};
    mask.s_addr = htonl(IN_CLASSA(host) ? IN_CLASSA_NET : IN_CLASSB(host) ? IN_CLASSB_NET : IN_CLASSC_NET);
    return mask;
}

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A sortlist line's pairs, added to the list: each address ends at a '/' or '&' (its mask after
// it), a ';', a blank or a byte beyond ASCII, a mask at a ';', a blank or such a byte; a mask that
// does not read takes the class's; a ';' ends the list. A word that is not an address is
// skipped, up to a blank or ';' (where the C library loops for ever unless a blank follows it).
void addSortList(std::string_view text, std::vector<SortListEntry>& list) {
    const auto isSpace = [](char c) { return c != '\0' && std::strchr(kSpaces, c) != nullptr; };
    // The end of a word from at, at a blank, a byte beyond ASCII or one of the stops.
    const auto wordEnd = [&text, &isSpace](std::size_t at, std::string_view stops) {
        while (at < text.size() && isAscii(text[at]) && !isSpace(text[at]) &&
               stops.find(text[at]) == std::string_view::npos) {
            ++at;
        }
        return at;
    };
    // Past what is left of a word, up to a blank or a ';'.
    const auto skipped = [&text, &isSpace](std::size_t at) {
        while (at < text.size() && !isSpace(text[at]) && text[at] != ';') {
            ++at;
        }
        return at;
    };
    std::size_t at = 0;
    while (list.size() < ResolverOptions::kMostSortListEntries) {
        while (at < text.size() && isSpace(text[at])) {
            ++at;
        }
        if (at >= text.size() || text[at] == ';') {
            return;
        }
        const std::size_t addressEnd = wordEnd(at, "/&;");
        SortListEntry entry;
        if (!ipv4OfAnyForm(std::string(text.substr(at, addressEnd - at)), entry.address)) {
            at = skipped(at);
            continue;
        }
        at = addressEnd;
        entry.mask = naturalMask(entry.address);
        if (at < text.size() && (text[at] == '/' || text[at] == '&')) {
            const std::size_t maskEnd = wordEnd(at + 1, ";");
            in_addr mask{};
            if (ipv4OfAnyForm(std::string(text.substr(at + 1, maskEnd - at - 1)), mask)) {
                entry.mask = mask;
            }
            at = maskEnd;
        }
        list.push_back(entry);
        at = skipped(at);
    }
}

// A server's zone as the C library reads it: an interface's name for a link-local address, else
// a number, none (0) when neither.
std::uint32_t serverScopeOf(const in6_addr& address, const std::string& zone) {
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address)) {
        if (const unsigned int index = if_nametoindex(zone.c_str()); index != 0) {
            return index;
        }
    }
    std::uint32_t number = 0;
    const char* const end = zone.c_str() + zone.size();
    const auto parsed = std::from_chars(zone.c_str(), end, number);
    return parsed.ec == std::errc() && parsed.ptr == end ? number : 0;
}

// The address ends at a blank only: one followed by anything else (a comment sign) is not an
// address, and the C library ignores the line.
std::optional<NameServer> nameServerOf(std::string_view text) {
    const std::vector<std::string_view> tokens = tokensOf(text);
    if (tokens.empty()) {
        return std::nullopt;
    }
    NameServer server;
    const std::string token(tokens.front());
    if (ipv4OfAnyForm(token, server.ipv4)) {
        return server;
    }
    const std::size_t zone = token.find('%');
    if (inet_pton(AF_INET6, token.substr(0, zone).c_str(), &server.ipv6) == 1) {
        server.family = AF_INET6;
        if (zone != std::string::npos) {
            server.scopeId = serverScopeOf(server.ipv6, token.substr(zone + 1));
        }
        return server;
    }
    return std::nullopt;
}

enum class Action { kReturn, kContinue };

// Applies a criteria text ("NOTFOUND=return !UNAVAIL=return") to the source's actions.
void applyCriteria(std::string_view text, NameSource& source) {
    for (std::string_view criterion : tokensOf(text)) {
        const bool negated = !criterion.empty() && criterion.front() == '!';
        criterion.remove_prefix(negated ? 1 : 0);
        const std::size_t equals = criterion.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view status = criterion.substr(0, equals);
        const std::string_view action = criterion.substr(equals + 1);
        const bool returns = sameIgnoringCase(action, "return");
        if (!returns && !sameIgnoringCase(action, "continue") && !sameIgnoringCase(action, "merge")) {
            continue;
        }
        for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
            if (sameIgnoringCase(status, kStatusNames[i]) != negated) {
                source.returnAfter[i] = returns;
            }
        }
    }
}

std::vector<NameSource> sourcesOf(std::string_view services) {
    std::vector<NameSource> sources;
    bool lastKnown = false;
    std::size_t at = 0;
    while ((at = services.find_first_not_of(kSpaces, at)) != std::string_view::npos) {
        if (services[at] == '[') {
            const std::size_t end = std::min(services.find(']', at), services.size());
            if (lastKnown) {
                applyCriteria(services.substr(at + 1, end - at - 1), sources.back());
            }
            at = end + 1;
            continue;
        }
        const std::size_t end = std::min(services.find_first_of(" \t\n\v\f\r[", at), services.size());
        const std::string_view service = services.substr(at, end - at);
        lastKnown = sameIgnoringCase(service, "files") || sameIgnoringCase(service, "dns");
        if (lastKnown) {
            NameSource source;
            source.kind = sameIgnoringCase(service, "dns") ? NameSource::Kind::kDns : NameSource::Kind::kFiles;
            sources.push_back(source);
        }
        at = end;
    }
    return sources;
}

// A switch of host.conf (its last line naming it), then of its variable: "on" or "off" as its
// value starts (case aside); off unless one says on.
bool hostConfSwitch(const std::vector<std::string>& hostConfLines, std::string_view keyword, const char* variable) {
    // A setting's value: "on" or "off" as it starts (case aside), else none.
    const auto switchOf = [](std::string_view value) -> std::optional<bool> {
        if (sameIgnoringCase(value.substr(0, 2), "on")) {
            return true;
        }
        if (sameIgnoringCase(value.substr(0, 3), "off")) {
            return false;
        }
        return std::nullopt;
    };
    bool on = false;
    for (const std::string& line : hostConfLines) {
        const std::size_t start = line.find_first_not_of(kSpaces);
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        const std::size_t end = std::min(line.find_first_of(kSpaces, start), line.size());
        if (!sameIgnoringCase(std::string_view(line).substr(start, end - start), keyword)) {
            continue;
        }
        const std::size_t value = std::min(line.find_first_not_of(kSpaces, end), line.size());
        on = switchOf(std::string_view(line).substr(value)).value_or(on);
    }
    if (variable != nullptr) {
        on = switchOf(variable).value_or(on);
    }
    return on;
}

std::string_view withoutComment(std::string_view line) { return line.substr(0, line.find('#')); }

}  // namespace

bool forEachLine(const std::string& path, std::size_t mostBytes, const std::function<void(std::string_view)>& onLine,
                 UnterminatedLine unterminated) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        return false;
    }
    std::string line;
    // Past kLongestLine, or past a NUL byte: the rest of the line is not kept.
    bool skipping = false;
    bool ended = false;
    bool pending = false;
    std::array<char, kReadBytes> buffer;
    std::size_t left = mostBytes;
    while (left > 0) {
        const ssize_t got = read(descriptor, buffer.data(), std::min(buffer.size(), left));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        left -= static_cast<std::size_t>(got);
        for (std::string_view chunk(buffer.data(), static_cast<std::size_t>(got)); !chunk.empty();) {
            const std::size_t end = chunk.find('\n');
            std::string_view piece = chunk.substr(0, end);
            pending = true;
            if (!skipping && !ended) {
                const std::size_t nul = piece.find('\0');
                ended = nul != std::string_view::npos;
                piece = piece.substr(0, nul);
                if (line.size() + piece.size() <= kLongestLine) {
                    line.append(piece);
                } else {
                    skipping = true;
                    line.clear();
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            if (!skipping) {
                onLine(line);
            }
            line.clear();
            skipping = ended = pending = false;
            chunk.remove_prefix(end + 1);
        }
    }
    if (pending && !skipping && unterminated == UnterminatedLine::kKept) {
        onLine(line);
    }
    close(descriptor);
    return true;
}

ResolverOptions parseResolverOptions(const std::vector<std::string>& resolvConfLines, const char* localDomain,
                                     const char* resOptions, std::string_view hostName) {
    ResolverOptions options;
    std::optional<std::vector<std::string>> searchDomains;
    if (localDomain != nullptr) {
        searchDomains = localDomainsOf(localDomain);
    }
    const bool searchFromEnvironment = searchDomains.has_value();
    for (const std::string& line : resolvConfLines) {
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (const auto domain = afterKeyword(line, "domain"); domain && !searchFromEnvironment) {
            std::vector<std::string> domains = domainsOf(*domain);
            if (!domains.empty()) {
                domains.resize(1);
                searchDomains = std::move(domains);
            }
        } else if (const auto search = afterKeyword(line, "search"); search && !searchFromEnvironment) {
            std::vector<std::string> domains = domainsOf(*search);
            if (!domains.empty()) {
                searchDomains = std::move(domains);
            }
        } else if (const auto server = afterKeyword(line, "nameserver")) {
            const std::optional<NameServer> parsed = nameServerOf(*server);
            if (parsed && options.servers.size() < ResolverOptions::kMostServers) {
                options.servers.push_back(*parsed);
            }
        } else if (const auto list = afterKeyword(line, "options")) {
            applyOptions(*list, options);
        } else if (const auto pairs = afterKeyword(line, "sortlist")) {
            addSortList(*pairs, options.sortList);
        }
    }
    if (resOptions != nullptr) {
        applyOptions(resOptions, options);
    }
    if (options.servers.empty()) {
        NameServer local;
        local.ipv4.s_addr = htonl(INADDR_LOOPBACK);
        options.servers.push_back(local);
    }
    if (searchDomains) {
        options.searchDomains = std::move(*searchDomains);
    } else if (const std::size_t dot = hostName.find('.'); dot != std::string_view::npos && dot + 1 < hostName.size()) {
        options.searchDomains = domainsOf(hostName.substr(dot + 1));
    }
    return options;
}

QueryOutcome searchNames(std::string_view name, const ResolverOptions& options,
                         const std::function<std::optional<std::string>(std::string_view)>& aliasOf,
                         const std::function<QueryOutcome(const std::string&)>& ask) {
    const auto dots = std::count(name.begin(), name.end(), '.');
    const bool trailingDot = !name.empty() && name.back() == '.';
    if (dots == 0) {
        if (const std::optional<std::string> alias = aliasOf(name)) {
            return ask(*alias);
        }
    }
    const std::string asItIs(trailingDot ? name.substr(0, name.size() - 1) : name);
    QueryOutcome last;
    std::optional<HostError> firstError;
    if (dots >= options.ndots || trailingDot) {
        last = ask(asItIs);
        if (last.answered || last.stopped || trailingDot) {
            return last;
        }
        firstError = last.error;
    }
    bool noData = false;
    bool serverFailure = false;
    bool rootListed = false;
    bool searched = false;
    for (const std::string& listed : options.searchDomains) {
        searched = true;
        std::string_view domain = listed;
        domain.remove_prefix(!domain.empty() && domain.front() == '.' ? 1 : 0);
        rootListed = rootListed || domain.empty();
        last = ask(std::string(name) + "." + std::string(domain));
        if (last.answered || last.stopped) {
            return last;
        }
        if (last.transport == Transport::kRefused) {
            last.error = HostError::kTryAgain;
            return last;
        }
        noData = noData || last.error == HostError::kNoData;
        const bool goOn = last.error == HostError::kNoData || last.error == HostError::kHostNotFound ||
                          (last.error == HostError::kTryAgain && last.serverFailure);
        serverFailure = serverFailure || (last.error == HostError::kTryAgain && last.serverFailure);
        if (!goOn) {
            break;
        }
    }
    const bool tldQuery = dots > 0 || !searched || !options.noTldQuery;
    if (!firstError && !rootListed && tldQuery) {
        last = ask(asItIs);
        if (last.answered || last.stopped) {
            return last;
        }
    }
    if (firstError) {
        last.error = *firstError;
    } else if (noData) {
        last.error = HostError::kNoData;
    } else if (serverFailure) {
        last.error = HostError::kTryAgain;
    }
    return last;
}

std::vector<NameSource> parseHostsSources(const std::optional<std::vector<std::string>>& nsswitchLines) {
    std::optional<std::string_view> services;
    if (nsswitchLines) {
        for (const std::string& line : *nsswitchLines) {
            const std::size_t start = line.find_first_not_of(kSpaces);
            const std::size_t nameEnd = std::min(line.find_first_of(":" + std::string(kSpaces), start), line.size());
            // Each line read had its newline, which ends the database's name as a blank does.
            if (start == std::string::npos || nameEnd == start) {
                continue;
            }
            if (std::string_view(line).substr(start, nameEnd - start) == "hosts") {
                const std::size_t listStart =
                    std::min(line.find_first_not_of(":" + std::string(kSpaces), nameEnd), line.size());
                services = std::string_view(line).substr(listStart);
            }
        }
    }
    return sourcesOf(services.value_or("files dns"));
}

bool multipleHostsLines(const std::vector<std::string>& hostConfLines, const char* multiVariable) {
    return hostConfSwitch(hostConfLines, "multi", multiVariable);
}

bool reorderedAddresses(const std::vector<std::string>& hostConfLines, const char* reorderVariable) {
    return hostConfSwitch(hostConfLines, "reorder", reorderVariable);
}

std::optional<std::string> aliasedName(std::string_view line, std::string_view name) {
    const std::vector<std::string_view> tokens = tokensOf(line);
    if (tokens.size() < 2 || !sameIgnoringCase(tokens[0], name)) {
        return std::nullopt;
    }
    return std::string(tokens[1]);
}

std::optional<HostsFileEntry> hostsFileEntry(std::string_view line, std::string_view name, int family) {
    const std::vector<std::string_view> tokens = tokensOf(withoutComment(line), kSpaces);
    if (tokens.size() < 2) {
        return std::nullopt;
    }
    const bool named = std::any_of(tokens.begin() + 1, tokens.end(),
                                   [name](std::string_view token) { return sameIgnoringCase(token, name); });
    if (!named) {
        return std::nullopt;
    }
    HostsFileEntry entry;
    const std::string address(tokens.front());
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(entry.address);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(entry.address);
    if (family != AF_INET6 && inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        entry.length = sizeof(sockaddr_in);
    } else if (family == AF_INET && inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1) {
        const in6_addr read = ipv6.sin6_addr;
        in_addr taken{};
        if (IN6_IS_ADDR_V4MAPPED(&read)) {
            std::memcpy(&taken, &read.s6_addr[12], sizeof(taken));
        } else if (IN6_IS_ADDR_LOOPBACK(&read)) {
            taken.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            return std::nullopt;
        }
        entry.address = sockaddr_storage{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr = taken;
        entry.length = sizeof(sockaddr_in);
    } else if (family != AF_INET && inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        entry.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    entry.canonicalName = std::string(tokens[1]);
    return entry;
}

}  // namespace resolver
}  // namespace agent
}  // namespace vln
