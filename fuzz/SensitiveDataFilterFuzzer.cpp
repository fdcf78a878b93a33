// The sensitive-data filters on a configuration the controller sends, applied to names, values,
// URLs and messages: a configuration refused in part changes nothing, a redacted value is the
// redaction mark alone, and a URL parameter the filter calls sensitive leaves with the mark
// instead of its value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/CapturingLogger.h"

namespace {

using vln::agent::SensitiveDataFilterManager;
using vln::fuzz::check;

const std::string kMark = "****";

struct Probe {
    std::string name;
    std::string value;
    std::string url;
    std::string message;
};

// Everything the filters say about the probe, to compare before and after a refused change.
std::vector<std::string> verdicts(const SensitiveDataFilterManager& filters, const Probe& probe) {
    return {filters.filterHttpCookie(probe.name, probe.value),
            filters.filterHttpHeader(probe.name, probe.value),
            filters.filterHttpParam(probe.name, probe.value),
            filters.filterUserData(probe.name, probe.value),
            filters.filterHttpSessionKey(probe.name, probe.value),
            filters.filterEnvVar(probe.name, probe.value),
            filters.filterUrl(probe.url).second,
            filters.filterErrorMessage(probe.message),
            filters.filterLogMessage(probe.message)};
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

// Each parameter of the filtered URL's query that the returned condition calls sensitive
// carries the mark as its value.
void checkUrl(const SensitiveDataFilterManager& filters, const std::string& url) {
    const auto filtered = filters.filterUrl(url);
    if (filtered.first == nullptr) {
        check(filtered.second == url, "a URL no filter matches leaves as it came");
        return;
    }
    const SensitiveDataFilterManager::UrlFilter shape("/", {}, *filtered.first, *filtered.first);
    const std::size_t query = filtered.second.find('?');
    if (!shape.hasValidParamMatcher || query == std::string::npos) {
        return;
    }
    for (const std::string& parameter : split(filtered.second.substr(query + 1), '&')) {
        const std::size_t equals = parameter.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string name = parameter.substr(0, equals);
        const std::string value = parameter.substr(equals + 1);
        if (filters.filterHttpParam(name, value, filtered.first) == kMark) {
            check(value == kMark, "a sensitive URL parameter leaves without its value");
        }
    }
}

void checkValues(const SensitiveDataFilterManager& filters, const Probe& probe) {
    for (const std::string& out :
         {filters.filterHttpCookie(probe.name, probe.value), filters.filterHttpHeader(probe.name, probe.value),
          filters.filterHttpParam(probe.name, probe.value), filters.filterUserData(probe.name, probe.value),
          filters.filterHttpSessionKey(probe.name, probe.value), filters.filterEnvVar(probe.name, probe.value)}) {
        check(out == probe.value || out == kMark, "a named value leaves whole or as the mark alone");
    }
    for (const std::string& out :
         {filters.filterErrorMessage(probe.message), filters.filterLogMessage(probe.message)}) {
        check(out == probe.message || out.find(kMark) != std::string::npos,
              "a message leaves whole or shows where it was redacted");
    }
    checkUrl(filters, probe.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vln::fuzz::fields(data, size, 6);
    const Probe probe{parts[1], parts[2], parts[3], parts[4]};
    vln::test::CapturingLogger logger;
    SensitiveDataFilterManager filters(logger);

    // Until the controller names environment-variable filters, passwords and keys are hidden.
    check(filters.filterEnvVar("DB_PASSWORD", probe.value) == kMark && filters.filterEnvVar("api_KEY", "v") == kMark,
          "secret-looking environment variables are hidden by default");

    for (const std::string& config : {parts[0], parts[5]}) {
        const auto before = verdicts(filters, probe);
        if (!filters.reset(config)) {
            check(verdicts(filters, probe) == before, "a refused configuration changes nothing");
        }
        checkValues(filters, probe);
    }
    return 0;
}
