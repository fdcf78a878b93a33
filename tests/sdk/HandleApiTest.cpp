// The transaction, frame and exit-call functions of the C interface over agents that record
// what reaches them: every refusal with its code, level, text and writer (the SDK context or
// the agent that holds the handle), the failure values, and what is handed on once the
// arguments pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/core/RepeatedLineLimit.h"
#include "sdk/Backend.h"
#include "sdk/Context.h"
#include "tests/sdk/TestAgent.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace {

using agent::LogLevel;

// An agent that holds one transaction and one exit-call handle, records the calls that reach
// it and logs into a capturing logger.
class RecordingAgent : public test::TestAgent {
public:
    using TestAgent::TestAgent;

    // Logging goes to the agent's own capturing logger and not to the SDK log file, which is how
    // the tests tell a refusal written by an agent from one written by the context.
    bool shouldLog(const std::string& channel, sdk::LogLevel level) const override {
        return logger.shouldLog(channel, kComponent, level);
    }
    void log(const std::string& channel, sdk::LogLevel level, const std::string& message) const override {
        logger.log(channel, kComponent, level, message);
    }
    // Reached when writing a line throws; the test with the failing logger reads the texts
    // collected here.
    void handleException(const char* text) const override { logger.handleException(text); }

    vln_bt_handle startBusinessTransaction(const char* name, const agent::utf8::string& entryPointType,
                                           const char* correlationHeader) override {
        // The header is appended as a C string, so it must not be null. A host's null header
        // therefore has to arrive here as the empty text, which is recorded as "[]".
        calls.push_back(std::string("start ") + name + " " + entryPointType.data() + " [" + correlationHeader + "]");
        // The call is recorded before the refusal, so a refused start still leaves its "start"
        // line and differs from a call that never reached the agent.
        return refuseStart ? nullptr : transaction;
    }
    void stopBusinessTransaction(sdk::IContext&, vln_bt_handle) override { calls.push_back("end"); }
    void addErrorToBusinessTransaction(vln_bt_handle, const std::string& errorName, const std::string& message,
                                       int code, bool markAsError) override {
        // The flag is written as 0 or 1 after the code: an error "boom" at level ERROR gives "bt
        // error C++ Error boom 0 1".
        calls.push_back("bt error " + errorName + " " + message + " " + std::to_string(code) + " " +
                        std::to_string(markAsError));
    }
    void setUrlForBusinessTransaction(vln_bt_handle, const std::string& url) override { calls.push_back("url " + url); }
    void addUserDataToBusinessTransaction(vln_bt_handle, const std::string& key, const std::string& value) override {
        calls.push_back("user data " + key + "=" + value);
    }
    vln_frame_handle beginFrameInBusinessTransaction(vln_bt_handle, vln_frame_type frameType, const char* className,
                                                     const char* methodName, const char* fileName, int line) override {
        // The frame type is written as its number, so a value outside the named types can be
        // followed too: type 7 with an empty class gives "begin frame 7 [] ...". The three texts
        // are appended as C strings and must not be null.
        calls.push_back("begin frame " + std::to_string(frameType) + " [" + className + "] " + methodName + " " +
                        fileName + " " + std::to_string(line));
        return frame;
    }
    void endFrameInBusinessTransaction(vln_bt_handle, vln_frame_handle frame, int timeMs) override {
        // The parameter hides the member of the same name, hence this->frame. "given" means that
        // the handle handed out by the begin call came back.
        calls.push_back("end frame " + std::string(frame == this->frame ? "given" : "other") + " " +
                        std::to_string(timeMs));
    }
    // True whatever the handle, as is the enabling below. A 0 seen by the host can then only come
    // from a call that was stopped before it reached the agent.
    bool isBusinessTransactionSnapshotting(vln_bt_handle) const override { return true; }
    bool enableBusinessTransactionSnapshot(vln_bt_handle) override { return true; }
    void overrideTimeTakenMsForBusinessTransaction(vln_bt_handle, std::int64_t ms) override {
        calls.push_back("bt time " + std::to_string(ms));
    }
    void overrideStartTimeMsForBusinessTransaction(vln_bt_handle, std::int64_t ms) override {
        calls.push_back("bt start " + std::to_string(ms));
    }
    vln_exitcall_handle startExitCall(const sdk::HeldObject& held, sdk::IBackend* backend,
                                      const std::string& category) override {
        // A transaction adds no suffix to the line, so "exit call orders-db []" also proves that
        // the held object was the transaction and that the category was empty.
        calls.push_back("exit call " + backend->name() + " [" + category + "]" + heldName(held));
        return exitCall;
    }
    void stopExitCall(sdk::IContext&, const sdk::HeldObject& held) override {
        calls.push_back("exit call end" + heldName(held));
    }
    void addErrorToExitCall(vln_exitcall_handle, const std::string& errorName, const std::string& message,
                            bool markBtAsError) override {
        // Unlike the transaction's error line this one has no code, as the function receives none;
        // the last digit is the flag.
        calls.push_back("exit call error " + errorName + " " + message + " " + std::to_string(markBtAsError));
    }
    void addDetailsToExitCall(vln_exitcall_handle, const std::string& details) override {
        calls.push_back("details " + details);
    }
    void overrideTimeTakenMsForExitCall(vln_exitcall_handle, std::int64_t ms) override {
        calls.push_back("exit call time " + std::to_string(ms));
    }
    void overrideStartTimeMsForExitCall(vln_exitcall_handle, std::int64_t ms) override {
        calls.push_back("exit call start " + std::to_string(ms));
    }
    const std::string& getCorrelationHeaderForExitCall(const sdk::HeldObject& held) const override {
        // Returns a reference to a member, so the address of its text stays the same from call to
        // call and a test can compare pointers. Any other held object gets the other text, which
        // makes a mixed-up handle visible.
        return held.get() == exitCall ? header : otherHeader;
    }
    // Which of its handles a held object the context handed on is.
    std::string heldName(const sdk::HeldObject& held) const {
        return held.get() == transaction ? "" : held.get() == exitCall ? " of exit call" : " of other";
    }

    // These three integers only lend their addresses as handles and their values are never used.
    // As members they give each agent handles of its own, so two agents in one test cannot be
    // confused.
    int transactionObject = 0;
    int exitCallObject = 0;
    int frameObject = 0;
    void* const transaction = &transactionObject;
    void* const exitCall = &exitCallObject;
    void* const frame = &frameObject;
    const std::string header = "ctrlguid=1*appId=7";
    const std::string otherHeader = "other";
    // Set by a test to make the agent answer a start with a null handle.
    bool refuseStart = false;
    // One line for each recorded call, in order of arrival. Tests compare the whole list, so an
    // extra, missing or reordered call fails, and an empty list proves that refused calls stopped
    // earlier.
    std::vector<std::string> calls;
    test::CapturingLogger logger;

private:
    inline static const std::string kComponent = "unnamed";
};

// Puts recording agents behind the C interface by replacing the agent factory of the global SDK
// context, and points the SDK log at a temporary directory. A test reads what an agent received
// and wrote from the agent itself, and what the context wrote from the log file after termination.
class HandleApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory captures this fixture while the context is global and outlives it, so
        // TearDown has to replace the factory before the fixture goes away.
        sdk::getGlobalContext().setAgentFactory(
            [this](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& info, const sdk::AgentConfig&,
                   const sdk::LoggingConfig&, sdk::AgentInitializationWatcher& watcher,
                   bool) -> std::unique_ptr<sdk::IAgent> {
                auto agent = std::make_unique<RecordingAgent>(controllerInfo, info, watcher);
                // Only the transaction and the exit call are held. A frame handle is not, because
                // the frame functions find their agent through the transaction.
                agent->hold(agent->transaction);
                agent->hold(agent->exitCall);
                // The pointer is noted before ownership goes to the caller. The fixture owns none
                // of these agents, so their calls and loggers have to be read before the SDK is
                // terminated.
                agents_.push_back(agent.get());
                return agent;
            });
        config_ = vln_config_init();
        vln_config_set_app_name(config_, "shop");
        vln_config_set_tier_name(config_, "web");
        vln_config_set_node_name(config_, "web-1");
        vln_config_set_controller_host(config_, "controller.example");
        vln_config_set_controller_account(config_, "acct");
        vln_config_set_controller_access_key(config_, "key");
        vln_config_set_logging_log_dir(config_, directory_.path().c_str());
        // Calls on a null handle are mostly logged at TRACE; with a higher minimum level those
        // lines would be missing from the log file.
        vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_TRACE);
    }

    void TearDown() override {
        // Terminates while the fixture and its factory still exist, and only then puts an
        // independent factory in place. Tests that have already terminated come through here as
        // well, so terminating twice has to be harmless.
        vln_sdk_term();
        sdk::getGlobalContext().setAgentFactory(test::TestAgentFactory().factory());
    }

    // Starts the SDK with the default agent.
    RecordingAgent& start() {
        EXPECT_EQ(vln_sdk_init(config_), 0);
        // The configuration names application, tier and node, so initialising must create exactly
        // one agent, the default one. Agents of further contexts are appended behind it.
        EXPECT_EQ(agents_.size(), 1u);
        return *agents_.front();
    }

    // The SDK log after termination, which flushes and closes it.
    std::string terminateAndReadLog() {
        // Terminating comes first because it also writes the final counts of refusals held back,
        // besides flushing and closing the file.
        vln_sdk_term();
        std::ifstream file(directory_.file("sdk.0.log"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::TempDirectory directory_;
    vln_config* config_ = nullptr;
    std::vector<RecordingAgent*> agents_;
};

TEST_F(HandleApiTest, TransactionsBeginAsWebRequestsWithTheHeaderOrTheEmptyText) {
    RecordingAgent& agent = start();
    // The host gives no entry point type; the WEB in the expected lines is filled in by the
    // interface. A null header and an empty one are both recorded as "[]".
    EXPECT_EQ(vln_bt_begin("checkout", nullptr), agent.transaction);
    EXPECT_EQ(vln_bt_begin("checkout", "ctrlguid=1"), agent.transaction);
    // From here on the agent answers null, which the host must get as it is. The third "start"
    // line shows that the agent was still asked.
    agent.refuseStart = true;
    EXPECT_EQ(vln_bt_begin("checkout", ""), nullptr);
    EXPECT_EQ(agent.calls, (std::vector<std::string>{"start checkout WEB []", "start checkout WEB [ctrlguid=1]",
                                                     "start checkout WEB []"}));
    // A transaction the agent does not start is no refusal of the default agent's function.
    EXPECT_TRUE(agent.logger.lines().empty());
}

TEST_F(HandleApiTest, ErrorLevelsBecomeNamesAndAnyNonZeroFlagMarksTheTransaction) {
    RecordingAgent& agent = start();
    // The last two values lie outside the named levels, one above and one below, and must give a
    // fixed name rather than index past a table or fail.
    const std::vector<std::pair<vln_error_level, std::string>> levels = {
        {VLN_LEVEL_NOTICE, "C++ Notice"},
        {VLN_LEVEL_WARNING, "C++ Warning"},
        {VLN_LEVEL_ERROR, "C++ Error"},
        {static_cast<vln_error_level>(3), "Unknown Error"},
        {static_cast<vln_error_level>(-1), "Unknown Error"},
    };
    std::vector<std::string> expected;
    for (const auto& level : levels) {
        // The 2 is the flag, not a code: it arrives as 1, and the 0 before it in the expected line
        // is the code the interface supplies. Passing 2 rather than 1 shows that the test is for
        // non-zero and not for equality with one.
        vln_bt_add_error(agent.transaction, level.first, "boom", 2);
        vln_exitcall_add_error(agent.exitCall, level.first, "late", 2);
        vln_exitcall_add_error(agent.exitCall, level.first, "later", 0);
        expected.push_back("bt error " + level.second + " boom 0 1");
        expected.push_back("exit call error " + level.second + " late 1");
        expected.push_back("exit call error " + level.second + " later 0");
    }
    EXPECT_EQ(agent.calls, expected);
}

TEST_F(HandleApiTest, FramesPassTheirValuesUnchangedAndEndWithTheMeasuredTime) {
    RecordingAgent& agent = start();
    // Neither the type nor the line number is range-checked: 7 and -3 reach the agent as given. An
    // empty class name passes too, while a null one is refused.
    EXPECT_EQ(vln_frame_begin(agent.transaction, static_cast<vln_frame_type>(7), "", "run", "job.c", -3), agent.frame);
    vln_frame_end(agent.transaction, agent.frame);
    // vln_frame_end takes no duration from the host; the -1 in the second line is what the
    // interface passes in its place.
    EXPECT_EQ(agent.calls, (std::vector<std::string>{"begin frame 7 [] run job.c -3", "end frame given -1"}));
}

TEST_F(HandleApiTest, TimesAtTheirBoundsPassAndSnapshotAnswersAreOneOrZero) {
    RecordingAgent& agent = start();
    // The smallest accepted values: a duration may be 0, but a start time must be at least 1. The
    // refusals at -1 and 0 are among the cases of the large table below.
    vln_bt_override_time_ms(agent.transaction, 0);
    vln_bt_override_start_time_ms(agent.transaction, 1);
    vln_exitcall_override_time_ms(agent.exitCall, 0);
    vln_exitcall_override_start_time_ms(agent.exitCall, 1);
    EXPECT_EQ(agent.calls,
              (std::vector<std::string>{"bt time 0", "bt start 1", "exit call time 0", "exit call start 1"}));
    // An address no agent holds. The agent would answer true for it, so the two zeros below come
    // from the failed look-up.
    int unknown = 0;
    EXPECT_EQ(vln_bt_is_snapshotting(agent.transaction), 1);
    EXPECT_EQ(vln_bt_enable_snapshot(agent.transaction), 1);
    EXPECT_EQ(vln_bt_is_snapshotting(&unknown), 0);
    EXPECT_EQ(vln_bt_enable_snapshot(&unknown), 0);
}

TEST_F(HandleApiTest, ExitCallsNameADeclaredBackendWithoutACategoryAndHandOutTheAgentsHeader) {
    RecordingAgent& agent = start();
    vln_backend_declare("DB", "orders-db");  // declared, never added: accepted
    // The backend is found by name and handed on as an object; the name in the recorded line is
    // read back from that object. The transaction it is begun on is the held object whose suffix
    // is empty.
    EXPECT_EQ(vln_exitcall_begin(agent.transaction, "orders-db"), agent.exitCall);
    EXPECT_EQ(vln_exitcall_set_details(agent.exitCall, "select 1"), 0);
    // The agent's own text, not a copy: it lives as long as the exit call.
    EXPECT_EQ(vln_exitcall_get_correlation_header(agent.exitCall), agent.header.c_str());
    vln_exitcall_end(agent.exitCall);
    // Each operation is handed the object the context's one look-up held.
    EXPECT_EQ(agent.calls,
              (std::vector<std::string>{"exit call orders-db []", "details select 1", "exit call end of exit call"}));
}

TEST_F(HandleApiTest, BeforeInitAndAfterTermNoHandleIsHeldAndNothingIsDone) {
    // An address that was never a handle. Before initialisation the look-ups must fail without
    // reading through it.
    int handle = 0;
    EXPECT_EQ(vln_exitcall_begin(&handle, "orders-db"), nullptr);
    EXPECT_EQ(vln_exitcall_get("g"), nullptr);
    EXPECT_EQ(vln_bt_get("g"), nullptr);
    // Not null even without an agent: the host gets a text it can send on unchanged as the header
    // of its outgoing call.
    EXPECT_STREQ(vln_exitcall_get_correlation_header(&handle), "notxdetect=true");
    vln_bt_end(&handle);
    // The address is copied out before termination, because the agent that holds it must not be
    // touched afterwards. What follows uses it as a value only.
    void* const exitCall = start().exitCall;
    vln_sdk_term();
    EXPECT_EQ(vln_exitcall_set_details(exitCall, "d"), -1);
    EXPECT_EQ(vln_bt_begin("checkout", nullptr), nullptr);
}

TEST_F(HandleApiTest, WithoutADefaultAgentTransactionsAreRefusedBeforeTheirNameIsLookedAt) {
    // A configuration of its own instead of the fixture's, which names all three. Initialising
    // still succeeds, since agents may be added later by context.
    vln_config* config = vln_config_init();  // no application, tier or node: no default agent
    vln_config_set_controller_host(config, "controller.example");
    vln_config_set_controller_account(config, "acct");
    vln_config_set_controller_access_key(config, "key");
    vln_config_set_logging_log_dir(config, directory_.path().c_str());
    ASSERT_EQ(vln_sdk_init(config), 0);
    ASSERT_TRUE(agents_.empty());
    // With a null name too the complaint is about the missing agent and not about the name.
    EXPECT_EQ(vln_bt_begin(nullptr, nullptr), nullptr);
    EXPECT_EQ(vln_bt_begin("checkout", nullptr), nullptr);
    const std::string log = terminateAndReadLog();
    // The null name is written as the empty text, so the first expected line has two spaces in a
    // row between "BT" and the bracket.
    for (const std::string name : {"", "checkout"}) {
        const std::string line = "|ERROR|Agent| vln_bt_begin: E_NO_AGENT: no default agent for BT " + name +
                                 " (did you mean vln_bt_begin_with_app_context?)\n";
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

// Which logger a refusal must reach.
enum class Writer { Context, DefaultAgent, NamedAgent };

struct Refusal {
    std::string call;
    // Makes the refused call and, where the function returns something, checks the failure value.
    // It gets the default agent, for its valid handles, and an address no agent holds, which
    // stands for an ended handle.
    std::function<void(RecordingAgent& agent, void* gone)> run;
    // Depends on how far the call got: the context writes while no agent is known yet, an agent
    // usually writes once its handle or name was found. Some argument checks stay with the context
    // all the same, as in vln_frame_end with a null frame.
    Writer writer;
    LogLevel level;
    std::string message;
};

std::string levelField(LogLevel level) {
    // The level as the log file shows it, right-aligned to five characters: INFO becomes " INFO".
    // A level without an entry makes at() throw and so fails the test.
    static const std::map<LogLevel, std::string> fields = {{LogLevel::TRACE, "TRACE"},
                                                           {LogLevel::DEBUG, "DEBUG"},
                                                           {LogLevel::INFO, " INFO"},
                                                           {LogLevel::WARN, " WARN"},
                                                           {LogLevel::ERROR, "ERROR"}};
    return fields.at(level);
}

std::size_t countIn(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    // The search moves on by one character, so overlapping matches would count separately. The
    // pieces searched for end in a line break or are whole line endings, which cannot overlap.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

std::size_t countIn(const test::CapturingLogger& logger, LogLevel level, const std::string& message) {
    std::size_t count = 0;
    for (const auto& line : logger.lines()) {
        // The conditional binds looser than the &&, so a line adds one only if level and whole
        // message both match. Unlike the count in a text above, a longer message that merely
        // contains this one does not count.
        count += line.level == level && line.message == message ? 1 : 0;
    }
    return count;
}

// Every refusal of the transaction, frame and exit-call functions, in the order of their
// checks: a refused call reaches no agent, returns its failure value and writes exactly its
// one line through the object the check belongs to.
TEST_F(HandleApiTest, EveryRefusalWritesItsOneLineThroughItsLoggerAndReturnsTheFailureValue) {
    RecordingAgent& agent = start();
    // A second agent under the context name "tenant" is needed to tell a refusal written by the
    // named context's agent from one written by the default agent.
    vln_context_config* tenantConfig = vln_context_config_init("tenant");
    vln_context_config_set_node_name(tenantConfig, "web-2");
    ASSERT_EQ(vln_sdk_add_app_context(tenantConfig), 0);
    ASSERT_EQ(agents_.size(), 2u);
    RecordingAgent& tenant = *agents_.back();
    // Has no effect on the refused calls, which stop before a start; it serves the one accepted
    // name after the table.
    tenant.refuseStart = true;
    // A live object on the test's own stack, so the address is valid and yet cannot be equal to a
    // handle of either agent.
    int goneObject = 0;
    void* const gone = &goneObject;

    // These four build the messages about handles from the function name. In the table the null
    // handle variants go with TRACE, or with DEBUG for vln_exitcall_begin, and the ended handle
    // variants with WARN.
    const auto noBt = [](const std::string& function) {
        return function + ": E_NO_BT: called for already ended or invalid BT";
    };
    const auto nullBt = [](const std::string& function) { return function + ": E_SKIPPED: null BT"; };
    const auto noExitCall = [](const std::string& function) {
        return function + ": E_NO_EXITCALL: called for already ended or invalid exit call";
    };
    const auto nullExitCall = [](const std::string& function) { return function + ": E_SKIPPED: null exit call"; };
    // Short names for the table: "owner" is the default agent, because the valid handles used
    // there are all its own.
    const Writer context = Writer::Context;
    const Writer owner = Writer::DefaultAgent;

    // Cases with two wrong arguments fix the order of the checks. An ended transaction with the
    // time -1 is reported for the handle, so the range comes second. An empty key with an empty
    // value is reported for the key. An ended exit call with an empty message is reported for the
    // handle, the opposite of vln_bt_add_error. An unknown context with a null name is reported
    // for the context. Swapping two checks in the interface changes the line and often the writer,
    // and fails here.
    const std::vector<Refusal> refusals = {
        // Beginning a transaction.
        {"begin, null name", [](auto&, void*) { EXPECT_EQ(vln_bt_begin(nullptr, "h"), nullptr); }, owner,
         LogLevel::ERROR, "vln_bt_begin: E_INVALID_ARG: null/empty name for BT"},
        {"begin, empty name", [](auto&, void*) { EXPECT_EQ(vln_bt_begin("", nullptr), nullptr); }, owner,
         LogLevel::ERROR, "vln_bt_begin: E_INVALID_ARG: null/empty name for BT"},
        {"begin in context, null context",
         [](auto&, void*) { EXPECT_EQ(vln_bt_begin_with_app_context(nullptr, "checkout", nullptr), nullptr); }, context,
         LogLevel::ERROR, "vln_bt_begin_with_app_context: E_INVALID_ARG: null/empty context name"},
        {"begin in context, empty context",
         [](auto&, void*) { EXPECT_EQ(vln_bt_begin_with_app_context("", nullptr, nullptr), nullptr); }, context,
         LogLevel::ERROR, "vln_bt_begin_with_app_context: E_INVALID_ARG: null/empty context name"},
        {"begin in context, no such context",
         [](auto&, void*) { EXPECT_EQ(vln_bt_begin_with_app_context("nowhere", "checkout", nullptr), nullptr); },
         context, LogLevel::ERROR, "vln_bt_begin_with_app_context: E_NO_AGENT: no agent named nowhere for BT checkout"},
        {"begin in context, no such context, null name",
         [](auto&, void*) { EXPECT_EQ(vln_bt_begin_with_app_context("nowhere", nullptr, nullptr), nullptr); }, context,
         LogLevel::ERROR, "vln_bt_begin_with_app_context: E_NO_AGENT: no agent named nowhere for BT "},
        {"begin in context, empty name",
         [](auto&, void*) { EXPECT_EQ(vln_bt_begin_with_app_context("tenant", "", nullptr), nullptr); },
         Writer::NamedAgent, LogLevel::ERROR, "vln_bt_begin_with_app_context: E_INVALID_ARG: null/empty name for BT"},
        // Ending and the single calls on a transaction.
        {"end, null", [](auto&, void*) { vln_bt_end(nullptr); }, context, LogLevel::TRACE, nullBt("vln_bt_end")},
        {"end, gone", [](auto&, void* gone) { vln_bt_end(gone); }, context, LogLevel::WARN, noBt("vln_bt_end")},
        {"error, null", [](auto&, void*) { vln_bt_add_error(nullptr, VLN_LEVEL_ERROR, "m", 1); }, context,
         LogLevel::TRACE, nullBt("vln_bt_add_error")},
        {"error, empty message",
         [](RecordingAgent& agent, void*) { vln_bt_add_error(agent.transaction, VLN_LEVEL_ERROR, "", 1); }, context,
         LogLevel::WARN, "vln_bt_add_error: E_INVALID_ARG: null/empty error message"},
        // The message is tested before the handle is looked up.
        {"error, gone, null message", [](auto&, void* gone) { vln_bt_add_error(gone, VLN_LEVEL_ERROR, nullptr, 1); },
         context, LogLevel::WARN, "vln_bt_add_error: E_INVALID_ARG: null/empty error message"},
        {"error, gone", [](auto&, void* gone) { vln_bt_add_error(gone, VLN_LEVEL_ERROR, "m", 1); }, context,
         LogLevel::WARN, noBt("vln_bt_add_error")},
        {"url, null", [](auto&, void*) { vln_bt_set_url(nullptr, "/"); }, context, LogLevel::TRACE,
         nullBt("vln_bt_set_url")},
        // The handle is looked up before the URL is tested.
        {"url, gone, empty url", [](auto&, void* gone) { vln_bt_set_url(gone, ""); }, context, LogLevel::WARN,
         noBt("vln_bt_set_url")},
        {"url, null url", [](RecordingAgent& agent, void*) { vln_bt_set_url(agent.transaction, nullptr); }, owner,
         LogLevel::ERROR, "vln_bt_set_url: E_INVALID_ARG: null/empty URL"},
        {"user data, null", [](auto&, void*) { vln_bt_add_user_data(nullptr, "k", "v"); }, context, LogLevel::TRACE,
         nullBt("vln_bt_add_user_data")},
        {"user data, gone", [](auto&, void* gone) { vln_bt_add_user_data(gone, "k", "v"); }, context, LogLevel::WARN,
         noBt("vln_bt_add_user_data")},
        {"user data, empty key and value",
         [](RecordingAgent& agent, void*) { vln_bt_add_user_data(agent.transaction, "", ""); }, owner, LogLevel::ERROR,
         "vln_bt_add_user_data: E_INVALID_ARG: null/empty key"},
        {"user data, null value",
         [](RecordingAgent& agent, void*) { vln_bt_add_user_data(agent.transaction, "k", nullptr); }, owner,
         LogLevel::ERROR, "vln_bt_add_user_data: E_INVALID_ARG: null/empty value"},
        {"store, null", [](auto&, void*) { vln_bt_store(nullptr, "g"); }, context, LogLevel::TRACE,
         nullBt("vln_bt_store")},
        {"store, gone", [](auto&, void* gone) { vln_bt_store(gone, "g"); }, context, LogLevel::WARN,
         noBt("vln_bt_store")},
        {"store, empty guid", [](RecordingAgent& agent, void*) { vln_bt_store(agent.transaction, ""); }, owner,
         LogLevel::ERROR, "vln_bt_store: E_INVALID_ARG: null/empty guid"},
        {"get, null guid", [](auto&, void*) { EXPECT_EQ(vln_bt_get(nullptr), nullptr); }, context, LogLevel::ERROR,
         "vln_bt_get: E_INVALID_ARG: null/empty guid"},
        {"is snapshotting, null", [](auto&, void*) { EXPECT_EQ(vln_bt_is_snapshotting(nullptr), 0); }, context,
         LogLevel::TRACE, nullBt("vln_bt_is_snapshotting")},
        {"is snapshotting, gone", [](auto&, void* gone) { EXPECT_EQ(vln_bt_is_snapshotting(gone), 0); }, context,
         LogLevel::WARN, noBt("vln_bt_is_snapshotting")},
        {"enable snapshot, null", [](auto&, void*) { EXPECT_EQ(vln_bt_enable_snapshot(nullptr), 0); }, context,
         LogLevel::TRACE, nullBt("vln_bt_enable_snapshot")},
        {"enable snapshot, gone", [](auto&, void* gone) { EXPECT_EQ(vln_bt_enable_snapshot(gone), 0); }, context,
         LogLevel::WARN, noBt("vln_bt_enable_snapshot")},
        {"time, null", [](auto&, void*) { vln_bt_override_time_ms(nullptr, 5); }, context, LogLevel::TRACE,
         nullBt("vln_bt_override_time_ms")},
        {"time, gone", [](auto&, void* gone) { vln_bt_override_time_ms(gone, -1); }, context, LogLevel::WARN,
         noBt("vln_bt_override_time_ms")},
        {"time, negative", [](RecordingAgent& agent, void*) { vln_bt_override_time_ms(agent.transaction, -1); }, owner,
         LogLevel::ERROR, "vln_bt_override_time_ms: E_INVALID_ARG: BT time cannot be negative"},
        {"start time, null", [](auto&, void*) { vln_bt_override_start_time_ms(nullptr, 5); }, context, LogLevel::TRACE,
         nullBt("vln_bt_override_start_time_ms")},
        {"start time, gone", [](auto&, void* gone) { vln_bt_override_start_time_ms(gone, 5); }, context, LogLevel::WARN,
         noBt("vln_bt_override_start_time_ms")},
        {"start time, zero", [](RecordingAgent& agent, void*) { vln_bt_override_start_time_ms(agent.transaction, 0); },
         owner, LogLevel::ERROR,
         "vln_bt_override_start_time_ms: E_INVALID_ARG: BT start time cannot be zero or negative"},
        // Frames: the texts are tested before the handle is looked up.
        {"frame, null",
         [](auto&, void*) { EXPECT_EQ(vln_frame_begin(nullptr, VLN_FRAME_TYPE_CPP, "", "m", "f", 1), nullptr); },
         context, LogLevel::TRACE, nullBt("vln_frame_begin")},
        {"frame, null class",
         [](auto&, void* gone) { EXPECT_EQ(vln_frame_begin(gone, VLN_FRAME_TYPE_CPP, nullptr, "m", "f", 1), nullptr); },
         context, LogLevel::WARN, "vln_frame_begin: E_INVALID_ARG: null class name"},
        {"frame, empty method",
         [](RecordingAgent& agent, void*) {
             // The handle and the other texts are valid, so the empty method name alone causes the
             // refusal. It is the context that writes, although the transaction belongs to an
             // agent, because the texts are tested before the owner is known.
             EXPECT_EQ(vln_frame_begin(agent.transaction, VLN_FRAME_TYPE_CPP, "C", "", "f", 1), nullptr);
         },
         context, LogLevel::WARN, "vln_frame_begin: E_INVALID_ARG: null or empty method name"},
        {"frame, null file",
         [](RecordingAgent& agent, void*) {
             // A null file name is refused like an empty one; the class name differs in that only
             // null is refused.
             EXPECT_EQ(vln_frame_begin(agent.transaction, VLN_FRAME_TYPE_CPP, "C", "m", nullptr, 1), nullptr);
         },
         context, LogLevel::WARN, "vln_frame_begin: E_INVALID_ARG: null or empty file name"},
        {"frame, gone",
         [](auto&, void* gone) { EXPECT_EQ(vln_frame_begin(gone, VLN_FRAME_TYPE_CPP, "", "m", "f", 1), nullptr); },
         context, LogLevel::WARN, noBt("vln_frame_begin")},
        {"frame end, null", [](RecordingAgent& agent, void*) { vln_frame_end(nullptr, agent.frame); }, context,
         LogLevel::TRACE, nullBt("vln_frame_end")},
        {"frame end, gone, null frame", [](auto&, void* gone) { vln_frame_end(gone, nullptr); }, context,
         LogLevel::WARN, noBt("vln_frame_end")},
        // Written by the context although the handle was resolved.
        {"frame end, null frame", [](RecordingAgent& agent, void*) { vln_frame_end(agent.transaction, nullptr); },
         context, LogLevel::ERROR, "vln_frame_end: E_INVALID_ARG: null frame handle"},
        // Beginning an exit call.
        {"exit call, null bt", [](auto&, void*) { EXPECT_EQ(vln_exitcall_begin(nullptr, "orders-db"), nullptr); },
         context, LogLevel::DEBUG, nullBt("vln_exitcall_begin")},
        {"exit call, gone bt", [](auto&, void* gone) { EXPECT_EQ(vln_exitcall_begin(gone, "orders-db"), nullptr); },
         context, LogLevel::WARN, noBt("vln_exitcall_begin")},
        {"exit call, empty backend",
         [](RecordingAgent& agent, void*) { EXPECT_EQ(vln_exitcall_begin(agent.transaction, ""), nullptr); }, owner,
         LogLevel::ERROR, "vln_exitcall_begin: E_INVALID_ARG: null/empty backend"},
        {"exit call, undeclared backend",
         [](RecordingAgent& agent, void*) { EXPECT_EQ(vln_exitcall_begin(agent.transaction, "cache"), nullptr); },
         owner, LogLevel::ERROR,
         "vln_exitcall_begin: E_NO_BACKEND: no backend named cache; did you call vln_backend_add?"},
        // The calls on an exit call.
        {"exit call end, null", [](auto&, void*) { vln_exitcall_end(nullptr); }, context, LogLevel::TRACE,
         nullExitCall("vln_exitcall_end")},
        {"exit call end, gone", [](auto&, void* gone) { vln_exitcall_end(gone); }, context, LogLevel::WARN,
         noExitCall("vln_exitcall_end")},
        {"exit call error, null", [](auto&, void*) { vln_exitcall_add_error(nullptr, VLN_LEVEL_ERROR, "m", 0); },
         context, LogLevel::TRACE, nullExitCall("vln_exitcall_add_error")},
        {"exit call error, gone", [](auto&, void* gone) { vln_exitcall_add_error(gone, VLN_LEVEL_ERROR, "", 0); },
         context, LogLevel::WARN, noExitCall("vln_exitcall_add_error")},
        {"exit call error, empty message",
         [](RecordingAgent& agent, void*) { vln_exitcall_add_error(agent.exitCall, VLN_LEVEL_ERROR, "", 0); }, context,
         LogLevel::WARN, "vln_exitcall_add_error: E_INVALID_ARG: null or empty error message"},
        {"details, null", [](auto&, void*) { EXPECT_EQ(vln_exitcall_set_details(nullptr, "d"), -1); }, context,
         LogLevel::TRACE, nullExitCall("vln_exitcall_set_details")},
        {"details, gone", [](auto&, void* gone) { EXPECT_EQ(vln_exitcall_set_details(gone, "d"), -1); }, context,
         LogLevel::WARN, noExitCall("vln_exitcall_set_details")},
        {"details, empty",
         [](RecordingAgent& agent, void*) { EXPECT_EQ(vln_exitcall_set_details(agent.exitCall, ""), -1); }, owner,
         LogLevel::ERROR, "vln_exitcall_set_details: E_INVALID_ARG: null or empty details"},
        {"header, null",
         [](auto&, void*) { EXPECT_STREQ(vln_exitcall_get_correlation_header(nullptr), "notxdetect=true"); }, context,
         LogLevel::TRACE, nullExitCall("vln_exitcall_get_correlation_header")},
        {"header, gone",
         [](auto&, void* gone) { EXPECT_STREQ(vln_exitcall_get_correlation_header(gone), "notxdetect=true"); }, context,
         LogLevel::WARN, noExitCall("vln_exitcall_get_correlation_header")},
        {"exit call store, null", [](auto&, void*) { vln_exitcall_store(nullptr, "g"); }, context, LogLevel::TRACE,
         nullExitCall("vln_exitcall_store")},
        {"exit call store, gone", [](auto&, void* gone) { vln_exitcall_store(gone, "g"); }, context, LogLevel::WARN,
         noExitCall("vln_exitcall_store")},
        {"exit call store, null guid",
         [](RecordingAgent& agent, void*) { vln_exitcall_store(agent.exitCall, nullptr); }, owner, LogLevel::ERROR,
         "vln_exitcall_store: E_INVALID_ARG: null/empty guid"},
        {"exit call get, empty guid", [](auto&, void*) { EXPECT_EQ(vln_exitcall_get(""), nullptr); }, context,
         LogLevel::ERROR, "vln_exitcall_get: E_INVALID_ARG: null/empty guid"},
        {"exit call time, null", [](auto&, void*) { vln_exitcall_override_time_ms(nullptr, 1); }, context,
         LogLevel::TRACE, nullExitCall("vln_exitcall_override_time_ms")},
        {"exit call time, gone", [](auto&, void* gone) { vln_exitcall_override_time_ms(gone, 1); }, context,
         LogLevel::WARN, noExitCall("vln_exitcall_override_time_ms")},
        {"exit call time, negative",
         [](RecordingAgent& agent, void*) { vln_exitcall_override_time_ms(agent.exitCall, -1); }, owner,
         LogLevel::ERROR, "vln_exitcall_override_time_ms: E_INVALID_ARG: exit call time cannot be negative"},
        {"exit call start time, null", [](auto&, void*) { vln_exitcall_override_start_time_ms(nullptr, 1); }, context,
         LogLevel::TRACE, nullExitCall("vln_exitcall_override_start_time_ms")},
        {"exit call start time, gone", [](auto&, void* gone) { vln_exitcall_override_start_time_ms(gone, 1); }, context,
         LogLevel::WARN, noExitCall("vln_exitcall_override_start_time_ms")},
        {"exit call start time, negative",
         [](RecordingAgent& agent, void*) { vln_exitcall_override_start_time_ms(agent.exitCall, -5); }, owner,
         LogLevel::ERROR,
         "vln_exitcall_override_start_time_ms: E_INVALID_ARG: exit call start time cannot be zero or negative"},
    };

    // Counts are needed because different cases can give the same line: a null and an empty name
    // for vln_bt_begin both give the same message, so 2 is expected there. The repeats stay below
    // the five after which further lines are held back.
    std::map<std::tuple<Writer, LogLevel, std::string>, std::size_t> expected;
    for (const auto& refusal : refusals) {
        refusal.run(agent, gone);
        ++expected[{refusal.writer, refusal.level, refusal.message}];
    }
    // The message streamed after the check is evaluated only when the check fails, so front() is
    // not called on an empty list.
    EXPECT_TRUE(agent.calls.empty()) << agent.calls.front();
    // Has to be checked before the next call, which does reach the tenant's agent and leaves a
    // "start" line there.
    EXPECT_TRUE(tenant.calls.empty());

    // A transaction the named context's agent does not start is reported by the context.
    EXPECT_EQ(vln_bt_begin_with_app_context("tenant", "checkout", nullptr), nullptr);
    // The same table entry form as the refusals, so the loops below check this line together with
    // them.
    ++expected[{context, LogLevel::DEBUG,
                "vln_bt_begin_with_app_context: E_SKIPPED: libagent returned null handle for BT name=checkout"}];

    // Each expected line is looked for in both agents' loggers, with its count at its writer and
    // zero at the other. A refusal that goes to the wrong agent therefore fails twice.
    for (const auto& [line, count] : expected) {
        const auto& [writer, level, message] = line;
        EXPECT_EQ(countIn(agent.logger, level, message), writer == owner ? count : 0) << message;
        EXPECT_EQ(countIn(tenant.logger, level, message), writer == Writer::NamedAgent ? count : 0) << message;
    }
    // The loggers belong to the agents and were read above; terminating any earlier would leave
    // the references to the agents dangling.
    const std::string sdkLog = terminateAndReadLog();
    for (const auto& [line, count] : expected) {
        const auto& [writer, level, message] = line;
        // The level in front and the line break behind make this match whole messages only.
        // Without the break, "no agent named nowhere for BT " with its empty name would also be
        // counted in the line that goes on with "checkout".
        const std::string fileLine = "|" + levelField(level) + "|Agent| " + message + "\n";
        EXPECT_EQ(countIn(sdkLog, fileLine), writer == context ? count : 0) << message;
    }
}

// A failure while a refusal is written goes to the writer's handleException; the call still
// returns its failure value.
TEST_F(HandleApiTest, AFailureWhileWritingARefusalGoesToTheAgentsExceptionHandler) {
    RecordingAgent& agent = start();
    // Makes the default agent's logger throw whenever a line is written, so both refusals below
    // fail while they are being logged.
    agent.logger.throwOnLog("disk full");
    // Null details are refused by the agent that holds the exit call, not by the context, so the
    // failure arises in that agent's logger. The exception must not cross the C interface, and the
    // host still gets -1.
    EXPECT_EQ(vln_exitcall_set_details(agent.exitCall, nullptr), -1);
    vln_bt_set_url(agent.transaction, "");
    // One entry for each of the two calls: the first failure does not keep the second refusal from
    // being tried.
    EXPECT_EQ(agent.logger.exceptions(), (std::vector<std::string>{"disk full", "disk full"}));
    EXPECT_TRUE(agent.calls.empty());
}

// Four host threads calling on an ended handle in a loop: the refusal is written a few times a
// minute (twice that when a minute turns during the test), and every call is either written or
// counted, the last count at term.
TEST_F(HandleApiTest, RepeatedRefusalsAreWrittenAFewTimesAMinuteAndTheRestCounted) {
    start();
    constexpr int kThreads = 4;
    // Four threads of 20000 calls make 80000 refusals, the total that the written and counted
    // lines have to add up to.
    constexpr int kCalls = 20000;
    int goneObject = 0;
    // Captured by value in each thread. The object lives until the end of the test, after the
    // threads have been joined.
    void* const gone = &goneObject;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([gone] {
            for (int i = 0; i < kCalls; ++i) {
                vln_bt_end(gone);
            }
        });
    }
    // The threads must be done before the log is closed; a call made after termination would be in
    // neither of the two sums.
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::string refusal = "vln_bt_end: E_NO_BT: called for already ended or invalid BT";
    const std::string heldBackPrefix = "Held back ";
    // The count stands between prefix and suffix, as in "Held back 7 lines like ...". Matching
    // both ends keeps counts of other patterns out of the sum.
    const std::string heldBackSuffix = " lines like \"" + refusal + "\" since the last one";
    std::istringstream log(terminateAndReadLog());
    long long written = 0;
    long long heldBack = 0;
    for (std::string line; std::getline(log, line);) {
        // The marker is 14 characters long, which is the offset added below to reach the message
        // itself. Lines of other levels or components are passed over.
        const std::size_t message = line.find("| WARN|Agent| ");
        if (message == std::string::npos) {
            continue;
        }
        // A count is recognised by its start and its end. The size is compared first, because
        // subtracting a longer suffix from a shorter text would wrap around and give a huge
        // position.
        const std::string text = line.substr(message + 14);
        if (text == refusal) {
            ++written;
        } else if (text.rfind(heldBackPrefix, 0) == 0 && text.size() > heldBackSuffix.size() &&
                   text.compare(text.size() - heldBackSuffix.size(), std::string::npos, heldBackSuffix) == 0) {
            // stoll stops at the first character that is not a digit, so "79995 lines like ..."
            // yields 79995. The values are added up because a turning minute can leave more than
            // one count line.
            heldBack += std::stoll(text.substr(heldBackPrefix.size()));
        }
    }
    // Within one minute the limit is also reached, since far more calls are made than it allows;
    // the upper bound leaves room for a single change of minute.
    EXPECT_GE(written, static_cast<long long>(agent::RepeatedLineLimit::kDefaultLinesPerMinute));
    EXPECT_LE(written, 2 * static_cast<long long>(agent::RepeatedLineLimit::kDefaultLinesPerMinute));
    // The sum is exact, not approximate: with 5 lines written the counts must come to 79995. A
    // count lost between threads, or one not written at termination, shows up here.
    EXPECT_EQ(written + heldBack, kThreads * kCalls);
}

// Argument refusals a host repeats at every call pass the same limit, whether the context or the
// agent writes them: five of twelve are written, and term counts the other seven by the pattern,
// its arguments beyond the function left as placeholders, at the level of the refusal.
TEST_F(HandleApiTest, RepeatedArgumentRefusalsAreWrittenAFewTimesAMinuteAndTheRestCountedAtTerm) {
    RecordingAgent& agent = start();
    struct Case {
        std::function<void()> call;
        // True when the default agent writes the refusal, false when the context does; this
        // decides which of the two logs must hold the five lines.
        bool byAgent;
        std::string refusal;
        // The text quoted in the count line. It differs from the refusal only where the pattern
        // has arguments after the function name: the path message is counted with %2% and %3% in
        // place of the argument's name and the limit.
        std::string counted;
    };
    // One byte above the limit, the shortest path that is refused. The lambda below refers to it,
    // so it has to live through the calls.
    const std::string longPath(VLN_MAX_METRIC_PATH_BYTES + 1, 'p');
    const Case cases[] = {
        {[&agent] { vln_bt_set_url(agent.transaction, ""); }, true, "vln_bt_set_url: E_INVALID_ARG: null/empty URL",
         "vln_bt_set_url: E_INVALID_ARG: null/empty URL"},
        {[&agent] { vln_bt_override_time_ms(agent.transaction, -1); }, true,
         "vln_bt_override_time_ms: E_INVALID_ARG: BT time cannot be negative",
         "vln_bt_override_time_ms: E_INVALID_ARG: BT time cannot be negative"},
        {[&agent] { vln_frame_begin(agent.transaction, VLN_FRAME_TYPE_CPP, nullptr, "m", "f.cpp", 1); }, false,
         "vln_frame_begin: E_INVALID_ARG: null class name", "vln_frame_begin: E_INVALID_ARG: null class name"},
        {[&longPath] { vln_custom_metric_report(nullptr, longPath.c_str(), 1); }, true,
         "vln_custom_metric_report: E_INVALID_ARG: metric path longer than " +
             std::to_string(VLN_MAX_METRIC_PATH_BYTES) + " bytes",
         "vln_custom_metric_report: E_INVALID_ARG: %2% longer than %3% bytes"},
    };
    for (const Case& c : cases) {
        // Twelve calls of each case split into the five that are written and the seven counted.
        // The four cases differ in function or pattern, so each gets a limit of its own.
        for (int i = 0; i < 12; ++i) {
            c.call();
        }
    }
    for (const Case& c : cases) {
        // The null class name is the one case refused at WARN; the other three are refused at
        // ERROR.
        const LogLevel level = c.refusal.find("vln_frame_begin") == 0 ? LogLevel::WARN : LogLevel::ERROR;
        // Read before termination, while the agent still exists. For the case written by the
        // context the agent's logger must hold none.
        EXPECT_EQ(countIn(agent.logger, level, c.refusal), c.byAgent ? 5u : 0u) << c.refusal;
    }
    const std::string sdkLog = terminateAndReadLog();
    for (const Case& c : cases) {
        const LogLevel level = c.refusal.find("vln_frame_begin") == 0 ? LogLevel::WARN : LogLevel::ERROR;
        // The line break keeps the count line out of this number, because there the quoted text is
        // followed by a quotation mark. A refusal the agent wrote must not be in the SDK log as
        // well.
        EXPECT_EQ(countIn(sdkLog, "Agent| " + c.refusal + "\n"), c.byAgent ? 0u : 5u) << c.refusal;
        // The count line is expected in the SDK log for all four cases, also where the refusals
        // themselves went to the agent's logger.
        EXPECT_EQ(countIn(sdkLog, "|" + levelField(level) + "|Agent| Held back 7 lines like \"" + c.counted +
                                      "\" since the last one\n"),
                  1u)
            << c.refusal << "\n"
            << sdkLog;
    }
}

// A log that keeps only errors keeps the count of refused calls with them: twenty calls refused at
// ERROR leave five refusals and, at term, the count of the other fifteen at their level (it was
// written at WARN and filtered out).
TEST_F(HandleApiTest, TheCountOfRefusalsHeldBackIsWrittenAtTheirLevel) {
    // Replaces the TRACE that SetUp chose, and must come before the start, which takes the
    // configuration.
    vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_ERROR);
    start();
    for (int i = 0; i < 20; ++i) {
        // Holding a line back changes only the log: the host gets -1 from all twenty calls, not
        // just from the five that are written.
        EXPECT_EQ(vln_backend_add(""), -1);
    }
    const std::string refusal = "vln_backend_add: E_INVALID_ARG: null/empty name for backend";
    const std::string sdkLog = terminateAndReadLog();
    // Both patterns begin with the level, so the five refusals and the count of 15 are accepted
    // only at ERROR. The line break again separates the refusals from the count line that quotes
    // them.
    EXPECT_EQ(countIn(sdkLog, "|ERROR|Agent| " + refusal + "\n"), 5u) << sdkLog;
    EXPECT_EQ(countIn(sdkLog, "|ERROR|Agent| Held back 15 lines like \"" + refusal + "\" since the last one\n"), 1u)
        << sdkLog;
}

}  // namespace
}  // namespace vln
