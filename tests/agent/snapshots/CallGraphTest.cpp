/*
 * Drives a CallGraph through a fake request and checks what it returns, logs and encodes. A graph
 * opens with a root frame; later frames nest under the innermost open one and must close innermost
 * first. Equal neighbouring siblings fold into one frame with a loop count, and closing the root
 * makes the tree available as a protobuf wrapper. The fixture owns the request, the graph and the
 * root, and the graph takes its log, clock, compatibilities and exit call data from the request.
 * Tests that start several graphs share one request, so its log and compatibilities carry over.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/core/ControllerVersion.h"
#include "agent/snapshots/CallGraph.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

namespace pb = com::orrisant::ee::dto::pb;
using test::CapturingLogger;
using test::ManualClock;

// These texts are compared word for word with the logged messages, so a change of wording in the
// graph has to be made here too.
const char* const kSecondRoot = "Attempting to start another callgraph root in this BT. Frame dropped";
const char* const kInvalidFrame = "Invalid callgraph frame information. Frame dropped";
const char* const kSpuriousEnd = "Spurrious end frame. Discarded";
const char* const kMismatchedEnd = "End frame does not match begin frame";
const char* const kCompleteNoExitCall = "Call graph is complete. Cannot add exit call";
const char* const kEmptyNoExitCall = "There is no callgraph data. Cannot add exit call";
const char* const kEmptyNoSnapshot = "There is no callgraph data. Cannot add to snapshot";

// The root counts towards the limit, which leaves room for 4999 other frames.
constexpr std::uint64_t kDefaultLimit = 5000;

// A request as the graph sees it: its exit calls by sequence number with their own times, and
// the controller's compatibilities.
class FakeRequest : public CallGraphContext {
public:
    Logger& logger() const override { return logger_; }
    const Clock& clock() const override { return clock_; }
    bool supportCPPTypeInCallGraph() const override { return compatibilities.supportCPPTypeInCallGraph(); }
    // A negative time means the caller has none, so the exit call's own time is used. With 33
    // stored for sequence 1, passing -1 records 33 and passing 70 records 70. An unknown sequence
    // returns false and leaves the record untouched.
    bool fillSnapshotExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis,
                              pb::SnapshotExitCall& record) const override {
        // Runs before the lookup, so the hook also fires for a sequence number the request doesn't
        // know.
        if (whileFilling) {
            whileFilling();
        }
        const auto found = exitCallTimes.find(exitCallSequence);
        if (found == exitCallTimes.end()) {
            return false;
        }
        record.set_timetakeninmillis(timeTakenMillis < 0 ? found->second : timeTakenMillis);
        record.set_count(1);
        record.set_detailstring("exit " + std::to_string(exitCallSequence));
        return true;
    }

    // Mutable because logger() is const yet hands out a reference that can be written to.
    mutable CapturingLogger logger_;
    ManualClock clock_;
    // Until a test calls update() with a controller version, CPP frames are encoded as UNDEFINED.
    ControllerCompatibilities compatibilities{"NATIVE_SDK"};
    // Sequence number to the exit call's own time taken.
    std::map<std::int32_t, std::int32_t> exitCallTimes;
    // Lets a test call back into the graph in the middle of encoding; left empty, it is skipped.
    std::function<void()> whileFilling;
};

class CallGraphTest : public ::testing::Test {
protected:
    // Replaces any earlier graph and root but leaves the request alone, so a test that loops over
    // cases clears the log itself. A failed ASSERT here returns from this helper only, not from
    // the calling test.
    void startGraph(std::uint64_t limit = kDefaultLimit) {
        graph = std::make_unique<CallGraph>(request, limit);
        root = graph->beginFrame(FrameType::ROOT, "root", "root", "root", 0);
        ASSERT_TRUE(root);
    }

    // The fixed class and file and the default line make two calls with the same method name equal
    // frames, which fold when they are neighbours. Tests that need them apart vary the name, line
    // or type.
    std::shared_ptr<CallGraphElement> begin(const char* method, std::int32_t line = 1,
                                            FrameType type = FrameType::CPP) {
        return graph->beginFrame(type, "Worker", method, "worker.cpp", line);
    }

    // Keeps the order of logging, so comparing the whole list also proves that no further warning
    // was logged.
    std::vector<std::string> warnings() const {
        std::vector<std::string> texts;
        for (const auto& line : request.logger_.lines()) {
            if (line.level == LogLevel::WARN) {
                texts.push_back(line.message);
            }
        }
        return texts;
    }

    // Every frame but the root must be closed already, or closing the root counts as a mismatch
    // and abandons the graph. The check is an EXPECT because gtest's ASSERT macros need a function
    // that returns void.
    std::unique_ptr<pb::DotnetTransactionSnapshotDataWrapper> wrapperOfClosedGraph(std::int32_t rootTime = 100) {
        EXPECT_TRUE(graph->endFrame(*root, rootTime));
        return graph->makeTransactionSnapshotDataWrapper();
    }

    // Declared before the graph so that it is destroyed after it; the graph works through this
    // object.
    FakeRequest request;
    std::unique_ptr<CallGraph> graph;
    std::shared_ptr<CallGraphElement> root;
};

// Complete and usable are different things here: an abandoned graph reports itself complete but
// yields no wrapper, while one whose root is still open is neither.
TEST_F(CallGraphTest, FramesOpenAndCloseOnlyInNestingOrder) {
    enum Op { BEGIN, END };
    struct Step {
        Op op;
        const char* frame;
        // For a begin, whether a frame came back; for an end, what endFrame returned.
        bool accepted;
    };
    // In the third case, ending "a" while "b" is open abandons the graph, so the two later ends
    // find nothing open and are logged as spurious. In the last, a frame begun after the root has
    // closed would be a second root, hence that warning.
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool complete;
        bool wrapper;
        std::vector<std::string> warnings;
    } cases[] = {
        {"frames close innermost first",
         {{BEGIN, "a", true}, {BEGIN, "b", true}, {END, "b", true}, {END, "a", true}, {END, "root", true}},
         true,
         true,
         {}},
        {"the graph stays open until the root closes", {{BEGIN, "a", true}, {END, "a", true}}, false, false, {}},
        {"closing an outer frame first abandons the graph",
         {{BEGIN, "a", true}, {BEGIN, "b", true}, {END, "a", false}, {END, "b", false}, {END, "root", false}},
         true,
         false,
         {kMismatchedEnd, kSpuriousEnd, kSpuriousEnd}},
        {"a frame closed twice abandons the graph",
         {{BEGIN, "a", true}, {END, "a", true}, {END, "a", false}, {END, "root", false}},
         true,
         false,
         {kMismatchedEnd, kSpuriousEnd}},
        {"no frame opens once the root has closed, and the root may close again",
         {{END, "root", true}, {BEGIN, "a", false}, {END, "root", true}},
         true,
         true,
         {kSecondRoot}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request.logger_.clear();
        startGraph();
        std::map<std::string, std::shared_ptr<CallGraphElement>> frames{{"root", root}};
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::string(step.op == BEGIN ? "begin " : "end ") + step.frame);
            if (step.op == BEGIN) {
                auto frame = begin(step.frame);
                EXPECT_EQ(step.accepted, frame != nullptr);
                // A refused begin stores null, so a case must not go on to end that frame: the end
                // step dereferences what is stored here. The shared pointers also keep frames
                // valid after the graph has been abandoned.
                frames[step.frame] = frame;
            } else {
                EXPECT_EQ(step.accepted, graph->endFrame(*frames.at(step.frame), 5));
            }
        }
        EXPECT_EQ(c.complete, graph->isComplete());
        // Compared before a wrapper is requested, since that request logs a message of its own
        // when there is nothing to give.
        EXPECT_EQ(c.warnings, warnings());
        EXPECT_EQ(c.wrapper, graph->makeTransactionSnapshotDataWrapper() != nullptr);
        EXPECT_EQ(!c.wrapper, request.logger_.contains(kEmptyNoSnapshot));
    }
}

TEST_F(CallGraphTest, AFrameNeedsAMethodOrFileNameAndALineThatIsNotNegative) {
    const struct {
        const char* className;
        const char* methodName;
        const char* fileName;
        std::int32_t line;
        bool accepted;
    } cases[] = {
        {"Worker", "run", "worker.cpp", 0, true},  {"", "run", "", 7, true},
        {nullptr, nullptr, "worker.cpp", 7, true}, {"Worker", "", "", 7, false},
        {"Worker", nullptr, nullptr, 7, false},    {"Worker", "run", "worker.cpp", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.methodName ? c.methodName : "(null)") + "/" + std::to_string(c.line));
        request.logger_.clear();
        startGraph();
        const auto frame = graph->beginFrame(FrameType::CPP, c.className, c.methodName, c.fileName, c.line);
        EXPECT_EQ(c.accepted, frame != nullptr);
        // The root alone makes one element, so a refused frame must leave the count at 1.
        EXPECT_EQ(c.accepted ? 2u : 1u, graph->elementCount());
        // The frame's own test and the graph both say so.
        EXPECT_EQ(c.accepted ? 0u : 2u, request.logger_.count(kInvalidFrame));
        if (frame) {
            // Null names are stored as empty strings.
            EXPECT_EQ(c.className ? c.className : "", frame->methodInfo().className);
            EXPECT_EQ(c.methodName ? c.methodName : "", frame->methodInfo().methodName);
            EXPECT_EQ(root.get(), frame->parent());
        } else {
            EXPECT_TRUE(root->children().empty());
        }
    }
}

TEST_F(CallGraphTest, DefaultLimitHoldsTheRootAnd4999FramesAndRefusesTheNext) {
    startGraph();
    std::vector<std::shared_ptr<CallGraphElement>> frames;
    for (int i = 0; i < 4999; ++i) {
        // Each frame is the child of the one before, not its sibling, so nothing folds and the
        // count really climbs to 5000.
        frames.push_back(begin("nested", i));
        ASSERT_TRUE(frames.back()) << i;
    }
    EXPECT_EQ(kDefaultLimit, graph->elementCount());
    // The refusal must not harm the graph: the open frames still close in order below and all 5000
    // elements are encoded.
    EXPECT_EQ(nullptr, begin("one too many"));
    EXPECT_EQ(std::vector<std::string>{"Call graph size has reached limit 5000. Dropping frame."}, warnings());

    // Walks backwards because the last frame opened has to close first.
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        ASSERT_TRUE(graph->endFrame(**frame, 1));
    }
    const auto wrapper = wrapperOfClosedGraph();
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(5000, wrapper->cgwrapper().callelementwrappers_size());
}

// Folding happens when a frame closes, not when it opens. Root, first and second fill the limit of
// 3, so "inside" is refused; closing second folds it into first, the count drops to 2 and one more
// frame fits.
TEST_F(CallGraphTest, ALoopMergeGivesRoomBackUnderTheLimit) {
    startGraph(3);
    auto first = begin("step");
    ASSERT_TRUE(graph->endFrame(*first, 1));
    auto second = begin("step");
    EXPECT_EQ(nullptr, begin("inside"));
    EXPECT_TRUE(request.logger_.contains("Call graph size has reached limit 3. Dropping frame."));

    ASSERT_TRUE(graph->endFrame(*second, 1));
    EXPECT_EQ(2u, graph->elementCount());
    EXPECT_NE(nullptr, begin("after the loop"));
}

// The method names differ in letter case alone and still count as equal; the folded frame keeps
// the first spelling. Folding reaches down into the children, whose times, loop counts and exit
// calls are combined as well.
TEST_F(CallGraphTest, EqualConsecutiveSiblingsFoldIntoOneFrameWithALoopCount) {
    startGraph();
    const char* const names[] = {"Process", "process", "PROCESS"};
    std::int32_t time = 10;
    for (const char* name : names) {
        auto outer = graph->beginFrame(FrameType::CPP, "Worker", name, "Worker.cpp", 4);
        auto inner = graph->beginFrame(FrameType::CPP, "Db", "query", "db.cpp", 9);
        ASSERT_TRUE(outer && inner);
        // The time doubles as the sequence number, giving calls 10, 20 and 30. They land on the
        // inner frame because it is the innermost open one at this point.
        ASSERT_TRUE(graph->addExitCallToTopFrame(time, -1));
        ASSERT_TRUE(graph->endFrame(*inner, time));
        ASSERT_TRUE(graph->endFrame(*outer, time * 2));
        time += 10;
    }
    // Root, three outer and three inner frames opened; four of them folded away.
    EXPECT_EQ(3u, graph->elementCount());
    ASSERT_EQ(1u, root->children().size());
    const auto& loop = *root->children().front();
    EXPECT_EQ("Process", loop.methodInfo().methodName);
    EXPECT_EQ(3, loop.loopCount());
    EXPECT_EQ(20 + 40 + 60, loop.timeSpentMillis());
    ASSERT_EQ(1u, loop.children().size());
    const auto& query = *loop.children().front();
    EXPECT_EQ(3, query.loopCount());
    EXPECT_EQ(10 + 20 + 30, query.timeSpentMillis());
    // Exit calls are gathered rather than summed, in the order of the frames they came from.
    ASSERT_EQ(3u, query.exitCalls().size());
    EXPECT_EQ(10, query.exitCalls()[0].exitCallSequence);
    EXPECT_EQ(30, query.exitCalls()[2].exitCallSequence);
}

// Each case changes one property that equality depends on, or puts a different frame between two
// equal ones.
TEST_F(CallGraphTest, SiblingsThatDifferOrAreNotAdjacentStaySeparate) {
    struct Frame {
        const char* method;
        std::int32_t line;
        FrameType type;
        int children;
    };
    const Frame work{"work", 1, FrameType::CPP, 0};
    const struct {
        const char* name;
        std::vector<Frame> siblings;
    } cases[] = {
        {"another line", {work, {"work", 2, FrameType::CPP, 0}}},
        {"another type", {work, {"work", 1, FrameType::UNDEFINED, 0}}},
        {"another name", {work, {"rest", 1, FrameType::CPP, 0}}},
        {"another number of children", {{"work", 1, FrameType::CPP, 1}, {"work", 1, FrameType::CPP, 2}}},
        {"equal only to an earlier sibling", {work, {"rest", 1, FrameType::CPP, 0}, work}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startGraph();
        std::uint64_t opened = 1;
        for (const auto& sibling : c.siblings) {
            auto frame = begin(sibling.method, sibling.line, sibling.type);
            for (int i = 0; i < sibling.children; ++i) {
                // Separate line numbers stop the children of one parent from folding, which would
                // spoil the child counts being compared.
                auto child = begin("child", 100 + i);
                ASSERT_TRUE(graph->endFrame(*child, 1));
            }
            ASSERT_TRUE(graph->endFrame(*frame, 1));
            // Counts the sibling and its children. For the case with one and two children this
            // gives 1 + 2 + 3 = 6 elements.
            opened += 1 + sibling.children;
        }
        EXPECT_EQ(c.siblings.size(), root->children().size());
        EXPECT_EQ(opened, graph->elementCount());
        for (const auto& child : root->children()) {
            EXPECT_EQ(1, child->loopCount());
        }
    }
}

// A time of -1 asks for the measured one. The 7900 microseconds become 7 milliseconds: the
// remainder is cut off, not rounded.
TEST_F(CallGraphTest, AFrameClosedWithoutATimeTakesItsMeasuredTime) {
    startGraph();
    auto frame = begin("measured");
    request.clock_.advance(std::chrono::microseconds(7900));
    ASSERT_TRUE(graph->endFrame(*frame, -1));
    EXPECT_EQ(7, frame->timeSpentMillis());
}

TEST_F(CallGraphTest, LoopSumsStopAtTheLargestTime) {
    startGraph();
    for (int i = 0; i < 2; ++i) {
        auto frame = begin("long");
        // Two such times add up to 4294967292, well past the 32-bit maximum of 2147483647, so the
        // sum has to stop there instead of wrapping to a negative time.
        ASSERT_TRUE(graph->endFrame(*frame, std::numeric_limits<std::int32_t>::max() - 1));
    }
    ASSERT_EQ(1u, root->children().size());
    EXPECT_EQ(std::numeric_limits<std::int32_t>::max(), root->children().front()->timeSpentMillis());
    EXPECT_EQ(2, root->children().front()->loopCount());
}

TEST_F(CallGraphTest, ExitCallsAttachToTheInnermostOpenFrameOnly) {
    // A graph without a root has no frame to take the call, and its warning differs from that of a
    // finished graph.
    auto unstarted = std::make_unique<CallGraph>(request, kDefaultLimit);
    EXPECT_FALSE(unstarted->addExitCallToTopFrame(1, -1));
    EXPECT_EQ(std::vector<std::string>{kEmptyNoExitCall}, warnings());

    request.logger_.clear();
    startGraph();
    auto outer = begin("outer");
    auto inner = begin("inner");
    EXPECT_TRUE(graph->addExitCallToTopFrame(1, -1));
    ASSERT_TRUE(graph->endFrame(*inner, 1));
    // With inner closed, outer is the innermost open frame again and receives this call.
    EXPECT_TRUE(graph->addExitCallToTopFrame(2, 40));
    ASSERT_TRUE(graph->endFrame(*outer, 1));
    ASSERT_EQ(1u, inner->exitCalls().size());
    EXPECT_EQ(1, inner->exitCalls()[0].exitCallSequence);
    // The -1 is kept as given; the request's own time comes in when the exit call is encoded.
    EXPECT_EQ(-1, inner->exitCalls()[0].timeTakenMillis);
    ASSERT_EQ(1u, outer->exitCalls().size());
    EXPECT_EQ(40, outer->exitCalls()[0].timeTakenMillis);

    ASSERT_TRUE(graph->endFrame(*root, 1));
    EXPECT_FALSE(graph->addExitCallToTopFrame(3, -1));
    EXPECT_EQ(std::vector<std::string>{kCompleteNoExitCall}, warnings());
}

// Abandoning a graph gives the same warning as completing it, not the one for a graph that was
// never started.
TEST_F(CallGraphTest, AnAbandonedGraphTakesNoExitCall) {
    startGraph();
    auto outer = begin("outer");
    auto inner = begin("inner");
    // Closing outer while inner is open abandons the graph; the log is cleared next to drop the
    // mismatch warning.
    ASSERT_FALSE(graph->endFrame(*outer, 1));
    request.logger_.clear();
    EXPECT_FALSE(graph->addExitCallToTopFrame(1, -1));
    EXPECT_EQ(std::vector<std::string>{kCompleteNoExitCall}, warnings());
}

// The flat list can be turned back into a tree by its child counts: root has 2 (A, d), A has 2 (B,
// C) and C has 1 (C2), which gives the order root, A, d, B, C, C2. A frame without children
// reports -1, not 0.
TEST_F(CallGraphTest, WrapperListsTheTreeBreadthFirstWithChildCounts) {
    startGraph();
    auto a = graph->beginFrame(FrameType::CPP, "A", "a", "a.cpp", 11);
    auto b = graph->beginFrame(static_cast<FrameType>(5), "B", "b", "b.cpp", 12);
    ASSERT_TRUE(graph->endFrame(*b, 2));
    auto c = graph->beginFrame(FrameType::CPP, "C", "c", "c.cpp", 13);
    auto c2 = graph->beginFrame(FrameType::CPP, "C2", "c2", "c2.cpp", 14);
    ASSERT_TRUE(graph->endFrame(*c2, 1));
    ASSERT_TRUE(graph->endFrame(*c, 3));
    ASSERT_TRUE(graph->endFrame(*a, 6));
    // The two equal frames fold into one entry with time 8 and loop count 2, which is why the root
    // ends up with 2 children instead of 3.
    for (int i = 0; i < 2; ++i) {
        auto d = graph->beginFrame(FrameType::UNDEFINED, "", "d", "", 0);
        ASSERT_TRUE(graph->endFrame(*d, 4));
    }

    const auto wrapper = wrapperOfClosedGraph(250);
    ASSERT_TRUE(wrapper);
    EXPECT_FALSE(wrapper->has_callerstack());
    ASSERT_TRUE(wrapper->has_cgwrapper());
    EXPECT_FALSE(wrapper->cgwrapper().has_callgraph());
    const auto& entries = wrapper->cgwrapper().callelementwrappers();

    const struct {
        const char* type;
        const char* className;
        const char* method;
        const char* file;
        std::int32_t line;
        std::int32_t time;
        std::int32_t children;
        // Empty means both loop fields must be absent from the message, not merely set to false or
        // 1.
        std::optional<std::int32_t> loopCount;
    } expected[] = {
        {"UNDEFINED", "root", "root", "root", 0, 250, 2, std::nullopt},
        {"UNDEFINED", "A", "a", "a.cpp", 11, 6, 2, std::nullopt},
        {"UNDEFINED", "", "d", "", 0, 8, -1, 2},
        {"POJO", "B", "b", "b.cpp", 12, 2, -1, std::nullopt},
        {"UNDEFINED", "C", "c", "c.cpp", 13, 3, 1, std::nullopt},
        {"UNDEFINED", "C2", "c2", "c2.cpp", 14, 1, -1, std::nullopt},
    };
    // Stops the test on a wrong size, since the loop below indexes the expected rows by entry
    // number.
    ASSERT_EQ(static_cast<int>(std::size(expected)), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& element = entries.Get(i).callelement();
        EXPECT_EQ(expected[i].children, entries.Get(i).numofchildren());
        EXPECT_EQ(expected[i].type, element.type());
        EXPECT_EQ(expected[i].className, element.classname());
        EXPECT_EQ(expected[i].method, element.methodname());
        ASSERT_EQ(1, element.names_size());
        EXPECT_EQ(expected[i].file, element.names(0));
        EXPECT_EQ(expected[i].line, element.linenumber());
        EXPECT_EQ(expected[i].time, element.timespentinmillisec());
        EXPECT_EQ(expected[i].loopCount.has_value(), element.has_loop());
        EXPECT_EQ(expected[i].loopCount.has_value(), element.has_loopcount());
        if (expected[i].loopCount) {
            EXPECT_TRUE(element.loop());
            EXPECT_EQ(*expected[i].loopCount, element.loopcount());
        }
        EXPECT_FALSE(element.has_name());
        // Nesting is expressed by order and child counts, so the message's own children field
        // stays empty.
        EXPECT_EQ(0, element.children_size());
        EXPECT_EQ(0, element.exitcalls_size());
    }

    // Building the wrapper leaves the graph as it was.
    const auto again = graph->makeTransactionSnapshotDataWrapper();
    ASSERT_TRUE(again);
    EXPECT_EQ(wrapper->SerializeAsString(), again->SerializeAsString());
}

// Sequence 9 is unknown to the request and is left out of the encoded list, without disturbing the
// order of the other two. Call 2 has no time and takes 44 from the request, while call 1 keeps its
// given 70 over the stored 33.
TEST_F(CallGraphTest, EncodedExitCallsComeFromTheRequestInTheOrderAttached) {
    request.exitCallTimes = {{1, 33}, {2, 44}};
    startGraph();
    auto frame = begin("calls");
    ASSERT_TRUE(graph->addExitCallToTopFrame(2, -1));
    ASSERT_TRUE(graph->addExitCallToTopFrame(9, -1));
    ASSERT_TRUE(graph->addExitCallToTopFrame(1, 70));
    ASSERT_TRUE(graph->endFrame(*frame, 1));
    // The request may use its graph while it fills the records.
    request.whileFilling = [this] { EXPECT_TRUE(graph->isComplete()); };

    const auto wrapper = wrapperOfClosedGraph();
    ASSERT_TRUE(wrapper);
    // Entry 0 is the root, so entry 1 is the frame that made the calls.
    const auto& element = wrapper->cgwrapper().callelementwrappers(1).callelement();
    ASSERT_EQ(2, element.exitcalls_size());
    EXPECT_EQ("exit 2", element.exitcalls(0).detailstring());
    EXPECT_EQ(44, element.exitcalls(0).timetakeninmillis());
    EXPECT_EQ("exit 1", element.exitcalls(1).detailstring());
    EXPECT_EQ(70, element.exitcalls(1).timetakeninmillis());
}

// The versions on either side of the boundary are 21-4-9 and 21-5-0. Values without a known name,
// such as 42 or -1, fall back to UNDEFINED whatever the controller.
TEST_F(CallGraphTest, CppFramesAreNamedSoOnlyForControllersFrom21_5_0) {
    const struct {
        std::optional<std::string> controllerVersion;
        const char* cppName;
    } controllers[] = {
        {std::nullopt, "UNDEFINED"},
        {"21-4-9", "UNDEFINED"},
        {"21-5-0", "CPP"},
        {"22-1-0", "CPP"},
    };
    const struct {
        std::int32_t value;
        const char* name;  // null: the controller's name for CPP
    } types[] = {{0, "UNDEFINED"}, {1, nullptr},      {5, "POJO"},       {14, "ASPDOTNET"},
                 {41, "RUBY"},     {42, "UNDEFINED"}, {43, "UNDEFINED"}, {-1, "UNDEFINED"}};
    for (const auto& controller : controllers) {
        SCOPED_TRACE(controller.controllerVersion.value_or("no version"));
        // The compatibilities are shared by all rounds and nothing resets them, so the row without
        // a version has to stay first.
        if (controller.controllerVersion) {
            request.compatibilities.update(ControllerVersion(*controller.controllerVersion, request.logger_));
        }
        startGraph();
        for (const auto& type : types) {
            auto frame = begin("typed", 1, static_cast<FrameType>(type.value));
            ASSERT_TRUE(graph->endFrame(*frame, 1));
            // Keep equal neighbours apart.
            auto separator = begin("separator");
            ASSERT_TRUE(graph->endFrame(*separator, 1));
        }
        const auto wrapper = wrapperOfClosedGraph();
        ASSERT_TRUE(wrapper);
        const auto& entries = wrapper->cgwrapper().callelementwrappers();
        EXPECT_EQ("UNDEFINED", entries.Get(0).callelement().type());
        for (std::size_t i = 0; i < std::size(types); ++i) {
            SCOPED_TRACE(types[i].value);
            const char* const expected = types[i].name ? types[i].name : controller.cppName;
            // The root takes entry 0 and each type adds two leaves, its own frame and a separator.
            // Type i therefore sits at 1 + 2i: value 5, at index 2, is entry 5.
            EXPECT_EQ(expected, entries.Get(1 + 2 * static_cast<int>(i)).callelement().type());
        }
    }
}

TEST_F(CallGraphTest, VeryDeepGraphsAreComparedMergedEncodedAndReleased) {
    // A raised frame limit lets the application nest frames far deeper than any stack could
    // follow one call per level.
    constexpr int kDepth = 20'000;
    // Room for the root and both chains, 40001 elements, because the second chain counts in full
    // until its outermost frame closes and folds.
    startGraph(2 * kDepth + 1);
    const auto nest = [this] {
        std::vector<std::shared_ptr<CallGraphElement>> frames;
        for (int i = 0; i < kDepth; ++i) {
            // Equal frames nested in one another are parent and child, not siblings, so a single
            // chain doesn't fold into itself.
            frames.push_back(begin("deep"));
        }
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
            ASSERT_TRUE(graph->endFrame(**frame, 1));
        }
    };
    nest();
    nest();
    // The second chain has folded into the first level by level, leaving 20000 frames and the
    // root.
    EXPECT_EQ(static_cast<std::uint64_t>(kDepth + 1), graph->elementCount());
    ASSERT_EQ(1u, root->children().size());
    EXPECT_EQ(2, root->children().front()->loopCount());

    const auto wrapper = wrapperOfClosedGraph();
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(kDepth + 1, wrapper->cgwrapper().callelementwrappers_size());
    // The test's own handle goes first, so that resetting the graph releases the deep chain here,
    // inside the test.
    root.reset();
    graph.reset();
}

TEST_F(CallGraphTest, ExitCallsFromOtherThreadsAreAllKeptWhileFramesComeAndGo) {
    startGraph();
    constexpr int kThreads = 4;
    constexpr int kExitCallsPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kExitCallsPerThread; ++i) {
                // Gives each thread its own range of numbers: thread 1 uses 2000 to 3999. The root
                // stays open throughout, so there is a frame to attach to at any moment.
                EXPECT_TRUE(graph->addExitCallToTopFrame(t * kExitCallsPerThread + i, -1));
            }
        });
    }
    // Frames of the application's thread merge into their previous sibling as they close.
    for (int i = 0; i < 3000; ++i) {
        auto outer = begin("loop");
        auto inner = begin("body");
        ASSERT_TRUE(graph->endFrame(*inner, 1));
        ASSERT_TRUE(graph->endFrame(*outer, 1));
    }
    // The threads must finish before the root closes, because a completed graph refuses exit
    // calls.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(graph->endFrame(*root, 1));

    // A call lands on whichever frame is innermost when it arrives, be it root, loop or body, so
    // the total is taken over the whole tree. The walk below adds children only, hence the start
    // with the root's own calls.
    std::size_t kept = root->exitCalls().size();
    std::vector<const CallGraphElement*> pending{root.get()};
    while (!pending.empty()) {
        const auto* element = pending.back();
        pending.pop_back();
        for (const auto& child : element->children()) {
            kept += child->exitCalls().size();
            pending.push_back(child.get());
        }
    }
    // All 8000 calls must survive, including those on frames that were folded away.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kExitCallsPerThread), kept);
    // The 3000 rounds leave just the root, one "loop" and one "body".
    EXPECT_EQ(3u, graph->elementCount());
}

}  // namespace
}  // namespace agent
}  // namespace vln
