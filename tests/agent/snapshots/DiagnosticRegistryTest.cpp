/*
 * Drives the diagnostic registry through its exchange with the controller: diagnostics are created
 * or found, queued, put into a request, and then registered, refused or blacklisted by the answer.
 * The fixture's request() and answer() play the two halves of that exchange, and their order
 * counts, because an answer also settles what was sent and not mentioned. Stack traces hang on
 * their error: they wait until it has an id and are limited together with it. Results are read
 * from the diagnostics' flags, the request's contents and the captured log.
 */
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/core/ControllerVersion.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/snapshots/DiagnosticMetric.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::STACK_TRACE;
using velanor::pb::Agent::Objects::THREAD_TASK;
using velanor::pb::Agent::Objects::TRACKED_OBJECT;
using Groups = DiagnosticRegistry::RegisteredGroups;
using Adds = DiagnosticRegistry::AddsToRegister;

// Gives a new trace of one frame on each call, since the registry takes the trace over when it
// creates a diagnostic. The keys below end in this frame's hash, 3370007629, so changing the frame
// breaks them.
std::unique_ptr<StackTrace> traceABc1() {
    return std::make_unique<StackTrace>(std::vector<StackTraceElement>{{"A", "b", "c", 1}});
}

// One answer group of the objects registration: (key, id) records of one type.
void addGroup(Groups& groups, DiagnosticType type, const std::vector<std::pair<std::string, std::int64_t>>& records) {
    // The repeated field owns the new group; the pointer is only there to fill it in.
    auto* group = groups.Add();
    group->set_type(type);
    for (const auto& record : records) {
        auto* registered = group->add_applicationdiagnosticdatas();
        registered->set_name(record.first);
        registered->set_id(record.second);
    }
}

// Keeps the order of the request, so comparing the result with a vector checks the sequence too.
std::vector<std::string> keysOf(const Adds& adds) {
    std::vector<std::string> keys;
    for (const auto& add : adds) {
        keys.push_back(add.key());
    }
    return keys;
}

class DiagnosticRegistryTest : public ::testing::Test {
protected:
    // Drops anything logged while the state was built, so that contains() and count() see only
    // what the test itself causes.
    DiagnosticRegistryTest() { state_.capturedLog().clear(); }

    // Announces controller 4.5.0, with which a trace goes out as a STACK_TRACE. Without this call
    // the registry sends it as an ERROR that carries the trace's text.
    void supportStackTraces() { state_.updateControllerCompatibleFeatures(ControllerVersion(4, 5, 0, log())); }

    // The limit travels as text in a name and value pair, so 5 is sent as "5" and the registry's
    // reading of the property is tested along with the limit.
    void setErrorLimit(std::uint64_t limit) {
        com::orrisant::ee::dto::pb::NodeProperties properties;
        auto* pair = properties.add_namevaluepairs();
        pair->set_name("max-error-add-registration-limit");
        pair->set_value(std::to_string(limit));
        state_.nodePropertiesManager->updateNodeProperties(properties);
    }

    // Not a plain getter: the queued diagnostics it returns are marked as sent, and that decides
    // whether the next answer may treat them as unanswered.
    Adds request() {
        Adds adds;
        registry_.registerDiagnostics(adds);
        return adds;
    }

    // Delivers a complete answer with one group. Sent diagnostics that it leaves out can end up
    // blacklisted, so a test that needs two types answered together builds the groups itself.
    void answer(DiagnosticType type, const std::vector<std::pair<std::string, std::int64_t>>& records) {
        Groups groups;
        addGroup(groups, type, records);
        registry_.onDiagnosticsRegistered(groups);
    }

    test::CapturingLogger& log() { return state_.capturedLog(); }

    test::TestAppAgentState state_;
    // Bound to the registry that state_ holds, so state_ has to be declared, and thus built,
    // first.
    DiagnosticRegistry& registry_ = *state_.diagnosticRegistry;
};

TEST_F(DiagnosticRegistryTest, ErrorWithTraceIsKeyedByNameAndByTheTracesHash) {
    DiagnosticData* error = registry_.getOrCreateStackTraceErrorDiagnostic("Timeout");
    std::unique_ptr<StackTrace> trace = traceABc1();
    DiagnosticData* stackTrace = registry_.getOrCreateStackTraceDiagnostic(error->key(), trace);

    // Keys are built in steps: the name "Timeout" gives the error key "Timeout:", and the trace's
    // hash is appended to that for the trace's key. The trace's own name is the error's key, colon
    // included.
    EXPECT_EQ("Timeout:", error->key());
    EXPECT_EQ("Timeout", error->name());
    EXPECT_TRUE(error->isStackTraceError());
    EXPECT_EQ("Timeout:3370007629", stackTrace->key());
    EXPECT_EQ("Timeout:", stackTrace->name());
    // Creating the diagnostic moved the trace out of the caller's pointer.
    EXPECT_EQ(nullptr, trace);
    EXPECT_EQ("    at A.b c:1\n", stackTrace->stackTrace()->toString());
    EXPECT_EQ(error, registry_.getErrorDiagnosticDataForStackTrace(stackTrace->key()));

    // The error is queued; its trace waits until the error is registered.
    EXPECT_TRUE(error->queuedForRegistration());
    EXPECT_TRUE(stackTrace->unregistered());
    // The waiting trace is already counted here, although its state is unregistered and not
    // queued.
    EXPECT_EQ(1U, registry_.numDiagnosticsToRegister(STACK_TRACE));

    // A second lookup of the same trace finds the diagnostic and leaves the caller its trace.
    std::unique_ptr<StackTrace> again = traceABc1();
    EXPECT_EQ(stackTrace, registry_.getOrCreateStackTraceDiagnostic("Timeout:", again));
    EXPECT_NE(nullptr, again);
}

TEST_F(DiagnosticRegistryTest, KeysOfErrorsWithoutTraceLoseTrailingSeparatorsUnlessGivenAKey) {
    // Without traces the trailing colons are cut off, however many there are, so "Disk full:",
    // "Disk full:::" and "Disk full" all lead to one diagnostic.
    EXPECT_EQ("Disk full", registry_.getOrCreateNonStackTraceErrorDiagnostic("Disk full:", "t")->key());
    // With traces the key has to end in a colon. A name that has one already gets no second.
    DiagnosticData* withTraces = registry_.getOrCreateStackTraceErrorDiagnostic("Disk full:");
    EXPECT_EQ("Disk full:", withTraces->key());
    EXPECT_EQ("Disk full:", withTraces->name());
    // In the forms with three arguments the first is the key. It is kept as given for an error
    // without traces, while the form with traces adds a missing colon, so "prefix" becomes
    // "prefix:".
    EXPECT_EQ("Prefix:", registry_.getOrCreateNonStackTraceErrorDiagnostic("Prefix:", "Disk", "t")->key());
    EXPECT_EQ("prefix:", registry_.getOrCreateStackTraceErrorDiagnostic("prefix", "Disk", "t")->key());
    EXPECT_EQ(registry_.getOrCreateNonStackTraceErrorDiagnostic("Disk full:::", "other"),
              registry_.getOrCreateNonStackTraceErrorDiagnostic("Disk full", "t"));
    // The text stays that of the first creation, "t"; the later lookups with "other" and "later"
    // do not overwrite it.
    EXPECT_EQ("t", registry_.getOrCreateNonStackTraceErrorDiagnostic("Disk full", "later")->text());
    EXPECT_EQ(THREAD_TASK, registry_.getOrCreateThreadTaskDiagnostic("task")->type());
    // The four are "Disk full", "Disk full:", "Prefix:" and "prefix:", so a colon or a capital
    // letter is enough to make another error.
    EXPECT_EQ(4U, registry_.numDiagnosticsToRegister(ERROR));
    EXPECT_EQ(1U, registry_.numDiagnosticsToRegister(THREAD_TASK));
}

TEST_F(DiagnosticRegistryTest, RequestCarriesQueuedDiagnosticsAndTheAnswerRegistersThem) {
    registry_.getOrCreateNonStackTraceErrorDiagnostic("Timeout", "connection refused");
    DiagnosticData* task = registry_.getOrCreateThreadTaskDiagnostic("worker");
    // Set after both diagnostics exist, so finding 15 in the request shows that the node id is
    // read when the request is built.
    state_.agentIdentity->nodeId = 15;
    ASSERT_TRUE(registry_.hasUnRegisteredDiagnostics());

    const Adds adds = request();
    ASSERT_EQ(2, adds.size());
    EXPECT_EQ("Timeout", adds[0].key());
    EXPECT_EQ("Timeout", adds[0].parent().parent().name());
    EXPECT_EQ("connection refused", adds[0].summary());
    EXPECT_EQ("ERROR", adds[0].diagnostictype());
    EXPECT_EQ(15, adds[0].applicationcomponentnodeid());
    // Tests that the field is absent, which is not the same as present with the value 0.
    EXPECT_FALSE(adds[0].parent().has_applicationcomponentid());
    EXPECT_EQ("THREAD_TASK", adds[1].diagnostictype());
    EXPECT_TRUE(task->sentToControllerForRegistration());
    // Sent and unanswered diagnostics go out again with the next request.
    EXPECT_EQ(2, request().size());

    // Both types go into a single answer, so neither diagnostic counts as unanswered.
    Groups groups;
    addGroup(groups, ERROR, {{"Timeout", 321}});
    addGroup(groups, THREAD_TASK, {{"worker", 9}});
    registry_.onDiagnosticsRegistered(groups);
    DiagnosticData* error = registry_.getOrCreateNonStackTraceErrorDiagnostic("Timeout", "x");
    EXPECT_TRUE(error->registered());
    EXPECT_EQ(321, error->registeredId());
    EXPECT_EQ(9, task->registeredId());
    EXPECT_FALSE(registry_.hasUnRegisteredDiagnostics());
    EXPECT_EQ(2U, registry_.numRegisteredDiagnostics(ERROR) + registry_.numRegisteredDiagnostics(THREAD_TASK));
    EXPECT_TRUE(log().contains("Application Diagnostic Data Timeout of type ERROR is registered with id 321"));

    // The null element marks what the list held before the call. Two containers are put in front
    // of it, which makes 3 entries with the null still last.
    std::list<metrics::MetricContainer*> containers{nullptr};
    registry_.collectMetricContainers(containers);
    ASSERT_EQ(3U, containers.size());
    EXPECT_EQ(nullptr, containers.back());
}

TEST_F(DiagnosticRegistryTest, NothingGoesOutBeforeTheAgentIsEnabled) {
    // Being disabled holds back the sending and not the collecting: the error below is still
    // queued and counted.
    state_.enabled = false;
    registry_.getOrCreateNonStackTraceErrorDiagnostic("Timeout", "t");
    EXPECT_FALSE(registry_.hasUnRegisteredDiagnostics());
    EXPECT_EQ(0, request().size());
    EXPECT_EQ(1U, registry_.numDiagnosticsToRegister(ERROR));
}

TEST_F(DiagnosticRegistryTest, UnansweredDiagnosticsAreBlacklistedButLaterOnesWaitForTheNextRequest) {
    DiagnosticData* sent = registry_.getOrCreateNonStackTraceErrorDiagnostic("A", "t");
    request();
    DiagnosticData* later = registry_.getOrCreateNonStackTraceErrorDiagnostic("B", "t");
    // The answer is empty. A was sent, so the silence counts against it; B was created after the
    // request, so the silence says nothing about it and it stays queued.
    registry_.onDiagnosticsRegistered(Groups());

    EXPECT_TRUE(sent->unacknowledged());
    EXPECT_TRUE(sent->blacklisted());
    EXPECT_TRUE(log().contains("Server did not respond to diagnostic registration: A(ERROR)"));
    EXPECT_TRUE(later->queuedForRegistration());
    EXPECT_EQ(std::vector<std::string>{"B"}, keysOf(request()));
}

TEST_F(DiagnosticRegistryTest, TheAgentLimitRefusesNewErrorsWithoutEntriesOfTheirOwn) {
    // Fills the queue exactly to the limit of 500. That sets the flag, but the warning waits for
    // the first error that is turned away, which is why nothing is logged yet.
    for (int i = 0; i < 500; ++i) {
        registry_.getOrCreateNonStackTraceErrorDiagnostic("E" + std::to_string(i), "t");
    }
    EXPECT_FALSE(log().contains("has been hit"));
    EXPECT_TRUE(registry_.isAgentErrorRegistrationLimitHit());

    // Errors over the limit share one agent-limited diagnostic, so the registry does not grow with
    // them: both names yield the same pointer, and "new one" cannot be looked up.
    DiagnosticData* first = registry_.getOrCreateNonStackTraceErrorDiagnostic("new one", "t");
    DiagnosticData* second = registry_.getOrCreateNonStackTraceErrorDiagnostic("new two", "t");
    EXPECT_TRUE(first->agentLimited());
    EXPECT_EQ(first, second);
    EXPECT_EQ(nullptr, registry_.getDiagnosticData("new one", ERROR));
    // The limit is announced once, while the marking line comes with each refusal, hence the
    // counts 1 and 2.
    EXPECT_EQ(1U, log().count("ADD registration limit of 500 for type ERROR has been hit. Future ADDs of this type "
                              "will not be registered."));
    EXPECT_TRUE(
        log().contains("Marking queued diagnostic as agent-limited. Type=ERROR, key=\"new one\", "
                       "reason=\"Diagnostic type's registration limit has been hit\", limit=500"));
    EXPECT_EQ(2U, log().count("Marking queued diagnostic as agent-limited."));
    // Stack traces share the errors' limit.
    std::unique_ptr<StackTrace> trace = traceABc1();
    EXPECT_TRUE(registry_.getOrCreateStackTraceDiagnostic("E1:", trace)->agentLimited());

    // Sent and unanswered errors leave the queue; the next new error is below the limit again.
    request();
    // E0 is registered and the other 499 count as unanswered. That is one less than the 500
    // blacklisted diagnostics at which the blacklist limit closes a type, so a new error can still
    // be queued.
    answer(ERROR, {{"E0", 1}});
    DiagnosticData* third = registry_.getOrCreateNonStackTraceErrorDiagnostic("new three", "t");
    EXPECT_TRUE(third->queuedForRegistration());
    EXPECT_EQ(third, registry_.getDiagnosticData("new three", ERROR).get());
}

TEST_F(DiagnosticRegistryTest, AgentLimitedDiagnosticIsReleasedOnceItsTypeIsBelowTheLimit) {
    std::unique_ptr<StackTrace> trace = traceABc1();
    // No error with the key "B:" exists yet. The trace has nothing to point at and is marked
    // agent-limited, although no limit has been reached.
    DiagnosticData* stackTrace = registry_.getOrCreateStackTraceDiagnostic("B:", trace);
    EXPECT_TRUE(stackTrace->agentLimited());
    EXPECT_TRUE(
        log().contains("Error diagnostic not found when creating stack trace diagnostic with key "
                       "B:3370007629. Marking stack trace as agent-limited."));

    // A takes the single place and C is turned away, which puts the type into its limited state.
    // Raising the limit to 5 then makes room for B.
    setErrorLimit(1);
    registry_.getOrCreateNonStackTraceErrorDiagnostic("A", "t");
    EXPECT_TRUE(registry_.getOrCreateNonStackTraceErrorDiagnostic("C", "t")->agentLimited());
    setErrorLimit(5);
    DiagnosticData* error = registry_.getOrCreateStackTraceErrorDiagnostic("B");
    EXPECT_TRUE(error->queuedForRegistration());

    log().clear();
    // The log has just been cleared, so the lines checked below come from this lookup and not from
    // raising the limit. The trace goes back to unregistered and not to queued, because its error
    // B has no id yet.
    std::unique_ptr<StackTrace> again = traceABc1();
    EXPECT_EQ(stackTrace, registry_.getOrCreateStackTraceDiagnostic("B:", again));
    EXPECT_TRUE(stackTrace->unregistered());
    EXPECT_TRUE(log().contains("ADD registration limit is now 5 for type STACK_TRACE and is no longer hit."));
    EXPECT_TRUE(
        log().contains("Unsetting agentLimited on ADD. Key=\"B:3370007629\", type=STACK_TRACE , "
                       "reason=\"ADD type's registration limits are no longer hit.\""));
}

TEST_F(DiagnosticRegistryTest, ControllerLimitStopsRegistrationOfTheType) {
    DiagnosticData* refused = registry_.getOrCreateNonStackTraceErrorDiagnostic("A", "t");
    DiagnosticData* queued = registry_.getOrCreateNonStackTraceErrorDiagnostic("B", "t");
    request();
    DiagnosticData* waiting = registry_.getOrCreateNonStackTraceErrorDiagnostic("C", "t");
    // The special id says that the controller takes no more of this type. B still gets its id 4
    // although it comes after the refusal in the same group.
    answer(ERROR, {{"A", DiagnosticData::kControllerLimitedId}, {"B", 4}});

    EXPECT_TRUE(refused->controllerLimited());
    EXPECT_TRUE(queued->registered());
    EXPECT_EQ(1U, log().count("Controller limit for ADD type ERROR has been hit. Disabling ADD registration for that "
                              "type."));
    EXPECT_TRUE(log().contains("ADD A of type ERROR has been flagged for blacklisting and will not be registered."));

    // Queued ones are marked at the next request; new ones share the type's limited entry.
    EXPECT_EQ(0, request().size());
    EXPECT_TRUE(waiting->controllerLimited());
    // D was never sent or refused itself; the closed type alone decides its state.
    DiagnosticData* fresh = registry_.getOrCreateNonStackTraceErrorDiagnostic("D", "t");
    EXPECT_TRUE(fresh->controllerLimited());
    EXPECT_EQ(fresh, registry_.getOrCreateNonStackTraceErrorDiagnostic("E", "t"));
}

TEST_F(DiagnosticRegistryTest, FiveHundredBlacklistedDiagnosticsHitTheBlacklistLimitOnce) {
    std::vector<std::pair<std::string, std::int64_t>> refusals;
    // Stops one short of the limit. None of these names was created or requested before, yet their
    // refusals count.
    for (int i = 0; i < 499; ++i) {
        refusals.emplace_back("E" + std::to_string(i), -1);
    }
    answer(ERROR, refusals);
    EXPECT_FALSE(log().contains("Registration blacklist limit"));
    // The 500th refusal is for a stack trace and closes ERROR as well, so the two types are
    // counted together. The log names only the type that reached the limit.
    answer(STACK_TRACE, {{"E0:0", -1}});
    EXPECT_EQ(1U, log().count("Registration blacklist limit for ADD type STACK_TRACE reached. Future ADDs will not be "
                              "registered."));
    EXPECT_TRUE(registry_.getRegistrationLimits(ERROR).blacklistLimitHit);
    EXPECT_TRUE(registry_.getOrCreateNonStackTraceErrorDiagnostic("new", "t")->blacklistLimited());
}

TEST_F(DiagnosticRegistryTest, TraceGoesOutAfterItsErrorIsRegisteredAndPointsAtIt) {
    supportStackTraces();
    DiagnosticData* error = registry_.getOrCreateStackTraceErrorDiagnostic("Timeout");
    std::unique_ptr<StackTrace> trace = traceABc1();
    registry_.getOrCreateStackTraceDiagnostic("Timeout:", trace);
    // The error goes out alone, because a trace refers to its error by id and there is none before
    // the answer.
    EXPECT_EQ(std::vector<std::string>{"Timeout:"}, keysOf(request()));

    answer(ERROR, {{"Timeout:", 77}});
    EXPECT_EQ(77, error->registeredId());
    const Adds adds = request();
    ASSERT_EQ(1, adds.size());
    EXPECT_EQ("Timeout:3370007629", adds[0].key());
    EXPECT_EQ("STACK_TRACE", adds[0].diagnostictype());
    EXPECT_EQ("Timeout:", adds[0].summary());
    // The link to the error is its type and the id from the answer, here ERROR and 77.
    ASSERT_EQ(1, adds[0].configentities_size());
    EXPECT_EQ("ERROR", adds[0].configentities(0).entitytype());
    EXPECT_EQ(77, adds[0].configentities(0).entityid());

    com::orrisant::ee::dto::pb::VLThrowableList throwables;
    // The details hold a serialised message and are parsed back to be compared. The class name in
    // it is the error's name, "Timeout", without the colon that ends its key.
    ASSERT_TRUE(throwables.ParseFromString(adds[0].details()));
    ASSERT_EQ(1, throwables.vlthrowablelist_size());
    const auto& throwable = throwables.vlthrowablelist(0);
    EXPECT_EQ("Timeout", throwable.classname());
    ASSERT_EQ(1, throwable.vlstacktraceelements_size());
    EXPECT_EQ("A", throwable.vlstacktraceelements(0).classname());
    EXPECT_EQ("b", throwable.vlstacktraceelements(0).methodname());
    EXPECT_EQ("c", throwable.vlstacktraceelements(0).filename());
    EXPECT_EQ(1, throwable.vlstacktraceelements(0).linenumber());
}

TEST_F(DiagnosticRegistryTest, OldControllerGetsTheTraceAsAnErrorWithItsText) {
    // The fixture's supportStackTraces() is left out on purpose: the registry then treats the
    // controller as one that does not know stack traces.
    registry_.getOrCreateStackTraceErrorDiagnostic("Timeout");
    std::unique_ptr<StackTrace> trace = traceABc1();
    DiagnosticData* stackTrace = registry_.getOrCreateStackTraceDiagnostic("Timeout:", trace);
    request();
    answer(ERROR, {{"Timeout:", 77}});

    const Adds adds = request();
    ASSERT_EQ(1, adds.size());
    EXPECT_EQ("ERROR", adds[0].diagnostictype());
    EXPECT_EQ("    at A.b c:1\n", adds[0].summary());
    EXPECT_FALSE(adds[0].has_details());
    EXPECT_EQ(0, adds[0].configentities_size());

    // The answer comes under ERROR, as the trace was sent, so the registry has to find the trace
    // by its key to give it the id 78.
    answer(ERROR, {{"Timeout:3370007629", 78}});
    EXPECT_TRUE(stackTrace->registered());
    EXPECT_EQ(78, stackTrace->registeredId());
    EXPECT_TRUE(
        log().contains("Interpreting registered error ADD ID 78 to belong to stack trace ADD because "
                       "controller doesn't support stack trace ADDs."));
}

TEST_F(DiagnosticRegistryTest, BlacklistedErrorTakesItsWaitingTracesAlong) {
    registry_.getOrCreateStackTraceErrorDiagnostic("Timeout");
    std::unique_ptr<StackTrace> trace = traceABc1();
    DiagnosticData* stackTrace = registry_.getOrCreateStackTraceDiagnostic("Timeout:", trace);
    request();
    // The trace was never sent. The refusal of its error settles it, since no id will come for it
    // to point at.
    answer(ERROR, {{"Timeout:", -1}});
    EXPECT_TRUE(stackTrace->agentLimited() || stackTrace->blacklistLimited());
    EXPECT_TRUE(stackTrace->isProcessed());
    EXPECT_TRUE(log().contains("Marking 1 stack trace diagnostics for error name \"Timeout\" as agent-limited"));
    EXPECT_EQ(0, request().size());
}

TEST_F(DiagnosticRegistryTest, TrackedObjectAnswersGoToInstanceTracking) {
    // No tracked object was created or requested beforehand; the answer itself leads to an entry
    // for Cart that can be looked up with id 55.
    answer(TRACKED_OBJECT, {{"Cart", 55}, {"Order", -1}});
    EXPECT_TRUE(log().contains("Instance tracking diagnostic registration succeeded for Cart"));
    EXPECT_TRUE(log().contains("Instance tracking diagnostic registration failed for Order"));
    EXPECT_EQ(55, registry_.getDiagnosticData("Cart", TRACKED_OBJECT)->registeredId());
}

TEST_F(DiagnosticRegistryTest, ExclusionsMarkRegisteredDiagnosticsAndSkipMalformedEntries) {
    registry_.getOrCreateNonStackTraceErrorDiagnostic("Timeout", "t");
    request();
    answer(ERROR, {{"Timeout", 12}});

    com::orrisant::ee::dto::pb::ApplicationDiagnosticDataInfo info;
    auto* entries = info.mutable_addtypevsexcludedids();
    // Each entry is a type and an id, both as text. The valid one comes last, so a loop that
    // stopped at a malformed entry would leave "Timeout" not excluded. Id 99 belongs to no
    // diagnostic here and is still logged.
    for (const auto& entry : std::vector<std::pair<std::string, std::string>>{
             {"ERROR", "x12"}, {"NOT_A_TYPE", "12"}, {"ERROR", "99"}, {"ERROR", "12"}}) {
        auto* added = entries->add_entry();
        added->set_key(entry.first);
        added->set_value(entry.second);
    }
    registry_.onApplicationDiagnosticDataInfo(info);

    EXPECT_TRUE(registry_.getDiagnosticData("Timeout", ERROR)->excluded());
    EXPECT_TRUE(log().contains("Unable to parse Diagnostic data ID x12"));
    EXPECT_TRUE(log().contains("Unable to parse Diagnostic Data type NOT_A_TYPE"));
    EXPECT_TRUE(log().contains("Excluding ADD entry of type ERROR and id 99"));
    EXPECT_TRUE(log().contains("Excluding ADD entry of type ERROR and id 12"));
}

TEST_F(DiagnosticRegistryTest, RequestsOfManyThreadsFindOneDiagnosticPerKey) {
    constexpr int kThreads = 6;
    constexpr int kKeys = 40;
    std::vector<std::vector<DiagnosticData*>> found(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &found] {
            for (int k = 0; k < kKeys; ++k) {
                // Thread t starts at key t and wraps round, so the threads meet on the same keys
                // in different orders. Thread 5 starts at E5, and its step 36 gives (36 + 5) % 40,
                // which is E1.
                const std::string name = "E" + std::to_string((k + t) % kKeys);
                DiagnosticData* error = registry_.getOrCreateStackTraceErrorDiagnostic(name);
                std::unique_ptr<StackTrace> trace = traceABc1();
                registry_.getOrCreateStackTraceDiagnostic(error->key(), trace);
                error->metrics().reportErrors(1);
                // Each thread appends to its own vector, and the outer one has its full size
                // before the first thread starts, so this needs no lock.
                found[t].push_back(error);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 1; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            // Step k of thread t asked for the same name as step (k + t) % 40 of thread 0. For t =
            // 3 and k = 38 both asked for E1.
            EXPECT_EQ(found[0][(k + t) % kKeys], found[t][k]);
        }
    }
    // The 240 lookups leave 40 errors. The request has 40 entries as well and not 80, because the
    // traces wait for the ids of their errors.
    EXPECT_EQ(static_cast<std::size_t>(kKeys), registry_.numDiagnosticsToRegister(ERROR));
    EXPECT_EQ(static_cast<std::size_t>(kKeys), request().size());
}

}  // namespace
}  // namespace agent
}  // namespace vln
