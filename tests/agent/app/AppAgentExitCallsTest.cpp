// The application agent's exit-call operations, on an enabled agent over the controller
// stand-in: creation, validation, start and stop, the correlation header handed out, errors,
// asynchronous callbacks, and exit calls begun and ended on several application threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AppAgent.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/agent/app/AppAgentOperations.h"

namespace vln {
namespace test {
namespace {

using agent::BusinessTransactionContext;
using agent::ExitCall;
using agent::IdentifyingProperties;

// Lets every thread of a test begin at once, so that their operations overlap.
class StartLine {
public:
    // The count must equal the number of threads that will arrive. With fewer arrivals nobody is
    // released; with one more, the unsigned counter wraps below zero and the extra thread waits
    // for good. An object therefore serves one start and can't be reused.
    explicit StartLine(std::size_t threads) : waiting_(threads) {}

    // Blocks each arriving thread until the last one has come. With three threads the counter goes
    // 3, 2, 1 for the first two, which sleep; the third brings it to 0, wakes them and goes on
    // itself.
    void arriveAndWait() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (--waiting_ == 0) {
            open_.notify_all();
        }
        // The predicate lets the last thread pass without sleeping, as its count is already 0, and
        // sends a thread that woke spuriously back to waiting.
        open_.wait(guard, [&] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    // Threads still to arrive. Read and written only under mutex_, once the constructor is done.
    std::size_t waiting_;
};

// Adds to the shared operations what the concurrent tests need: a batch of started exit calls, and
// a way to run one body on several threads that begin together.
class AppAgentExitCallsTest : public AppAgentOperations {
public:
    // Started exit calls of the transaction, each to a backend of its own.
    std::vector<void*> startedHttpCalls(void* transaction, std::size_t count) {
        std::vector<void*> exitCalls;
        for (std::size_t call = 0; call < count; ++call) {
            // The index in the name keeps the backends apart: a count of 3 gives backend-0,
            // backend-1 and backend-2, in the order of the returned vector.
            exitCalls.push_back(startedHttpCall(transaction, "backend-" + std::to_string(call)));
        }
        return exitCalls;
    }

    // Runs the body once per thread, with indexes 0 to threads - 1, and returns after the last has
    // finished, so the caller may check results without further locking. All threads call the same
    // body object, so whatever it captures by reference is shared and must bear concurrent use.
    template <class Body>
    void onThreads(std::size_t threads, Body body) {
        StartLine line(threads);
        std::vector<std::thread> running;
        for (std::size_t thread = 0; thread < threads; ++thread) {
            // The index is captured by value because the loop goes on changing its variable while
            // the new thread starts. The start line and the body are captured by reference, which
            // holds because both outlive the joins below.
            running.emplace_back([&, thread] {
                line.arriveAndWait();
                body(thread);
            });
        }
        // Joining has to happen before this scope ends: the threads refer to locals of this
        // function, and destroying a std::thread that is still joinable terminates the process.
        for (std::thread& thread : running) {
            thread.join();
        }
    }
};

TEST_F(AppAgentExitCallsTest, CreationNeedsAnExitPointTypeUnlessInProcess) {
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);
    EXPECT_EQ(agent->createExitCall(transaction, "", "", "", "", false), nullptr);
    EXPECT_EQ(agent->createAsyncExitCall(transaction, "", "", "", "", "", false), nullptr);
    // The synchronous and the asynchronous creation write the same line, so the two refusals above
    // add up to 2.
    EXPECT_EQ(exactLines("Passing null exitPointType to createExitCall"), 2u);

    // The in-process creation takes no exit point type at all, so an empty one can't be refused
    // here; the call gets its type from the operation itself.
    void* inProcess = agent->createInProcessAsyncExitCall(transaction, "");
    ASSERT_NE(inProcess, nullptr);
    EXPECT_EQ(exitCallOf(inProcess).exitCallType(), agent::ASYNC_IN_PROCESS);
    EXPECT_TRUE(agent->isValidExitCall(inProcess));

    void* http = agent->createExitCall(transaction, "HTTP", "", "READ", "inventory", false);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(exitCallOf(http).subType(), "HTTP");
    // Addresses are compared, not contents: the exit call must refer to the very context of its
    // transaction, not to an equal one.
    EXPECT_EQ(&exitCallOf(http).context(), &context(transaction));
    // One in-process call and one HTTP call. The two refused creations must leave no trace in the
    // transaction's count.
    EXPECT_EQ(context(transaction).exitCallCount(), 2u);
}

// One row of the validation table. The expected line is a function because it holds the printed
// address of the exit call, which is known only after the row has created it.
struct ValidationCase {
    const char* name;
    std::function<void*(AppAgentExitCallsTest&, void* transaction)> exitCall;
    // The WARN of the refusal; an empty text when the exit call is valid.
    std::function<std::string(void* exitCall)> line;
};

TEST_F(AppAgentExitCallsTest, ValidationRefusesNullUnknownAndBackendlessSynchronousCalls) {
    // A real address the agent never handed out. Being static, it can be used by the lambdas below
    // without a capture, and it stays distinct from the address of any exit call.
    static int notAnExitCall = 0;
    const std::vector<ValidationCase> cases = {
        {"null", [](AppAgentExitCallsTest&, void*) -> void* { return nullptr; },
         [](void*) { return std::string("Error in Validation: null exit call"); }},
        {"unknown", [](AppAgentExitCallsTest&, void*) -> void* { return &notAnExitCall; },
         [](void* call) { return "Error in Validation: exit call " + printed(call) + " is invalid"; }},
        {"not started", [](AppAgentExitCallsTest& test, void* bt) { return test.createHttpCall(bt); },
         [](void* call) { return "Error in Validation: exit call " + printed(call) + " has an invalid backend"; }},
        {"started", [](AppAgentExitCallsTest& test, void* bt) { return test.startedHttpCall(bt); },
         [](void*) { return std::string(); }},
        {"in process", [](AppAgentExitCallsTest& test, void* bt) { return test.inProcessCall(bt); },
         [](void*) { return std::string(); }},
    };
    void* transaction = start();
    // The rows share one transaction, so exit calls of earlier rows still exist while later ones
    // are validated.
    for (const ValidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        void* exitCall = row.exitCall(*this, transaction);
        const std::string line = row.line(exitCall);
        // Cleared after the exit call is made and before it is validated. Creating and starting a
        // call write lines of their own, which would break the check for an empty log in the valid
        // rows.
        log->clear();
        ExitCall* valid = agent->validateExitCall(exitCall);
        if (line.empty()) {
            // A valid call comes back as the same address, only typed; validation doesn't hand out
            // another object.
            EXPECT_EQ(valid, exitCall);
            EXPECT_TRUE(log->lines().empty());
        } else {
            EXPECT_EQ(valid, nullptr);
            EXPECT_EQ(exactLines(line), 1u);
        }
    }
}

// One operation that must be refused for an exit call without a backend. The expected line is the
// same for all rows, so it isn't part of the row.
struct RefusedCase {
    const char* name;
    std::function<void(agent::AppAgent&, void* exitCall)> operation;
};

TEST_F(AppAgentExitCallsTest, CallWithoutBackendTakesNoErrorsPropertiesOrStop) {
    const std::vector<RefusedCase> cases = {
        {"error", [](agent::AppAgent& a, void* call) { a.addErrorToExitCall(call, "Timeout", "no answer", true); }},
        {"stack trace error",
         [](agent::AppAgent& a, void* call) {
             a.addErrorToExitCall(call, "no answer", agent::StackTraceData(), true);
         }},
        {"http error",
         [](agent::AppAgent& a, void* call) { a.addHttpErrorToExitCall(call, "HTTP Error", "gone", 410, false); }},
        {"snapshot property",
         [](agent::AppAgent& a, void* call) { a.addSnapshotExitCallProperties(call, "queue", "orders"); }},
        {"stop", [](agent::AppAgent& a, void* call) { a.stopExitCall(call); }},
    };
    void* transaction = start();
    // Created but never started. Starting is what gives a call its backend, so this one is known
    // to the agent yet fails validation.
    void* exitCall = createHttpCall(transaction);
    // Built once, because every row uses the same exit call and so the same printed address.
    const std::string refusal = "Error in Validation: exit call " + printed(exitCall) + " has an invalid backend";
    for (const RefusedCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row must find exactly one refusal of its own; without the clearing the second row
        // would count 2.
        log->clear();
        row.operation(*agent, exitCall);
        EXPECT_EQ(exactLines(refusal), 1u);
    }
    // Checked after all rows together: the refused stop left the state alone, and neither the
    // errors nor the snapshot property reached the call.
    EXPECT_EQ(exitCallOf(exitCall).state(), ExitCall::CREATED);
    EXPECT_EQ(exitCallOf(exitCall).errorMessage(), "");
    EXPECT_TRUE(exitCallOf(exitCall).snapshotProperties().empty());
    // isValidExitCall asks less than validateExitCall: a call without a backend still counts as
    // valid here, although the operations above refused it.
    EXPECT_TRUE(agent->isValidExitCall(exitCall));
}

// Start can't ask for a backend, since it is the step that provides one. It refuses only null and
// unknown addresses, each with a line of its own instead of the validation text.
TEST_F(AppAgentExitCallsTest, StartNeedsAKnownExitCall) {
    static int notAnExitCall = 0;
    agent::SharedAgentLock held(delegate.lock);
    agent->startExitCall(nullptr);
    agent->startExitCall(&notAnExitCall);
    EXPECT_EQ(exactLines("Calling start on a null exit call"), 1u);
    EXPECT_EQ(exactLines("Passing invalid exit call " + printed(&notAnExitCall) + " to startExitCall"), 1u);
}

TEST_F(AppAgentExitCallsTest, StartedCallHasItsBackendAndRefusesFurtherIdentifyingProperties) {
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction, "inventory");
    ExitCall& call = exitCallOf(exitCall);
    EXPECT_EQ(call.state(), ExitCall::STARTED);
    EXPECT_TRUE(call.hasBackend());
    // The text stops before the list of properties, so it is counted as a part of the line, where
    // the other checks compare whole lines.
    EXPECT_EQ(log->count("Started exit call " + printed(exitCall) + " with properties "), 1u);
    EXPECT_EQ(exactLines("Added property HOST=inventory to exit call " + printed(exitCall)), 1u);

    // The backend was settled by the start from the properties known then, so a property that
    // comes later is dropped with a log line and the call's set stays as it was.
    agent->addIdentifyingPropertyToExitCall(exitCall, "PORT", "8080");
    EXPECT_FALSE(call.identifyingProperties().hasProperty("PORT"));
    EXPECT_EQ(exactLines("Adding identifying property to an exit call that already has a backend and has started, "
                         "property: PORT, value: 8080"),
              1u);
}

// A declared backend hands its whole set: a call without properties takes it as it is, one with
// properties adds each, and a call with its backend refuses all of them.
TEST_F(AppAgentExitCallsTest, ASetOfIdentifyingPropertiesIsAddedWholeUntilTheBackend) {
    IdentifyingProperties declared;
    declared.addProperty("HOST", "inventory");
    declared.addProperty("PORT", "8080");
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);

    void* bare = agent->createExitCall(transaction, "HTTP", "HTTP", "", "", false);
    ASSERT_NE(bare, nullptr);
    // The call has no properties yet, which is the case where the set is taken over as it is. The
    // log must still name each property, as if they had been added one by one.
    agent->addIdentifyingPropertiesToExitCall(bare, declared);
    EXPECT_EQ(exitCallOf(bare).identifyingProperties(), declared);
    EXPECT_EQ(exactLines("Added property HOST=inventory to exit call " + printed(bare)), 1u);
    EXPECT_EQ(exactLines("Added property PORT=8080 to exit call " + printed(bare)), 1u);

    void* described = agent->createExitCall(transaction, "HTTP", "HTTP", "", "", false);
    ASSERT_NE(described, nullptr);
    // Added first so that the call is no longer empty and the set has to be merged into it. The
    // URL must survive the merge beside HOST and PORT.
    agent->addIdentifyingPropertyToExitCall(described, "URL", "/stock");
    agent->addIdentifyingPropertiesToExitCall(described, declared);
    const IdentifyingProperties& merged = exitCallOf(described).identifyingProperties();
    EXPECT_EQ(merged[agent::VLN_ID_PROP_URL], "/stock");
    EXPECT_EQ(merged[agent::VLN_ID_PROP_HOST], "inventory");
    EXPECT_EQ(merged[agent::VLN_ID_PROP_PORT], "8080");
    // The declared set serves several calls, so adding it to one must not write that call's own
    // properties back into it.
    EXPECT_FALSE(declared.hasProperty("URL"));

    // From here on the call has its backend, and the same operation that worked above must refuse
    // the whole set.
    agent->startExitCall(bare);
    ASSERT_TRUE(exitCallOf(bare).hasBackend());
    IdentifyingProperties more;
    more.addProperty("DATABASE", "stock");
    agent->addIdentifyingPropertiesToExitCall(bare, more);
    EXPECT_FALSE(exitCallOf(bare).identifyingProperties().hasProperty("DATABASE"));
    EXPECT_EQ(exactLines("Adding identifying property to an exit call that already has a backend and has started, "
                         "property: DATABASE, value: stock"),
              1u);
    agent->addIdentifyingPropertiesToExitCall(nullptr, declared);
    EXPECT_EQ(exactLines("Adding identifying property to a null exit call"), 1u);
}

TEST_F(AppAgentExitCallsTest, SecondStopOfAnExitCallIsRefusedAndChangesNothing) {
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction);
    stopExitCall(exitCall);
    ASSERT_EQ(exitCallOf(exitCall).state(), ExitCall::STOPPED);
    // Kept before the second stop, to be compared with the value after it.
    const std::int64_t timeTaken = exitCallOf(exitCall).timeTakenMillis();
    // Moves the test clock on by 40 ms. A second stop that measured again would then give a
    // different time; with the clock standing still the comparison below would prove nothing.
    parts.time.clock().advance(std::chrono::milliseconds(40));
    stopExitCall(exitCall);
    // The first stop took the call out of the valid ones, so the second is refused as for an
    // unknown address. The line for a completed stop must still be there just once.
    EXPECT_EQ(exactLines("Error in Validation: exit call " + printed(exitCall) + " is invalid"), 1u);
    EXPECT_EQ(exactLines("Stopped exit call " + printed(exitCall)), 1u);
    EXPECT_EQ(exitCallOf(exitCall).timeTakenMillis(), timeTaken);
    // Ending its only exit call doesn't end a transaction that nobody has asked to stop.
    EXPECT_TRUE(running(transaction));
}

// A held call is found by no address: its holder hands it back, and it is refused as an address
// is once it stopped. Its last stop completes the stop its transaction waited for.
TEST_F(AppAgentExitCallsTest, AHeldExitCallRunsOutsideTheSetAndIsRefusedOnceStopped) {
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);
    // The result carries both the exit call and its context. Operations that must validate the
    // call take this holder in place of an address.
    const agent::AppAgent::RunningExitCall call =
        agent->createHeldExitCall(transaction, "HTTP", "", "", "inventory", "", agent::SYNC, false);
    ASSERT_TRUE(call);
    EXPECT_EQ(call.context.get(), &context(transaction));
    // The address alone isn't known to the agent, even though the call is new and usable. Only the
    // holder leads to it.
    EXPECT_FALSE(agent->isValidExitCall(call.exitCall));
    const std::string refusal = "Error in Validation: exit call " + printed(call.exitCall);

    // Stopping before the start meets the same rule as for calls found by address: no backend, no
    // stop. The state stays CREATED, so the call can still be started below.
    agent->stopExitCall(call);
    EXPECT_EQ(exactLines(refusal + " has an invalid backend"), 1u);
    EXPECT_EQ(call.exitCall->state(), ExitCall::CREATED);

    agent->addIdentifyingPropertyToExitCall(call.exitCall, "HOST", "inventory");
    agent->startExitCall(call);
    ASSERT_EQ(call.exitCall->state(), ExitCall::STARTED);
    EXPECT_TRUE(call.exitCall->hasBackend());
    agent->reportExitCallError(call, "", "Timeout", "", "no answer", agent::StackTraceData(), 0, false);
    EXPECT_EQ(call.exitCall->errorMessage(), "no answer");

    // The exit call is still running, so the transaction can't finish yet; it moves to the waiting
    // state and leaves its completion to the last exit call.
    agent->stopBusinessTransaction(transaction);
    EXPECT_EQ(context(transaction).state(), BusinessTransactionContext::WAITING_FOR_EXIT_CALLS);
    // This one stop ends the exit call and also completes the transaction, which is why both
    // states are checked after it.
    agent->stopExitCall(call);
    EXPECT_EQ(call.exitCall->state(), ExitCall::STOPPED);
    EXPECT_EQ(exactLines("Stopped exit call " + printed(call.exitCall)), 1u);
    // The state is read through the holder's context, while the transaction's address is no longer
    // known to the agent.
    EXPECT_EQ(call.context->state(), BusinessTransactionContext::STOPPED);
    EXPECT_FALSE(running(transaction));

    log->clear();
    agent->stopExitCall(call);
    agent->addStackTraceErrorToExitCall(call, "", "", "", "late", agent::StackTraceData(), 0, false);
    // One refusal from the stop and one from the error. The earlier message stays, so "late" never
    // reached the stopped call.
    EXPECT_EQ(exactLines(refusal + " is invalid"), 2u);
    EXPECT_EQ(call.exitCall->errorMessage(), "no answer");
}

TEST_F(AppAgentExitCallsTest, CorrelationHeaderIsTheCallsOwnUnlessPropagationIsOff) {
    void* transaction = start();
    void* started = startedHttpCall(transaction);
    void* silenced = startedHttpCall(transaction, "billing");
    // Switched off on the call itself, not through the agent, and before any header is asked for.
    exitCallOf(silenced).disableTxnDetection();

    agent::SharedAgentLock held(delegate.lock);
    // Null still yields a usable header value, the same one a silenced call gets, so a caller can
    // send it on without a check of its own.
    EXPECT_EQ(agent->getCorrelationHeader(nullptr), "notxdetect=true");
    EXPECT_EQ(exactLines("Null exit call passed to getCorrelationHeader"), 1u);

    EXPECT_EQ(agent->getCorrelationHeader(silenced), "notxdetect=true");
    EXPECT_EQ(exactLines("Propogation disabled for exit call " + printed(silenced)), 1u);

    const std::string header = agent->getCorrelationHeader(started);
    EXPECT_EQ(header, exitCallOf(started).outgoingHeader());
    EXPECT_FALSE(header.empty());
    EXPECT_EQ(exactLines("Exit call " + printed(started) + " will use correlation header \"" + header + "\""), 1u);
}

TEST_F(AppAgentExitCallsTest, NullExitCallsAreRefusedWithTheirLine) {
    agent::SharedAgentLock held(delegate.lock);
    agent->addIdentifyingPropertyToExitCall(nullptr, "HOST", "h");
    agent->disableResolutionForExitCall(nullptr);
    agent->addDetailsToExitCall(nullptr, "GET /");
    agent->setTimeTakenMillisForExitCall(nullptr, 5);
    agent->setStartTimeMillisForExitCall(nullptr, 5);
    EXPECT_EQ(exactLines("Adding identifying property to a null exit call"), 1u);
    EXPECT_EQ(exactLines("Disabling agent resolution on a null exit call"), 1u);
    EXPECT_EQ(exactLines("Setting details for a null exit call"), 1u);
    // The setter for the time taken and the one for the start time write the same line, so the two
    // calls above give 2.
    EXPECT_EQ(exactLines("Setting time taken for a null exit call"), 2u);
}

TEST_F(AppAgentExitCallsTest, DetailsAndTimesReachTheExitCall) {
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction);
    agent->addDetailsToExitCall(exitCall, "GET /stock");
    // Both times are set by hand and must be read back unchanged: 1000 for the start and 75 for
    // the time taken, without the clock coming into it.
    agent->setStartTimeMillisForExitCall(exitCall, 1'000);
    agent->setTimeTakenMillisForExitCall(exitCall, 75);
    agent->disableResolutionForExitCall(exitCall);
    const ExitCall& call = exitCallOf(exitCall);
    EXPECT_EQ(call.details(), "GET /stock");
    EXPECT_EQ(call.startTimeMillis(), 1'000);
    EXPECT_EQ(call.timeTakenMillis(), 75);
    EXPECT_TRUE(call.resolutionDisabled());
    EXPECT_EQ(exactLines("Disabling agent resolution to exit call " + printed(exitCall)), 1u);
}

// Two calls get an error without a name, one with an empty list of stack traces and one with a
// stack trace object. Only the second keeps its error; the message "lost" of the first is dropped.
TEST_F(AppAgentExitCallsTest, ErrorsWithoutANameTakeTheCallsOwnOnlyWithAStackTrace) {
    void* transaction = start();
    void* unnamed = startedHttpCall(transaction);
    void* withTrace = startedHttpCall(transaction, "billing");
    {
        agent::SharedAgentLock held(delegate.lock);
        agent->addErrorToExitCall(unnamed, "", "", "", "lost", std::vector<agent::StackTraceData>(), true);
        agent->addErrorToExitCall(withTrace, "refused", agent::StackTraceData(), true);
    }
    // An empty message shows that the error was not recorded at all, not just that its name was
    // missing.
    EXPECT_EQ(exitCallOf(unnamed).errorMessage(), "");
    EXPECT_EQ(exitCallOf(withTrace).errorMessage(), "refused");
    // The call's own name, which its reporting completes for an HTTP error without a status code.
    EXPECT_EQ(log->count("Exit call " + printed(withTrace) + " has error. Error name=\"HTTP Error Other\""), 1u);
}

TEST_F(AppAgentExitCallsTest, CallbackRunsAsATransactionOfItsOwnAndEndsItsExitCall) {
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);
    // The hand-off is an exit call that comes back already started, unlike those from
    // createExitCall, so it can be passed on at once.
    void* handOff = agent->createAsyncCallback(transaction, "");
    ASSERT_NE(handOff, nullptr);
    EXPECT_EQ(exitCallOf(handOff).state(), ExitCall::STARTED);

    // Starting the callback does two things: it begins a new context, which is not originating but
    // has the same business transaction, and it stops the hand-off. The origin therefore no longer
    // waits for that exit call.
    void* callback = agent->startAsyncCallback(handOff, "worker", held);
    ASSERT_NE(callback, nullptr);
    EXPECT_NE(callback, transaction);
    EXPECT_FALSE(context(callback).isOriginating());
    EXPECT_EQ(context(callback).businessTransaction(), context(transaction).businessTransaction());
    EXPECT_EQ(context(callback).threadName(), "worker");
    EXPECT_FALSE(agent->isValidExitCall(handOff));
    EXPECT_EQ(exitCallOf(handOff).state(), ExitCall::STOPPED);

    agent->stopAsyncCallback(callback);
    EXPECT_FALSE(running(callback));
    // The hand-off is already stopped and the callback is a context of its own, so nothing holds
    // the origin back and it ends at once.
    agent->stopBusinessTransaction(transaction);
    EXPECT_FALSE(running(transaction));
}

// A callback led to by a second exit call (the one that carried the work over) continues the
// first call's header, and the carrier enters the callback's snapshot.
TEST_F(AppAgentExitCallsTest, CallbackLedToByACarrierRunsAsItsTransactionWithTheCarrierInItsSnapshot) {
    void* origin = start("Checkout");
    void* other = start("Billing");
    void* carrier = inProcessCall(other);
    agent::SharedAgentLock held(delegate.lock);
    agent->startExitCall(carrier);
    // The carrier has done its work before the callback begins. A stopped exit call is still
    // accepted as carrier below.
    agent->stopExitCall(carrier);
    // Set before the hand-off is created, so that the callback started from it gets a snapshot
    // too.
    agent->setSnapshotRequired(origin);
    void* handOff = agent->createAsyncCallback(origin, "");

    // The null carrier is noticed before the hand-off is ended, so the same hand-off can be used
    // again for the successful start below.
    EXPECT_EQ(agent->startAsyncCallback(handOff, nullptr, "worker", held), nullptr);
    EXPECT_EQ(exactLines("Null exit call passed to startAsyncCallback"), 1u);
    EXPECT_TRUE(agent->isValidExitCall(handOff)) << "a refused callback leaves the exit call running";

    void* callback = agent->startAsyncCallback(handOff, carrier, "worker", held);
    ASSERT_NE(callback, nullptr);
    EXPECT_FALSE(context(callback).isOriginating());
    EXPECT_EQ(context(callback).threadName(), "worker");
    EXPECT_FALSE(agent->isValidExitCall(handOff));
    ASSERT_TRUE(context(callback).hasSnapshot()) << "the snapshot mark travels with the header";
    ASSERT_NE(context(callback).snapshotRecord(), nullptr);
    // The one entry is the carrier, which belongs to the other transaction and not to the origin.
    EXPECT_EQ(context(callback).snapshotRecord()->snapshotexitcalls_size(), 1);

    // The reverse of the null carrier: the carrier is good but the hand-off is unknown, and this
    // time the usual validation line is written.
    static int notAnExitCall = 0;
    EXPECT_EQ(agent->startAsyncCallback(&notAnExitCall, carrier, "worker", held), nullptr);
    EXPECT_EQ(exactLines("Error in Validation: exit call " + printed(&notAnExitCall) + " is invalid"), 1u);
    agent->stopAsyncCallback(callback);
    agent->stopBusinessTransaction(origin);
    agent->stopBusinessTransaction(other);
}

// User data for an exit call's analytics record is taken only while analytics is on, and only
// for an exit call that passes validation.
TEST_F(AppAgentExitCallsTest, AnalyticsDataOfAnExitCallNeedsAnalyticsOnAndAValidCall) {
    // The agent's configuration turns analytics on.
    ASSERT_TRUE(agent->appAgentState()->analyticsCollector->isEnabled());
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction);
    // Never started, so it has no backend and its data must be refused by validation even with
    // analytics on.
    void* withoutBackend = createHttpCall(transaction);
    agent->addAnalyticsExitCallData(withoutBackend, "cart", agent::utf8::string("full"));
    agent->addAnalyticsExitCallData(exitCall, "cart", agent::utf8::string("full"));
    // A number goes in as well as text. It is kept as a 32-bit integer and not turned into a
    // string, as the std::get below requires.
    agent->addAnalyticsExitCallData(exitCall, "items", 3);
    agent->addAnalyticsExitCallData(nullptr, "cart", agent::utf8::string("full"));

    const ExitCall::AnalyticsUserData data = exitCallOf(exitCall).analyticsUserData();
    // "cart" and "items" of the started call. The data given for null and for the call without a
    // backend must not end up here.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(std::get<agent::utf8::string>(data.at("cart")), agent::utf8::string("full"));
    EXPECT_EQ(std::get<std::int32_t>(data.at("items")), 3);
    EXPECT_EQ(exactLines("Error in Validation: null exit call"), 1u);
    EXPECT_TRUE(exitCallOf(withoutBackend).analyticsUserData().empty());
    EXPECT_EQ(exactLines("Error in Validation: exit call " + printed(withoutBackend) + " has an invalid backend"), 1u);
    stopExitCall(exitCall);
    stop(transaction);
}

TEST_F(AppAgentExitCallsTest, CallbackOfAnInvalidExitCallStartsNothing) {
    static int notAnExitCall = 0;
    agent::SharedAgentLock held(delegate.lock);
    EXPECT_EQ(agent->startAsyncCallback(&notAnExitCall, "worker", held), nullptr);
    EXPECT_EQ(exactLines("Error in Validation: exit call " + printed(&notAnExitCall) + " is invalid"), 1u);
}

// Each thread runs its own transactions, each with exit calls begun and ended on that thread,
// while the other threads do the same: every exit call and every transaction ends exactly once.
TEST_F(AppAgentExitCallsTest, ExitCallsOnSeveralThreadsOfOneAgent) {
    // Six threads with 20 transactions each make 120 transactions, and 5 exit calls in each make
    // 600 exit calls. The counts at the end rest on these numbers.
    constexpr std::size_t kThreads = 6;
    constexpr int kTransactions = 20;
    constexpr std::size_t kExitCalls = 5;
    // One vector per thread, sized beforehand. Each thread appends only to its own, so no lock is
    // needed, and the outer vector is never resized while they run.
    std::vector<std::vector<void*>> ended(kThreads);
    onThreads(kThreads, [&](std::size_t thread) {
        for (int round = 0; round < kTransactions; ++round) {
            // The name is shared by the 20 rounds of one thread and differs between threads.
            void* transaction = start("Checkout-" + std::to_string(thread));
            const std::vector<void*> exitCalls = startedHttpCalls(transaction, kExitCalls);
            // The transaction ends while its exit calls run; the last of them completes it.
            stop(transaction);
            // The transaction is already waiting here. The first four stops leave it waiting and
            // the fifth completes it.
            for (void* exitCall : exitCalls) {
                stopExitCall(exitCall);
            }
            ended[thread].push_back(transaction);
        }
    });
    // Looked at only after onThreads has joined the threads, so every stop has returned by now.
    for (const std::vector<void*>& transactions : ended) {
        for (void* transaction : transactions) {
            EXPECT_FALSE(running(transaction));
        }
    }
    EXPECT_EQ(log->count("Stopping transaction "), kThreads * kTransactions);
    // 6 * 20 * 5 = 600. A lost stop would give fewer lines and a repeated one more.
    EXPECT_EQ(log->count("Stopped exit call "), kThreads * kTransactions * kExitCalls);
    EXPECT_EQ(log->count("Error in Validation"), 0u);
}

// The exit calls of one transaction end on several threads at once while the transaction ends on
// another: whichever ends last completes the stop, once, and the transaction is forgotten once.
TEST_F(AppAgentExitCallsTest, LastExitCallsEndingTogetherCompleteTheStopOnce) {
    constexpr std::size_t kExitCalls = 5;
    constexpr int kRounds = 40;
    // The order in which the threads finish differs from run to run, so the race is repeated 40
    // times with a fresh transaction each time.
    for (int round = 0; round < kRounds; ++round) {
        void* transaction = start();
        const std::vector<void*> exitCalls = startedHttpCalls(transaction, kExitCalls);
        onThreads(kExitCalls + 1, [&](std::size_t thread) {
            // Six threads: indexes 0 to 4 each stop the exit call at their own index, and index 5
            // stops the transaction. No exit call is stopped by two threads.
            if (thread == kExitCalls) {
                stop(transaction);
            } else {
                stopExitCall(exitCalls[thread]);
            }
        });
        // Must hold whichever thread came last: if the transaction's stop did, it found nothing to
        // wait for; if an exit call did, that call completed the waiting stop.
        EXPECT_FALSE(running(transaction));
    }
    // One line per round, 40 in all. Two threads that both took themselves for the last would push
    // the count higher.
    EXPECT_EQ(log->count("Stopping transaction "), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(log->count("Stopped exit call "), kRounds * kExitCalls);
}

// A drop on one thread while the transaction's exit calls are used on others: the exit calls
// stay usable until they end, and nothing is reported.
TEST_F(AppAgentExitCallsTest, DropWhileExitCallsEndOnOtherThreads) {
    constexpr std::size_t kExitCalls = 4;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        void* transaction = start();
        const std::vector<void*> exitCalls = startedHttpCalls(transaction, kExitCalls);
        onThreads(kExitCalls + 1, [&](std::size_t thread) {
            // Each thread keeps its lock for the whole body, so the error and the stop of an exit
            // call happen under one hold.
            agent::SharedAgentLock held(delegate.lock);
            if (thread == kExitCalls) {
                // The drop may come before, between or after the calls on the other threads. Its
                // place isn't fixed, so the checks below hold only what must be true in every
                // order.
                agent->dropBusinessTransaction(transaction);
            } else {
                agent->addErrorToExitCall(exitCalls[thread], "Timeout", "no answer", false);
                agent->stopExitCall(exitCalls[thread]);
            }
        });
        EXPECT_FALSE(running(transaction));
        // An exit call may have been stopped first or forgotten by the drop first; either way its
        // address must no longer be valid.
        for (void* exitCall : exitCalls) {
            EXPECT_FALSE(agent->isValidExitCall(exitCall));
        }
    }
    // A drop is not a stop: the exit calls that end around it must not complete the transaction
    // and report it.
    EXPECT_EQ(log->count("Stopping transaction "), 0u);
}

// A drop forgets the exit calls of its own transaction, ended ones included, and no other's.
TEST_F(AppAgentExitCallsTest, ADropForgetsItsOwnExitCallsOnly) {
    void* dropped = start();
    void* kept = start();
    const std::vector<void*> droppedCalls = startedHttpCalls(dropped, 3);
    const std::vector<void*> keptCalls = startedHttpCalls(kept, 2);
    // One of the three has already ended, so the drop meets both a stopped call and two running
    // ones.
    stopExitCall(droppedCalls[0]);

    {
        agent::SharedAgentLock held(delegate.lock);
        agent->dropBusinessTransaction(dropped);
    }

    for (void* exitCall : droppedCalls) {
        EXPECT_FALSE(agent->isValidExitCall(exitCall));
    }
    // These belong to a transaction alive at the same time, so a drop that cleared more than its
    // own calls would show here.
    for (void* exitCall : keptCalls) {
        EXPECT_TRUE(agent->isValidExitCall(exitCall));
    }
    EXPECT_TRUE(running(kept));
}

}  // namespace
}  // namespace test
}  // namespace vln
