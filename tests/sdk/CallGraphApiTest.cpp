// Call graphs built by the application, over an agent that records the frame operations that
// reach it: the depth-first replay, what the elements accept and refuse, and the lines each
// refusal writes through the agent or the SDK context.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/Context.h"
#include "sdk/NativeCallGraphElement.h"
#include "tests/sdk/TestAgent.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace {

using agent::LogLevel;

// Holds one transaction and names two exit calls of it; every frame it opens gets a handle of
// its own, and frames and exit calls it is told to refuse are refused.
class FrameRecordingAgent : public test::TestAgent {
public:
    using TestAgent::TestAgent;

    // Clearing holding plays a transaction that has ended while the application still has its
    // handle.
    bool hasBusinessTransaction(vln_bt_handle handle) const override { return holding && handle == transaction; }
    bool shouldLog(const std::string& channel, sdk::LogLevel level) const override {
        return logger.shouldLog(channel, "unnamed", level);
    }
    void log(const std::string& channel, sdk::LogLevel level, const std::string& message) const override {
        logger.log(channel, "unnamed", level, message);
    }

    vln_frame_handle beginFrameInBusinessTransaction(vln_bt_handle, vln_frame_type frameType, const char* className,
                                                     const char* methodName, const char* fileName, int line) override {
        // Recorded before the refusal is checked, so a refused frame still leaves its "begin"
        // entry but never an "end".
        calls.push_back("begin " + std::string(methodName) + " " + std::to_string(frameType) + " [" + className + "] " +
                        fileName + ":" + std::to_string(line));
        if (refusedFrame == methodName) {
            return nullptr;
        }
        // Each name is a heap object of its own, so the address handed out as the frame handle
        // stays valid when the vector grows. endFrameInBusinessTransaction casts it back to read
        // the name.
        frames.push_back(std::make_unique<std::string>(methodName));
        return frames.back().get();
    }
    void endFrameInBusinessTransaction(vln_bt_handle, vln_frame_handle frame, int timeMs) override {
        calls.push_back("end " + *static_cast<std::string*>(frame) + " " + std::to_string(timeMs));
    }
    bool addExitCallToTopFrame(vln_bt_handle, void* coreExitCall, int timeMs) override {
        // Anything other than firstCoreCall is recorded as "second", so the label tells apart just
        // the two exit calls this agent knows.
        calls.push_back("attach " + std::string(coreExitCall == firstCoreCall ? "first" : "second") + " " +
                        std::to_string(timeMs));
        // With refusedCoreCall left null, both known exit calls are accepted.
        return coreExitCall != refusedCoreCall;
    }
    // Turns the application's exit call handle into the pointer that addExitCallToTopFrame later
    // receives. An ended transaction or an unknown handle gives null.
    void* getExitCallIdForBusinessTransaction(vln_bt_handle handle, vln_exitcall_handle exitCall) const override {
        if (!hasBusinessTransaction(handle)) {
            return nullptr;
        }
        if (exitCall == firstCall) {
            return firstCoreCall;
        }
        return exitCall == secondCall ? secondCoreCall : nullptr;
    }

    // Five distinct addresses that serve as handles. They are only compared, so the integers
    // behind them carry no meaning.
    int objects[5] = {};
    void* const transaction = &objects[0];
    void* const firstCall = &objects[1];
    void* const secondCall = &objects[2];
    void* const firstCoreCall = &objects[3];
    void* const secondCoreCall = &objects[4];
    bool holding = true;
    // Empty refuses no frame, since each method replayed in these tests has a name.
    std::string refusedFrame;
    void* refusedCoreCall = nullptr;
    std::vector<std::unique_ptr<std::string>> frames;
    std::vector<std::string> calls;
    // Receives what is logged through this agent. Lines logged through the SDK context go to the
    // file in the log directory instead, so a test can tell the two routes apart.
    test::CapturingLogger logger;
};

class CallGraphApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before vln_sdk_init, which obtains its agent from this factory.
        sdk::getGlobalContext().setAgentFactory(
            [this](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& info, const sdk::AgentConfig&,
                   const sdk::LoggingConfig&, sdk::AgentInitializationWatcher& watcher,
                   bool) -> std::unique_ptr<sdk::IAgent> {
                auto agent = std::make_unique<FrameRecordingAgent>(controllerInfo, info, watcher);
                // Ownership passes to the SDK with the returned pointer; agent_ only observes. The
                // tests therefore finish with agent_ before they call terminateAndReadLog.
                agent_ = agent.get();
                return agent;
            });
        vln_config* config = vln_config_init();
        vln_config_set_app_name(config, "shop");
        vln_config_set_tier_name(config, "web");
        vln_config_set_node_name(config, "web-1");
        vln_config_set_controller_host(config, "controller.example");
        vln_config_set_controller_account(config, "acct");
        vln_config_set_controller_access_key(config, "key");
        vln_config_set_logging_log_dir(config, directory_.path().c_str());
        // The lowest level, so that no line a test searches for is filtered out.
        vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_TRACE);
        ASSERT_EQ(vln_sdk_init(config), 0);
        ASSERT_NE(agent_, nullptr);
    }

    void TearDown() override {
        // Some tests have already terminated through terminateAndReadLog, so this may be the
        // second call in a row.
        vln_sdk_term();
        // The factory from SetUp captures this fixture, so it must be replaced before the fixture
        // is destroyed.
        sdk::getGlobalContext().setAgentFactory(test::TestAgentFactory().factory());
    }

    // Terminates first because the counts of held back lines are written only at term, and reads
    // the file afterwards. Nothing that needs a running SDK may follow in the test.
    std::string terminateAndReadLog() {
        vln_sdk_term();
        std::ifstream file(directory_.file("sdk.0.log"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Usable only after SetUp, because the transaction handle comes from agent_. The root replays
    // as "begin R 1 [Shop] shop.cpp:1" and "end R 40".
    sdk::CallGraph graph(const std::string& rootMethod = "R") const {
        return {agent_->transaction, "Shop", rootMethod, "shop.cpp", 1, 40, VLN_FRAME_TYPE_CPP};
    }

    test::TempDirectory directory_;
    FrameRecordingAgent* agent_ = nullptr;
};

TEST_F(CallGraphApiTest, TheReplayOpensParentsBeforeChildrenAndAttachesExitCallsJustBeforeTheirFrameEnds) {
    sdk::CallGraph tree = graph();
    sdk::CallGraphElement& a = tree.root().add_child("Shop", "A", "a.cpp", 10, 30, VLN_FRAME_TYPE_CPP);
    // add_child returns the new child, so the chained exit call belongs to A1 and not to A.
    a.add_child("", "A1", "a1.cpp", 11, 5, VLN_FRAME_TYPE_UNDEFINED).add_exit_call(agent_->secondCall, 3);
    tree.root().add_child("Shop", "B", "b.cpp", 20, 0, VLN_FRAME_TYPE_CPP);
    tree.root().add_exit_call(agent_->firstCall, 7);

    ASSERT_EQ(vln_callgraph_add_to_snapshot(&tree), 1);
    // addExitCallToTopFrame is given no frame, so an exit call has to be attached while its own
    // frame is on top. The root's call therefore waits until A and B have ended, and comes just
    // before "end R 40".
    EXPECT_EQ(agent_->calls,
              (std::vector<std::string>{"begin R 1 [Shop] shop.cpp:1", "begin A 1 [Shop] a.cpp:10",
                                        "begin A1 0 [] a1.cpp:11", "attach second 3", "end A1 5", "end A 30",
                                        "begin B 1 [Shop] b.cpp:20", "end B 0", "attach first 7", "end R 40"}));
    // The graph is only read: a second replay sends the same.
    agent_->calls.clear();
    ASSERT_EQ(vln_callgraph_add_to_snapshot(&tree), 1);
    // Four begins, four ends and two attached exit calls make ten.
    EXPECT_EQ(agent_->calls.size(), 10u);
}

TEST_F(CallGraphApiTest, ARefusedChildSkipsItsSubtreeWhileItsSiblingsAndRefusedExitCallsGoOn) {
    sdk::CallGraph tree = graph();
    // add_child moves the chain down to A and add_exit_call stays on A, so both the exit call and
    // A1 hang below A and are skipped with it.
    tree.root()
        .add_child("", "A", "a.cpp", 10, 30, VLN_FRAME_TYPE_CPP)
        .add_exit_call(agent_->secondCall, 1)
        .add_child("", "A1", "a1.cpp", 11, 5, VLN_FRAME_TYPE_CPP);
    tree.root().add_child("", "B", "b.cpp", 20, 2, VLN_FRAME_TYPE_CPP);
    tree.root().add_exit_call(agent_->firstCall, 7).add_exit_call(agent_->secondCall, 8);
    agent_->refusedFrame = "A";
    // Set to the core pointer, not to the application's handle, because that is what the agent
    // receives during the replay.
    agent_->refusedCoreCall = agent_->firstCoreCall;

    // Refusals below the root don't change the result: once the root frame has opened, the replay
    // counts as done.
    EXPECT_EQ(vln_callgraph_add_to_snapshot(&tree), 1);
    // "begin A" is there because the attempt reached the agent, but there is no "end A", no A1 and
    // no "attach second 1". The refused first exit call does not keep the second one from being
    // tried.
    EXPECT_EQ(agent_->calls,
              (std::vector<std::string>{"begin R 1 [Shop] shop.cpp:1", "begin A 1 [] a.cpp:10", "begin B 1 [] b.cpp:20",
                                        "end B 2", "attach first 7", "attach second 8", "end R 40"}));
    const std::string log = terminateAndReadLog();
    // The level is padded to five characters in the file, hence the space before WARN.
    EXPECT_NE(log.find("| WARN|Agent| Found null frame handle when constructing call graph\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("| WARN|Agent| Failed to add exit call to call graph.\n"), std::string::npos) << log;
}

TEST_F(CallGraphApiTest, AReplayThatCannotStartReturnsZero) {
    sdk::CallGraph refusedRoot = graph("R");
    agent_->refusedFrame = "R";
    EXPECT_EQ(vln_callgraph_add_to_snapshot(&refusedRoot), 0);
    EXPECT_EQ(vln_callgraph_add_to_snapshot(nullptr), 0);
    // The same graph that reached the agent above is now refused because its transaction is no
    // longer held.
    agent_->holding = false;
    EXPECT_EQ(vln_callgraph_add_to_snapshot(&refusedRoot), 0);
    // Only the refused root reached the agent as a frame operation; the null graph and the ended
    // transaction were turned away earlier.
    EXPECT_EQ(agent_->calls, (std::vector<std::string>{"begin R 1 [Shop] shop.cpp:1"}));
    const std::string log = terminateAndReadLog();
    // One line for each of the three failed calls. The refused root is an error, the two calls
    // with unusable input are warnings.
    for (const std::string line :
         {"|ERROR|Agent| Failed to begin adding call graph to snapshot\n",
          "| WARN|Agent| vln_callgraph_add_to_snapshot: E_INVALID_ARG: null call graph\n",
          "| WARN|Agent| vln_callgraph_add_to_snapshot: E_NO_BT: called for already ended or invalid BT\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

TEST_F(CallGraphApiTest, InvalidChildValuesReturnTheParentWithAWarningOfTheTransactionsAgent) {
    struct Case {
        std::string method;
        std::string file;
        std::int32_t line;
        std::int32_t time;
    };
    const std::vector<Case> invalid = {
        {"", "a.cpp", 1, 0}, {"A", "", 1, 0}, {"A", "a.cpp", 0, 0}, {"A", "a.cpp", 1, -1}};
    sdk::CallGraph tree = graph();
    for (const Case& values : invalid) {
        // Getting the parent back, compared by address, is the only sign of refusal the caller
        // sees in the return value.
        EXPECT_EQ(&tree.root().add_child("", values.method, values.file, values.line, values.time, VLN_FRAME_TYPE_CPP),
                  &tree.root());
    }
    EXPECT_EQ(agent_->logger.count("Invalid values passed to add_child(). Child will not be added."), 4u);
    // A refused child leaves a chain on the parent; an empty class name is fine.
    sdk::CallGraphElement& child = tree.root()
                                       .add_child("", "", "x.cpp", 1, 0, VLN_FRAME_TYPE_CPP)
                                       .add_child("", "A", "a.cpp", 1, 0, VLN_FRAME_TYPE_CPP);
    EXPECT_NE(&child, &tree.root());
    // A cast to a reference throws std::bad_cast when the type does not match, so a different
    // element type fails the test here.
    const auto& root = dynamic_cast<const sdk::NativeCallGraphElement&>(tree.root());
    // Four refusals in the loop and one in the chain left nothing behind. The last add_child ran
    // on the root, since the refused call before it had returned the root.
    ASSERT_EQ(root.children().size(), 1u);
    EXPECT_EQ(root.children().front().get(), &child);
}

TEST_F(CallGraphApiTest, ExitCallsAreCheckedInOrderAndOnlyThoseOfTheTransactionAreKept) {
    sdk::CallGraph tree = graph();
    sdk::CallGraphElement& root = tree.root();
    // A valid address that is neither of the two handles the agent knows.
    int foreign = 0;
    // Both values are bad, but only the message about the time is expected, which shows that the
    // time is checked before the handle.
    EXPECT_EQ(&root.add_exit_call(nullptr, -1), &root);
    EXPECT_EQ(&root.add_exit_call(nullptr, 0), &root);
    EXPECT_EQ(&root.add_exit_call(&foreign, 0), &root);
    EXPECT_EQ(&root.add_exit_call(agent_->firstCall, 4), &root);
    const std::vector<std::string> expected = {"Time taken for exit call cannot be negative",
                                               "Null exit call handle passed to add_exit_call",
                                               "Unknown exit call handle passed to add_exit_call"};
    // Three lines for four calls: the accepted exit call logs nothing.
    ASSERT_EQ(agent_->logger.lines().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(agent_->logger.lines()[i].message, expected[i]);
        EXPECT_EQ(agent_->logger.lines()[i].level, LogLevel::ERROR);
    }
    const auto& element = dynamic_cast<const sdk::NativeCallGraphElement&>(root);
    ASSERT_EQ(element.exitCalls().size(), 1u);
    // The element stores the pointer looked up through the agent, not the handle the application
    // passed in.
    EXPECT_EQ(element.exitCalls().front().exitCallId, agent_->firstCoreCall);
    EXPECT_EQ(element.exitCalls().front().timeMsec, 4);
}

// The element looks the transaction up by its handle each time instead of reaching through
// the handle's address, so a transaction that ended meanwhile is refused, not dereferenced.
TEST_F(CallGraphApiTest, AnElementOfAnEndedTransactionRecordsNothingAndLogsThroughTheContext) {
    sdk::CallGraph tree = graph();
    // The agent stays in place and only stops holding the transaction, so the refusals below come
    // from the lookup.
    agent_->holding = false;
    tree.root().add_exit_call(agent_->firstCall, 1);
    tree.root().add_child("", "", "a.cpp", 1, 0, VLN_FRAME_TYPE_CPP);
    EXPECT_TRUE(dynamic_cast<const sdk::NativeCallGraphElement&>(tree.root()).exitCalls().empty());
    // Without a held transaction the agent is not used for logging, so the line has to be found in
    // the context's file.
    EXPECT_TRUE(agent_->logger.lines().empty());
    const std::string log = terminateAndReadLog();
    EXPECT_NE(log.find("| WARN|Agent| add_exit_call: E_NO_BT: called for already ended or invalid BT\n"),
              std::string::npos)
        << log;
}

// The host may add exit calls to the graph of an ended transaction in a loop: the refusal is
// written a few times a minute and the rest counted at term.
TEST_F(CallGraphApiTest, RepeatedExitCallsOfAnEndedTransactionAreWrittenAFewTimesAndTheRestCounted) {
    sdk::CallGraph tree = graph();
    agent_->holding = false;
    // Twelve refusals: five are written and the other 12 - 5 = 7 are reported as held back.
    for (int i = 0; i < 12; ++i) {
        tree.root().add_exit_call(agent_->firstCall, 1);
    }
    const std::string refusal = "add_exit_call: E_NO_BT: called for already ended or invalid BT";
    const std::string log = terminateAndReadLog();
    std::size_t written = 0;
    // The search text starts at the level and ends with the newline, so the "Held back" line,
    // which quotes the refusal in the middle, is not counted. Going on from at + 1 counts each
    // match once.
    for (std::size_t at = log.find("| WARN|Agent| " + refusal + "\n"); at != std::string::npos;
         at = log.find("| WARN|Agent| " + refusal + "\n", at + 1)) {
        ++written;
    }
    EXPECT_EQ(written, 5u) << log;
    EXPECT_NE(log.find("| WARN|Agent| Held back 7 lines like \"" + refusal + "\" since the last one\n"),
              std::string::npos)
        << log;
}

TEST_F(CallGraphApiTest, AnElementWithoutAGraphKeepsChildrenButNeitherLogsNorRecordsExitCalls) {
    std::unique_ptr<sdk::CallGraphElement> orphan(
        vln_construct_callgraph_element(nullptr, "", "", "", 0, -5, VLN_FRAME_TYPE_CPP));
    ASSERT_NE(orphan, nullptr);
    // Even a handle the agent knows is dropped, because without a graph there is no transaction to
    // look it up in. Both calls still return the element, so the chain holds.
    orphan->add_exit_call(agent_->firstCall, 1).add_exit_call(nullptr, -1);
    orphan->add_child("", "", "", 0, 0, VLN_FRAME_TYPE_CPP);
    sdk::CallGraphElement& child = orphan->add_child("", "A", "a.cpp", 1, 0, VLN_FRAME_TYPE_CPP);
    const auto& element = dynamic_cast<const sdk::NativeCallGraphElement&>(*orphan);
    EXPECT_TRUE(element.exitCalls().empty());
    // The child with the empty method was dropped without a message; the valid one was kept.
    ASSERT_EQ(element.children().size(), 1u);
    EXPECT_EQ(element.children().front().get(), &child);
    // Made without validation.
    EXPECT_FALSE(element.areValuesValid());
    EXPECT_TRUE(agent_->logger.lines().empty());
}

}  // namespace
}  // namespace vln
