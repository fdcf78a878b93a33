// libvelanor must expose nothing but its C interface: any other exported symbol could clash
// with the host application's own copies of the libraries we link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Functions of the C interface whose presence this test checks; the others are checked by the
// tests of their families.
const std::vector<std::string> kCheckedFunctions = {
    "vln_custom_event_start",
    "vln_custom_event_add_detail",
    "vln_custom_event_add_property",
    "vln_custom_event_end",
    "vln_custom_metric_add",
    "vln_custom_metric_report",
    "vln_bt_begin",
    "vln_bt_begin_with_app_context",
    "vln_bt_end",
    "vln_bt_add_error",
    "vln_bt_set_url",
    "vln_bt_add_user_data",
    "vln_bt_store",
    "vln_bt_get",
    "vln_bt_is_snapshotting",
    "vln_bt_enable_snapshot",
    "vln_bt_override_time_ms",
    "vln_bt_override_start_time_ms",
    "vln_frame_begin",
    "vln_frame_end",
    "vln_exitcall_begin",
    "vln_exitcall_end",
    "vln_exitcall_add_error",
    "vln_exitcall_set_details",
    "vln_exitcall_get_correlation_header",
    "vln_exitcall_store",
    "vln_exitcall_get",
    "vln_exitcall_override_time_ms",
    "vln_exitcall_override_start_time_ms",
    "vln_eum_get_cookie",
};

// Namespaces of the HTTP library. A host may link the library's shared object too: a symbol of
// these that libvelanor exported would replace the host's (or the host's would replace ours,
// whichever library comes first in load order), and one it left undefined would bind to the
// host's copy instead of the agent's private one.
const std::vector<std::string> kHttpLibraryNamespaces = {
    "crossplat::", "web::", "pplx::", "Concurrency::", "utility::"};

// nm's lines of the library's symbols, with the options given.
std::vector<std::string> symbols(const std::string& library, const std::string& options) {
    const std::string command = "nm " + options + " --format=posix '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> lines;
    if (!pipe) {
        return lines;
    }
    char line[4096];
    while (fgets(line, sizeof line, pipe.get())) {
        lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> dynamicSymbols(const std::string& library, const std::string& options) {
    return symbols(library, "-D " + options);
}

std::vector<std::string> definedDynamicSymbols(const std::string& library) {
    std::vector<std::string> names;
    for (const auto& line : dynamicSymbols(library, "--defined-only")) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        fields >> name >> type;
        // Absolute symbols are the version nodes of the version script, not code or data.
        if (!name.empty() && type != "A") {
            names.push_back(name);
        }
    }
    return names;
}

TEST(ExportedSymbols, OnlyTheCInterfaceIsExported) {
    const auto names = definedDynamicSymbols(VLN_LIBRARY_PATH);
    ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << VLN_LIBRARY_PATH;
    for (const auto& name : names) {
        const bool isCInterface = name.rfind("vln_", 0) == 0;
        EXPECT_TRUE(isCInterface) << "unexpected export: " << name;
    }
}

TEST(ExportedSymbols, TheCheckedFunctionsAreExported) {
    const auto names = definedDynamicSymbols(VLN_LIBRARY_PATH);
    for (const auto& name : kCheckedFunctions) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "missing export: " << name;
    }
}

// The agent's copy of the HTTP library is whole inside libvelanor: nothing of it is exported,
// and nothing of it is left for the dynamic linker to find elsewhere.
TEST(ExportedSymbols, NoSymbolOfTheHttpLibraryCrossesTheLibrarysBoundary) {
    const auto lines = dynamicSymbols(VLN_LIBRARY_PATH, "--demangle");
    ASSERT_FALSE(lines.empty()) << "could not read the dynamic symbols of " << VLN_LIBRARY_PATH;
    for (const auto& line : lines) {
        for (const auto& space : kHttpLibraryNamespaces) {
            const std::size_t at = line.find(space);
            const bool named =
                at != std::string::npos && (at == 0 || std::string(" (<,*&").find(line[at - 1]) != std::string::npos);
            EXPECT_FALSE(named) << "symbol of the HTTP library: " << line;
        }
    }
}

// The C library runs C++ thread-local destructors before the destructors of pthread keys, so a
// thread-local with a destructor that a host's key destructor reaches first registers a
// destructor that never runs, and what it owns stays for good. The library's per-thread state
// ends through ThreadEnd instead, and registers no thread-local destructor at all.
TEST(ExportedSymbols, NoThreadLocalDestructorIsRegistered) {
    const auto lines = dynamicSymbols(VLN_LIBRARY_PATH, "--undefined-only");
    ASSERT_FALSE(lines.empty()) << "could not read the dynamic symbols of " << VLN_LIBRARY_PATH;
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("__cxa_thread_atexit", 0), 0u) << "a thread-local destructor: " << line;
    }
}

// OpenSSL 3 readies none of its global locks for fork: every OpenSSL function the library calls is
// wrapped by its link (agent/concurrency/ForkGatedOpenSsl.cpp), so that each call runs inside the
// fork gate. One the list misses would run outside it, and a child forked meanwhile could inherit
// one of those locks held.
TEST(ExportedSymbols, EveryOpenSslFunctionItCallsIsWrapped) {
    const auto imported = dynamicSymbols(VLN_LIBRARY_PATH, "--undefined-only");
    ASSERT_FALSE(imported.empty()) << "could not read the dynamic symbols of " << VLN_LIBRARY_PATH;
    std::vector<std::string> wrapped;
    for (const auto& line : symbols(VLN_LIBRARY_PATH, "--defined-only")) {
        if (line.rfind("__wrap_", 0) == 0) {
            wrapped.push_back(line.substr(sizeof("__wrap_") - 1, line.find(' ') - (sizeof("__wrap_") - 1)));
        }
    }
    int openSslFunctions = 0;
    for (const auto& line : imported) {
        const std::size_t version = line.find("@OPENSSL_");
        if (version == std::string::npos) {
            continue;
        }
        ++openSslFunctions;
        const std::string name = line.substr(0, version);
        EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), name), wrapped.end()) << "not wrapped: " << name;
    }
    EXPECT_GT(openSslFunctions, 0);
}

}  // namespace
