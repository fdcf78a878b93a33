/*
 * Checks what the SDK's calls for declaring, configuring and adding a backend return and log. Most
 * checks come from a table: a case lists calls that prepare the state, then the one call under
 * test, all held as functions over an IContext and run on a context of the case's own. The
 * capturing logger is emptied between the two stages, so only the tested call's line is compared.
 * Separate tests cover the bound on declarations, redeclaration after adding, and a context that
 * can neither create nor find a backend. The last test uses the C interface, whose functions share
 * state without a handle, so its calls before init, between init and term, and after term depend
 * on their order.
 */
#include "sdk/BackendApi.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/Backend.h"
#include "sdk/Context.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace sdk {
namespace {

using agent::LogLevel;
using test::CapturingLogger;

// Fills the agent factory parameter of Context. It yields no agent, so a test that needs a running
// one cannot be built on this context.
std::unique_ptr<IAgent> noAgent(const ControllerInfo&, const AgentInfo&, const AgentConfig&, const LoggingConfig&,
                                AgentInitializationWatcher&, bool) {
    return nullptr;
}

std::unique_ptr<agent::Logger> noSdkLogger(const LoggingConfig&) { return nullptr; }

// A context whose logger records every message; it is never initialised, which backends do
// not need.
class RecordingContext {
public:
    // The raw pointer has to be taken before the move, because the local unique_ptr is null
    // afterwards and the tests would have no way to the recorded lines.
    RecordingContext() {
        auto logger = std::make_unique<CapturingLogger>();
        logger_ = logger.get();
        context_ = std::make_unique<Context>(std::move(logger), noAgent, noSdkLogger);
    }

    Context& context() { return *context_; }
    std::vector<CapturingLogger::Line> lines() const { return logger_->lines(); }
    // Lets a test drop what its preparing calls wrote, so that a later lines() holds only what
    // came after.
    void forget() { logger_->clear(); }

private:
    // Not owned: the constructor passes ownership on to the Context, so this pointer may only be
    // used while context_ is alive.
    CapturingLogger* logger_ = nullptr;
    std::unique_ptr<Context> context_;
};

using Call = std::function<int(IContext&)>;

// The closure returns 0 whatever the declaration did, so in the table a refused declaration shows
// itself by its log line and not by its result. The closure copies the pointers and not the texts,
// here and in the three helpers below, so callers must pass literals or strings that live until
// the test has run.
Call declare(const char* type, const char* name) {
    return [=](IContext& context) {
        declareBackend(context, type, name);
        return 0;
    };
}
// The backend name comes first here, whereas declare takes the type first and the name second.
Call setProperty(const char* name, const char* key, const char* value) {
    return [=](IContext& context) { return setBackendIdentifyingProperty(context, name, key, value); };
}
Call preventResolution(const char* name) {
    return [=](IContext& context) { return preventBackendAgentResolution(context, name); };
}
Call add(const char* name) {
    return [=](IContext& context) { return addBackend(context, name); };
}

// One row of the table: the state to build, the call to make, and what it must return and write.
struct CallCase {
    const char* label;
    // Run in order with their results ignored, so a step may itself be refused.
    // AddAfterMissingPropertySet relies on this: its first add fails for want of a property, and
    // the tested add succeeds once VENDOR is set.
    std::vector<Call> before;
    Call call;
    int result;
    // Compared only when message is not empty; for a silent call the value has no effect.
    LogLevel level;
    std::string message;  // empty: the call writes nothing
};

class BackendCallTest : public ::testing::TestWithParam<CallCase> {};

// Builds a new context for the row, replays the preparing steps, clears the log, then makes the
// tested call and compares its code. An accepted call must leave the log empty, a refused one
// exactly one line on the Agent channel.
TEST_P(BackendCallTest, ReturnsItsCodeAndWritesItsMessage) {
    const CallCase& c = GetParam();
    RecordingContext recording;
    for (const Call& step : c.before) {
        step(recording.context());
    }
    // Without this, a preparing step that was refused would leave its own line and break the count
    // below.
    recording.forget();

    EXPECT_EQ(c.call(recording.context()), c.result);
    const auto lines = recording.lines();
    if (c.message.empty()) {
        // The message after the macro is evaluated only when the check fails, that is when there
        // is a line, so front() is never called on an empty list.
        EXPECT_TRUE(lines.empty()) << lines.front().message;
        return;
    }
    // Has to be fatal, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, "Agent");
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
}

// These prefixes are the names of the C functions, although the table calls the C++ functions
// beneath them: the texts are meant for users of the C interface.
const std::string kDeclare = "vln_backend_declare: ";
const std::string kSet = "vln_backend_set_identifying_property: ";
const std::string kPrevent = "vln_backend_prevent_agent_resolution: ";
const std::string kAdd = "vln_backend_add: ";

// A row for a call that returns 0 and writes nothing. The level is only a filler, as the empty
// message makes the test skip it.
CallCase accepted(const char* label, std::vector<Call> before, Call call) {
    return CallCase{label, std::move(before), std::move(call), 0, LogLevel::INFO, ""};
}

// The result is a parameter because refused declarations have 0 here, through the declare helper,
// while the other refused calls return -1.
CallCase refused(const char* label, std::vector<Call> before, Call call, int result, LogLevel level,
                 const std::string& message) {
    return CallCase{label, std::move(before), std::move(call), result, level, message};
}

// Texts at and one byte over their bounds.
const std::string kLongestName(VLN_MAX_BACKEND_NAME_BYTES, 'n');
// The bound itself is still allowed: a name of VLN_MAX_BACKEND_NAME_BYTES is accepted, one byte
// more is refused. The same bound holds for the type. The expected messages spell it as 1024, so
// they must change along with the constant.
const std::string kLongName(VLN_MAX_BACKEND_NAME_BYTES + 1, 'n');
const std::string kLongestProperty(VLN_MAX_BACKEND_PROPERTY_BYTES, 'p');
// Applies to the property's name and to its value, each checked separately; the expected messages
// spell this bound as 4096.
const std::string kLongProperty(VLN_MAX_BACKEND_PROPERTY_BYTES + 1, 'p');

// An HTTP backend "api" with HOST "a", already added.
std::vector<Call> addedApi() { return {declare("HTTP", "api"), setProperty("api", "HOST", "a"), add("api")}; }

// The rows also fix the order of checks: with a null type and an empty name, the name is reported.
// Redeclaring with the same type warns before the add and is silent after it; another type is an
// error, even if only letter case differs. After an add, only a call that changes nothing passes.
// With HOST "a" added, setting "a" again returns 0, setting "b" returns -1 and names both values,
// and setting PORT reports the old value as <<unset>>. Labels become test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendCallTest,
    ::testing::Values(
        refused("DeclareNullName", {}, declare("HTTP", nullptr), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: null/empty name for backend"),
        refused("DeclareChecksNameBeforeType", {}, declare(nullptr, ""), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: null/empty name for backend"),
        refused("DeclareEmptyType", {}, declare("", "api"), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: null/empty type for backend with name: api"),
        accepted("DeclareNew", {}, declare("HTTP", "api")),
        accepted("DeclareLongestNameAndType", {}, declare(kLongestName.c_str(), kLongestName.c_str())),
        refused("DeclareLongName", {}, declare("HTTP", kLongName.c_str()), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: backend name longer than 1024 bytes"),
        refused("DeclareLongType", {}, declare(kLongName.c_str(), "api"), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: backend type longer than 1024 bytes"),
        accepted("SetLongestProperty", {declare("HTTP", "api")},
                 setProperty("api", kLongestProperty.c_str(), kLongestProperty.c_str())),
        refused("SetLongPropertyName", {declare("HTTP", "api")}, setProperty("api", kLongProperty.c_str(), "h"), -1,
                LogLevel::ERROR, kSet + "E_INVALID_ARG: property name longer than 4096 bytes"),
        refused("SetLongPropertyValue", {declare("HTTP", "api")}, setProperty("api", "HOST", kLongProperty.c_str()), -1,
                LogLevel::ERROR, kSet + "E_INVALID_ARG: property value longer than 4096 bytes"),
        refused("RedeclareBeforeAdd", {declare("HTTP", "api")}, declare("HTTP", "api"), 0, LogLevel::WARN,
                kDeclare + "E_INVALID_ARG: attempt to redeclare backend api before it was added"),
        accepted("RedeclareAfterAddIsSilent", addedApi(), declare("HTTP", "api")),
        refused("RedeclareWithOtherType", {declare("HTTP", "api")}, declare("DB", "api"), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: attempt to redeclare backend api would switch type from HTTP to DB"),
        refused("RedeclareWithOtherLetterCase", {declare("HTTP", "api")}, declare("http", "api"), 0, LogLevel::ERROR,
                kDeclare + "E_INVALID_ARG: attempt to redeclare backend api would switch type from HTTP to http"),
        refused("SetPropertyEmptyName", {}, setProperty("", "HOST", "h"), -1, LogLevel::ERROR,
                kSet + "E_INVALID_ARG: null/empty name for backend"),
        refused("SetPropertyNullKey", {}, setProperty("api", nullptr, "h"), -1, LogLevel::ERROR,
                kSet + "E_INVALID_ARG: null/empty property name for backend: api"),
        refused("SetPropertyEmptyValue", {}, setProperty("api", "HOST", ""), -1, LogLevel::ERROR,
                kSet + "E_INVALID_ARG: null/empty value for property HOST of backend: api"),
        refused("SetPropertyUndeclared", {}, setProperty("api", "HOST", "h"), -1, LogLevel::ERROR,
                kSet + "E_NO_BACKEND: no backend declared with name api"),
        accepted("SetPropertyAgainBeforeAdd", {declare("HTTP", "api"), setProperty("api", "HOST", "a")},
                 setProperty("api", "HOST", "b")),
        accepted("SetSameValueAfterAdd", addedApi(), setProperty("api", "HOST", "a")),
        refused("ChangeValueAfterAdd", addedApi(), setProperty("api", "HOST", "b"), -1, LogLevel::ERROR,
                kSet + "E_IMMUTABLE: cannot change property HOST of already-added backend api; "
                       "new value [b]; old value: [a]"),
        refused("NewKeyAfterAdd", addedApi(), setProperty("api", "PORT", "80"), -1, LogLevel::ERROR,
                kSet + "E_IMMUTABLE: cannot change property PORT of already-added backend api; "
                       "new value [80]; old value: [<<unset>>]"),
        refused("PreventNullName", {}, preventResolution(nullptr), -1, LogLevel::ERROR,
                kPrevent + "E_INVALID_ARG: null/empty name for backend"),
        refused("PreventUndeclared", {}, preventResolution("api"), -1, LogLevel::ERROR,
                kPrevent + "E_NO_BACKEND: no backend declared with name api"),
        accepted("PreventAgainAfterAdd",
                 {declare("KAFKA", "q"), preventResolution("q"), preventResolution("q"), add("q")},
                 preventResolution("q")),
        refused("PreventAfterAddWithResolutionOn", {declare("KAFKA", "q"), add("q")}, preventResolution("q"), -1,
                LogLevel::ERROR, kPrevent + "E_IMMUTABLE: cannot disable resolution for already-added backend q"),
        refused("AddEmptyName", {}, add(""), -1, LogLevel::ERROR, kAdd + "E_INVALID_ARG: null/empty name for backend"),
        refused("AddUndeclared", {}, add("api"), -1, LogLevel::ERROR,
                kAdd + "E_NO_BACKEND: no backend declared with name api"),
        refused("AddFailingValidation", {declare("DB", "orders")}, add("orders"), -1, LogLevel::ERROR,
                kAdd + "E_INVALID: validation failed for backend orders"),
        accepted("AddAfterMissingPropertySet",
                 {declare("DB", "orders"), add("orders"), setProperty("orders", "VENDOR", "pg")}, add("orders")),
        accepted("AddTwice", {declare("KAFKA", "q"), add("q")}, add("q"))),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.label); });

// Declarations are held until term: past the bound a new name is refused, known ones stay.
TEST(BackendCallsTest, TheStoreOfDeclarationsStopsAtItsBound) {
    RecordingContext recording;
    Context& context = recording.context();
    // Fills the store exactly to its bound with the names b0, b1 and so on, so the next new name
    // is the first one over it.
    for (int i = 0; i < VLN_MAX_DECLARED_BACKENDS; ++i) {
        declareBackend(context, "CUSTOM", ("b" + std::to_string(i)).c_str());
    }
    recording.forget();
    declareBackend(context, "CUSTOM", "one-too-many");
    // The declaration returns nothing to check, so the refusal is seen in the lookup and in the
    // log line.
    EXPECT_EQ(context.getBackend("one-too-many"), nullptr);
    ASSERT_EQ(recording.lines().size(), 1u);
    EXPECT_EQ(recording.lines()[0].message, kDeclare + "E_FAILED: create backend for one-too-many failed");
    // An early declaration is still there and can be added, so reaching the bound pushed nothing
    // out.
    EXPECT_EQ(addBackend(context, "b0"), 0);
}

// Changes every part of the state first, then redeclares once with the same type and once with
// another. Neither may undo the property, the prevented resolution, the validation or the type.
TEST(BackendCallsTest, RedeclarationNeverResetsTheBackend) {
    RecordingContext recording;
    Context& context = recording.context();
    declareBackend(context, "HTTP", "api");
    ASSERT_EQ(setBackendIdentifyingProperty(context, "api", "HOST", "h"), 0);
    ASSERT_EQ(preventBackendAgentResolution(context, "api"), 0);
    ASSERT_EQ(addBackend(context, "api"), 0);
    declareBackend(context, "HTTP", "api");
    declareBackend(context, "DB", "api");

    const IBackend* backend = context.getBackend("api");
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->isValidated());
    EXPECT_FALSE(backend->agentResolution());
    EXPECT_EQ(backend->subtype(), "HTTP");
    EXPECT_EQ(backend->identifyingProperties(), (IBackend::Properties{{"HOST", "h"}}));
}

// The table was cleared between the refused creation and the lookup (termination racing
// the declaration).
class VanishingBackendsContext : public Context {
public:
    using Context::Context;
    // False alone could also mean that the name is already declared. Combined with a lookup that
    // finds nothing, the declaration has no earlier backend to compare types with and must report
    // a failed creation.
    bool createBackend(const std::string&, const std::string&) override { return false; }
    IBackend* getBackend(std::string_view) const override { return nullptr; }
};

TEST(BackendCallsTest, DeclarationReportsBackendThatVanished) {
    auto logger = std::make_unique<CapturingLogger>();
    // Taken before the move, like the pointer in RecordingContext; it stays usable because the
    // context lives to the end of the test.
    CapturingLogger& lines = *logger;
    VanishingBackendsContext context(std::move(logger), noAgent, noSdkLogger);
    declareBackend(context, "HTTP", "api");
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].level, LogLevel::ERROR);
    EXPECT_EQ(lines.messages()[0], "vln_backend_declare: E_FAILED: create backend for api failed");
}

// Through the C interface: backends work before initialisation, their refusals reach the SDK
// log once it is open, and termination forgets them.
TEST(BackendInterfaceTest, WorksBeforeInitLogsAfterInitAndIsClearedByTerm) {
    vln_backend_declare("HTTP", "payments");
    EXPECT_EQ(vln_backend_set_identifying_property("payments", "HOST", "pay.example"), 0);
    EXPECT_EQ(vln_backend_add("payments"), 0);
    // Refused before init: the code is -1 as usual, but the line must not turn up in the log file
    // read at the end.
    EXPECT_EQ(vln_backend_set_identifying_property("payments", "HOST", "other"), -1);

    test::TempDirectory dir("vln-backend-api");
    vln_config* config = vln_config_init();
    vln_config_set_controller_host(config, "controller.example");
    vln_config_set_controller_account(config, "account");
    vln_config_set_controller_access_key(config, "key");
    vln_config_set_logging_log_dir(config, dir.path().c_str());
    ASSERT_EQ(vln_sdk_init(config), 0);

    EXPECT_EQ(vln_backend_set_identifying_property("payments", "HOST", "other"), -1);
    // No property is set for this backend, and that is why the add below fails its validation.
    vln_backend_declare("CACHE", "sessions");
    EXPECT_EQ(vln_backend_add("sessions"), -1);
    vln_sdk_term();
    // The same name was added successfully above; -1 now shows that term emptied the store.
    EXPECT_EQ(vln_backend_add("payments"), -1);

    std::ifstream log(dir.file("sdk.0.log"));
    std::vector<std::string> refusals;
    for (std::string line; std::getline(log, line);) {
        // Each refusal has its error code after the function name and a colon, which separates
        // these lines from whatever else the SDK logs.
        if (line.find(": E_") != std::string::npos) {
            // Cuts the start of the line so that the comparison begins at the bar before the
            // level. A matching line shorter than 26 characters would make substr throw.
            refusals.push_back(line.substr(26));
        }
    }
    // Four calls of this test return -1, but only the two made between init and term may appear,
    // in the order they were made.
    EXPECT_EQ(refusals,
              (std::vector<std::string>{
                  "|ERROR|Agent| vln_backend_set_identifying_property: E_IMMUTABLE: cannot change property HOST of "
                  "already-added backend payments; new value [other]; old value: [pay.example]",
                  "|ERROR|Agent| vln_backend_add: E_INVALID: validation failed for backend sessions"}));
}

}  // namespace
}  // namespace sdk
}  // namespace vln
