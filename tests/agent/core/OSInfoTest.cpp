// Host information: the container id taken from cgroup lines, the cleaned environment, the
// custom prefix, the unique host id, the address list and what the running process gives.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/OSInfo.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace test {
namespace {

using agent::AGENT_CHANNEL;
using agent::DEFAULT_LOG_COMPONENT_NAME;
using agent::LogLevel;
using agent::platform::CloudInstanceIdSource;
using agent::platform::OSInfo;

// Sixty-four hexadecimal digits, the length of a full container id; the unique host id test
// expects its first 12 characters.
const std::string H = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The variable that sets the custom prefix; the tests add "=" and a value to make an environment
// entry.
const std::string kPrefixKey = "VELANOR_CONTAINER_ID_PREFIX";

// Answers from memory and records the time-outs it was asked with.
class RecordingSource : public CloudInstanceIdSource {
public:
    std::string instanceId(std::chrono::milliseconds timeout) const override {
        timeouts.push_back(timeout);
        return "i-0abc";
    }
    // Mutable because instanceId is const. An empty list proves that the source was never asked.
    mutable std::vector<std::chrono::milliseconds> timeouts;
};

// A null-terminated "name=value" array over its own copies of the entries.
class Environment {
public:
    // The pointers refer to the characters of the strings in entries_, so they are taken only once
    // that vector is complete, and it must not change afterwards.
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (const auto& entry : entries_) {
            pointers_.push_back(entry.c_str());
        }
        // The terminator is added even for an empty list, so get() then points at an array holding
        // just the null.
        pointers_.push_back(nullptr);
    }
    const char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<const char*> pointers_;
};

class OSInfoTest : public ::testing::Test {
protected:
    // The numeric host name resolves without any name service.
    OSInfo build(const std::vector<std::string>& environment, const std::string& cgroupPath,
                 const std::string& hostName = "127.0.0.1", bool lookup = false, std::uint16_t timeoutMs = 2000) {
        // This array is gone once build returns, while the tests read the variables from the
        // returned object later.
        const Environment env(environment);
        return OSInfo("Linux", "x86_64", "#1 SMP", hostName, env.get(), logger, lookup, timeoutMs, source, cgroupPath);
    }

    // An empty prefix leaves the variable out instead of setting it to nothing. The cgroup path
    // names no file, so the constructor finds no id and the caller can try single lines on the
    // result.
    OSInfo withPrefix(const std::string& prefix) {
        return build(prefix.empty() ? std::vector<std::string>{} : std::vector<std::string>{kPrefixKey + "=" + prefix},
                     missingFile());
    }

    // Each call overwrites the same file. The temporary stream closes at the end of its statement,
    // so the contents are on disk before the path is handed out.
    std::string writeCgroup(const std::string& contents) {
        const std::string path = directory.file("cgroup");
        std::ofstream(path) << contents;
        return path;
    }

    std::string missingFile() const { return directory.file("absent"); }

    CapturingLogger logger;
    RecordingSource source;
    TempDirectory directory{"vln-osinfo"};
};

struct LineCase {
    std::string prefix;  // value of the custom prefix variable; empty: not set
    std::string line;
    std::string expected;
};

// The id is looked for after the last slash: "/docker//" before the digits still works, while a
// trailing slash leaves nothing. A "docker-" or "crio-" prefix and a ".scope" ending come off, and
// the rest must be hexadecimal, which rules out "abcxyz" and "crio-docker-" with digits. With
// custom prefix "ab", "ab1234" gives "1234", but "ab12ab34" stays whole, and "docker-ab1234" loses
// only "docker-".
TEST_F(OSInfoTest, TakesTheContainerIdFromOneCgroupLine) {
    const std::vector<LineCase> cases = {
        {"", "12:memory:/docker/" + H, H},
        {"", "1:name=systemd:/system.slice/docker-" + H + ".scope", H},
        {"", "0::/kubepods.slice/kubepods-besteffort.slice/crio-" + H + ".scope", H},
        {"", "11:cpu:/", ""},
        {"", "0::", ""},
        {"", "", ""},
        {"", "4:pids:/user.slice/user-1000.slice/init.scope", ""},
        {"", "5:cpuset:/crio-docker-" + H, ""},
        {"", "5:cpuset:/docker-crio-" + H, ""},
        {"", "7:devices:/docker//" + H, H},
        {"", "7:devices:/" + H + "/", ""},
        {"", "3:blkio:/ABCDEF0123", "ABCDEF0123"},
        {"", "3:blkio:/docker-.scope", ""},
        {"", "3:blkio:/abcxyz", ""},
        {"cri-containerd-", "0::/system.slice/cri-containerd-" + H + ".scope", H},
        {"", "0::/system.slice/cri-containerd-" + H + ".scope", ""},
        {"ab", "0::/ab12ab34", "ab12ab34"},
        {"ab", "0::/ab1234", "1234"},
        {"ab", "0::/docker-ab1234", "ab1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "', line '" + c.line + "'");
        EXPECT_EQ(withPrefix(c.prefix).getContainerIdFromLine(c.line), c.expected);
    }
}

TEST_F(OSInfoTest, ContainerIdIsTheFirstLineOfTheFileThatYieldsOne) {
    // The first line ends in a slash and the second in "init.scope", so neither gives an id. The
    // third gives abc123, and def456 on the fourth is not used although it would qualify.
    const std::string path = writeCgroup(
        "11:cpu:/\n4:pids:/user.slice/init.scope\n12:memory:/docker/abc123\n"
        "1:name=systemd:/docker/def456\n");
    const OSInfo info = build({}, path);

    // The constructor's result and a direct call on the same path must agree.
    EXPECT_EQ(info.containerId, "abc123");
    EXPECT_EQ(info.getContainerIdFromFile(path), "abc123");
}

TEST_F(OSInfoTest, ContainerIdFromALastLineWithoutNewline) {
    EXPECT_EQ(build({}, writeCgroup("11:cpu:/\n0::/docker-" + H + ".scope")).containerId, H);
}

TEST_F(OSInfoTest, CustomPrefixFromTheEnvironmentAppliesToTheFile) {
    const std::string path = writeCgroup("0::/system.slice/cri-containerd-" + H + ".scope\n");

    // The same file is read twice. Without the custom prefix "cri-containerd-" stays in front of
    // the digits, so the text is not hexadecimal and no id results.
    EXPECT_EQ(build({kPrefixKey + "=cri-containerd-"}, path).containerId, H);
    EXPECT_EQ(build({}, path).containerId, "");
}

// Running outside a container is a normal case, so a missing file leaves the id empty without a
// warning.
TEST_F(OSInfoTest, NoContainerIdWithoutAReadableFileAndNothingLogged) {
    const OSInfo info = build({}, missingFile());

    EXPECT_EQ(info.containerId, "");
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(OSInfoTest, CustomPrefixIsTheFirstCleanedValueOfTheExactName) {
    struct Case {
        std::vector<std::string> environment;
        std::string expected;
    };
    // The name must match in full and in case, so neither the lower-case name nor the one with an
    // added X counts. The first of two entries wins, the tab is dropped from the value, and an
    // empty value looks the same as an unset variable.
    const std::vector<Case> cases = {
        {{}, ""},
        {{kPrefixKey + "=pod-"}, "pod-"},
        {{kPrefixKey + "=first-", kPrefixKey + "=second-"}, "first-"},
        {{kPrefixKey + "=a\tb-"}, "ab-"},
        {{"velanor_container_id_prefix=lower-", kPrefixKey + "X=longer-"}, ""},
        {{kPrefixKey + "="}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.environment));
        const OSInfo info = build(c.environment, missingFile());
        EXPECT_EQ(info.containerIdCustomPrefix, c.expected);
        EXPECT_EQ(info.getContainerIdCustomPrefix(), c.expected);
    }
}

TEST_F(OSInfoTest, EnvironmentIsSplitAtTheFirstEqualsSignAndCleaned) {
    // Entries without "=" or with an empty name are dropped, also when the name becomes empty only
    // after control characters are removed, as with "\x01\x7f". The two bytes of the accented
    // letter go too, leaving "caf!". Duplicates stay in order, so PATH appears twice. The literal
    // for NAME is split because the A would otherwise be read as part of the hexadecimal escape.
    const OSInfo info = build(
        {"PATH=/usr/bin", "EMPTY=", "A=b=c", "NOEQUALS", "=value", "\x01\x7f=hidden", "TAB=a\tb", "UTF8=caf\xc3\xa9!",
         "N\x1b"
         "AME=v",
         "PATH=/bin"},
        missingFile());

    const OSInfo::EnvVars expected = {{"PATH", "/usr/bin"}, {"EMPTY", ""}, {"A", "b=c"},    {"TAB", "ab"},
                                      {"UTF8", "caf!"},     {"NAME", "v"}, {"PATH", "/bin"}};
    EXPECT_EQ(info.envVars, expected);
}

TEST_F(OSInfoTest, EmptyEnvironmentGivesNoVariables) {
    EXPECT_TRUE(build({}, missingFile()).envVars.empty());
    // A null array is accepted and counts as an empty environment.
    EXPECT_TRUE(build({}, missingFile()).constructEnvVars(nullptr).empty());
}

TEST_F(OSInfoTest, CloudInstanceIdIsLookedUpOnlyWhenEnabled) {
    const OSInfo disabled = build({}, missingFile(), "127.0.0.1", false, 2000);
    EXPECT_EQ(disabled.awsInstanceId, "");
    EXPECT_TRUE(source.timeouts.empty());

    // The number is taken as milliseconds and reaches the source unchanged, in a single call
    // during construction.
    const OSInfo enabled = build({}, missingFile(), "127.0.0.1", true, 1234);
    EXPECT_EQ(enabled.awsInstanceId, "i-0abc");
    ASSERT_EQ(source.timeouts.size(), 1u);
    EXPECT_EQ(source.timeouts.at(0), std::chrono::milliseconds(1234));
}

TEST_F(OSInfoTest, UniqueHostIdIsTheShortContainerIdOrTheHostName) {
    struct Case {
        std::string cgroup;
        std::string expectedId;
        std::string expectedLine;
    };
    // A 64-digit id is cut to 12 characters, one of 8 is used whole, and a cgroup line without an
    // id falls back to the host name.
    const std::vector<Case> cases = {
        {"0::/docker/" + H + "\n", H.substr(0, 12), "Using container sha " + H.substr(0, 12) + " as UniquehostID"},
        {"0::/docker/abcd1234\n", "abcd1234", "Using container sha abcd1234 as UniquehostID"},
        {"0::/\n", "10.1.2.3", "UniquehostID from OSInfo is 10.1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cgroup);
        const OSInfo info = build({}, writeCgroup(c.cgroup), "10.1.2.3");
        // Drops whatever construction logged, so that the single line counted below comes from
        // getUniqueHostId.
        logger.clear();

        EXPECT_EQ(info.getUniqueHostId(), c.expectedId);

        ASSERT_EQ(logger.lines().size(), 1u);
        const auto line = logger.lines().at(0);
        EXPECT_EQ(line.message, c.expectedLine);
        EXPECT_EQ(line.level, LogLevel::DEBUG);
        EXPECT_EQ(line.channel, AGENT_CHANNEL);
        EXPECT_EQ(line.component, DEFAULT_LOG_COMPONENT_NAME);
    }
}

TEST_F(OSInfoTest, IpAddressesLeaveOutLoopbackAddresses) {
    struct Case {
        std::string host;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {}}, {"127.0.1.1", {}}, {"::1", {}}, {"10.1.2.3", {"10.1.2.3"}}, {"2001:db8::5", {"2001:db8::5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const OSInfo info = build({}, missingFile(), c.host);
        EXPECT_EQ(info.ipAddresses, c.expected);
    }
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(OSInfoTest, UnresolvableHostNameGivesNoAddressesAndAWarning) {
    // An empty host name cannot be resolved. Construction still completes, with an empty list and
    // one warning.
    const OSInfo info = build({}, missingFile(), "");

    EXPECT_TRUE(info.ipAddresses.empty());
    ASSERT_EQ(logger.lines().size(), 1u);
    const auto line = logger.lines().at(0);
    // Only the start is compared because the reason comes from the resolver and its wording
    // varies; the length check makes sure that a reason follows.
    EXPECT_EQ(line.message.rfind("Error getting IP addresses for host \"\": ", 0), 0u) << line.message;
    EXPECT_GT(line.message.size(), std::string("Error getting IP addresses for host \"\": ").size());
    EXPECT_EQ(line.level, LogLevel::WARN);
    EXPECT_EQ(line.channel, AGENT_CHANNEL);
}

TEST_F(OSInfoTest, DescribesTheRunningProcessAndHost) {
    // The environment is read while computeOSInfo runs, so the variable has to be set before the
    // call and can be removed right after it.
    ASSERT_EQ(setenv("VLN_OSINFO_TEST_VARIABLE", "present", 1), 0);
    const OSInfo info = OSInfo::computeOSInfo(logger, false, 2000, source);
    unsetenv("VLN_OSINFO_TEST_VARIABLE");

    struct utsname kernel {};
    ASSERT_EQ(uname(&kernel), 0);
    EXPECT_EQ(info.osName, kernel.sysname);
    EXPECT_EQ(info.osArch, kernel.machine);
    EXPECT_EQ(info.osVersion, kernel.version);
    EXPECT_EQ(info.processId, std::to_string(getpid()));
    // The array starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it is cut.
    char hostName[1024] = {};
    ASSERT_EQ(gethostname(hostName, sizeof(hostName) - 1), 0);
    EXPECT_EQ(info.hostName, hostName);
    EXPECT_NE(std::find(info.envVars.begin(), info.envVars.end(),
                        std::make_pair(std::string("VLN_OSINFO_TEST_VARIABLE"), std::string("present"))),
              info.envVars.end());
    EXPECT_TRUE(source.timeouts.empty());

    // Never empty in a running process; the container id is either absent or hexadecimal.
    for (const std::string* value :
         {&info.osName, &info.osArch, &info.osVersion, &info.processId, &info.workingDirectory, &info.hostName}) {
        EXPECT_FALSE(value->empty());
    }
    EXPECT_TRUE(std::filesystem::path(info.workingDirectory).is_absolute()) << info.workingDirectory;
    for (const auto& [name, value] : info.envVars) {
        EXPECT_FALSE(name.empty());
    }
    // For an empty id the search also returns npos, so this line covers both the absent and the
    // hexadecimal case.
    EXPECT_EQ(info.containerId.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << info.containerId;
}

TEST_F(OSInfoTest, WorkingDirectoryIsTheFirstOneSeenInTheProcess) {
    // Makes sure a working directory has been recorded in this process before the change below;
    // the second object must then report the same one, not the directory current at that time.
    const OSInfo before(logger, false, 2000, source);
    const std::filesystem::path original = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    const OSInfo after(logger, false, 2000, source);
    // Restored before the checks, so a failing one does not leave later tests running in the
    // temporary directory.
    std::filesystem::current_path(original);

    EXPECT_EQ(after.workingDirectory, before.workingDirectory);
    EXPECT_NE(after.workingDirectory, directory.path());
}

}  // namespace
}  // namespace test
}  // namespace vln
