// libvelanor must expose nothing but its C interface: any other exported symbol could clash
// with the host application's own copies of the libraries we link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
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

// Symbols that the library must export beyond the C interface, each for a stated reason.
// Both replace definitions of the HTTP library, which calls them through its procedure
// linkage table, so the library's calls reach the agent's versions only if they are exported.
const std::set<std::string> kExtraExports = {
    // crossplat::threadpool::shared_instance(): the agent's own HTTP worker pool.
    "_ZN9crossplat10threadpool15shared_instanceEv",
    // web::details::zero_memory_deleter::operator()(std::string*) const: frees and wipes the
    // library's plaintext copies of passwords, which its own definition leaks.
    "_ZNK3web7details19zero_memory_deleterclEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
};

// The event loop's per-process data (thread call stacks, service ids, their guards), which the
// HTTP library exports too: with a second, hidden copy in our library, handler memory
// allocated under one copy's view is recycled under the other's and the heap is corrupted.
// Only these data members are shared, never code.
const std::vector<std::pair<std::string, std::string>> kSharedEventLoopData = {
    {"_ZN5boost4asio6detail10call_stack", "4top_E"},
    {"_ZGVN5boost4asio6detail10call_stack", "4top_E"},
    {"_ZN5boost4asio6detail15keyword_tss_ptr", "6value_E"},
    {"_ZN5boost4asio6detail12service_base", "2idE"},
    {"_ZGVN5boost4asio6detail12service_base", "2idE"},
    {"_ZN5boost4asio6detail30execution_context_service_base", "2idE"},
    {"_ZGVN5boost4asio6detail30execution_context_service_base", "2idE"},
};

bool isSharedEventLoopData(const std::string& name) {
    return std::any_of(kSharedEventLoopData.begin(), kSharedEventLoopData.end(), [&name](const auto& pattern) {
        return name.rfind(pattern.first, 0) == 0 && name.size() >= pattern.first.size() + pattern.second.size() &&
               name.compare(name.size() - pattern.second.size(), pattern.second.size(), pattern.second) == 0;
    });
}

std::vector<std::string> definedDynamicSymbols(const std::string& library) {
    const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    if (!pipe) {
        return names;
    }
    char line[4096];
    while (fgets(line, sizeof line, pipe.get())) {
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
        EXPECT_TRUE(isCInterface || kExtraExports.count(name) == 1 || isSharedEventLoopData(name))
            << "unexpected export: " << name;
    }
}

// The native agent links the HTTP transport, so the replacements it relies on must be there.
TEST(ExportedSymbols, TheCheckedFunctionsAndTheHttpLibrarysReplacementsAreExported) {
    const auto names = definedDynamicSymbols(VLN_LIBRARY_PATH);
    std::vector<std::string> required(kExtraExports.begin(), kExtraExports.end());
    required.insert(required.end(), kCheckedFunctions.begin(), kCheckedFunctions.end());
    for (const auto& name : required) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "missing export: " << name;
    }
}

// Without the shared call stack the HTTP library's handlers corrupt the heap on our workers.
TEST(ExportedSymbols, TheEventLoopsThreadCallStackIsShared) {
    const auto names = definedDynamicSymbols(VLN_LIBRARY_PATH);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind("_ZN5boost4asio6detail15keyword_tss_ptrINS1_10call_stackINS1_14thread_contextE", 0) == 0;
    }));
}

}  // namespace
