// The application agent's transaction operations, on an enabled agent over the controller
// stand-in: starting from correlation headers, stopping with and without running exit calls,
// drops, errors through the controller's error rules, snapshots, frames and the null and stale
// handles the host may pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ErrorMonitor.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/RequestDataFunction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/app/AppAgentOperations.h"
#include "tests/support/DataGathererRecords.h"

namespace vln {
namespace test {
namespace {

using agent::BusinessTransactionContext;

// Runs transactions through the agent and judges each operation by the handle it returns, the
// state of the context behind that handle and the lines it logs. The inherited start() yields an
// opaque handle that stop(), context() and running() take back. Log counts cover everything since
// the log was last cleared, so tests with several rows clear it or use a fresh agent for each row.
// Tests take the shared lock around agent operations that need it and the exclusive one to change
// the agent's state or rules; the helpers are called outside those scopes.
class AppAgentTransactionsTest : public AppAgentOperations {
public:
    void addError(void* transaction, const std::string& name, int code) {
        // The lock is taken here for this one call, so a test calls this outside any lock scope of
        // its own.
        agent::SharedAgentLock held(delegate.lock);
        agent->addErrorToTransaction(transaction, name, "went wrong", code, true, held);
    }

    // A stop of a transaction whose stop has completed is refused and reports nothing again.
    void expectSecondStopRefused(void* transaction) {
        stop(transaction);
        EXPECT_EQ(
            exactLines("Passing invalid transaction context " + printed(transaction) + " to stopBusinessTransaction"),
            1u);
        // The single line is that of the first stop, so this holds only if the test has stopped no
        // other transaction since the log was last cleared.
        EXPECT_EQ(log->count("Stopping transaction "), 1u);
    }

    void useErrorRules(const com::orrisant::ee::dto::pb::ErrorConfiguration& rules) {
        // Exclusive, because the rules are replaced in the registry of the agent's current state,
        // which operations under the shared lock read.
        agent::ExclusiveAgentLock held(delegate.lock);
        agent->appAgentState()->errorRegistry->updateConfiguration(rules);
    }
};

TEST_F(AppAgentTransactionsTest, NoTransactionStartsBeforeTheControllerEnablesTheAgent) {
    {
        // The fixture hands over an enabled agent, so the state before enabling is recreated by
        // switching the flag off by hand.
        agent::ExclusiveAgentLock held(delegate.lock);
        agent->appAgentState()->enabled = false;
    }
    // Counted after the switch, so the comparison below covers the refused start alone: it must
    // return null without logging a line.
    const std::size_t lines = log->lines().size();
    EXPECT_EQ(start(), nullptr);
    EXPECT_EQ(log->lines().size(), lines);
}

// One incoming header and what start() must make of it. The originating flag is looked at only
// when a transaction starts, so its value in a row that starts nothing has no effect.
struct HeaderCase {
    const char* header;
    bool starts;
    bool originating;
    // A line the start logs; none when empty.
    const char* line;
};

TEST_F(AppAgentTransactionsTest, IncomingHeaderDecidesWhetherAndHowTheTransactionStarts) {
    // Declared before the rows and kept alive beside them, because a row stores only the c_str()
    // pointer into this string.
    const std::string invalid = "Correlation Header appId=7 is invalid, txn will use an originating header";
    // A header with just appId=7 names no transaction to continue, so the request starts as an
    // originating one with a warning. Adding btname and bttype gives enough to continue the
    // caller's transaction, and the result is not originating.
    const std::vector<HeaderCase> cases = {
        {"", true, true, ""},
        {"notxdetect=true", false, false, "Not correlating transaction, disabled from the originating tier"},
        {"appId=7", true, true, invalid.c_str()},
        {"appId=7*btname=Checkout*bttype=POCO", true, false, ""},
    };
    for (const HeaderCase& row : cases) {
        SCOPED_TRACE(row.header);
        log->clear();
        void* transaction = start("Checkout", row.header);
        EXPECT_EQ(transaction != nullptr, row.starts);
        if (*row.line != '\0') {
            EXPECT_EQ(exactLines(row.line), 1u);
        }
        // Comparing a const char* with a std::string compares the text, not the addresses. This
        // also proves that the other rows log no such warning.
        EXPECT_EQ(log->count("is invalid, txn will use an originating header"), row.line == invalid ? 1u : 0u);
        if (transaction != nullptr) {
            EXPECT_EQ(context(transaction).isOriginating(), row.originating);
            EXPECT_EQ(context(transaction).state(), BusinessTransactionContext::STARTED);
            stop(transaction);
            EXPECT_FALSE(running(transaction));
        }
    }
}

struct MalformedHeaderCase {
    const char* header;
    // The header disables detection: nothing starts, and nothing is logged at WARN.
    bool disabled;
};

// A calling tier, or any client, may send a number that is none where the header names a hop:
// the request is still monitored, as an originating one, unless the header disabled detection.
TEST_F(AppAgentTransactionsTest, AMalformedHeaderStartsAnOriginatingTransactionUnlessItDisablesDetection) {
    // The first five rows break the tcip list with a non-number, an empty element or a number
    // above the largest unsigned 64-bit value. The next ones break the part of cidto after the
    // colon, or leave it out. The last two show that notxdetect=true wins over a malformed rest,
    // and that its value is read without regard to case.
    const std::vector<MalformedHeaderCase> cases = {
        {"appId=7*btid=5*tcip=x", false},
        {"appId=7*btid=5*tcip=3,x", false},
        {"appId=7*btid=5*tcip=3,", false},
        {"appId=7*btid=5*tcip=,", false},
        {"appId=7*btid=5*tcip=99999999999999999999", false},
        {"appId=7*btid=5*cidfrom=1*cidto=Exacct-2:x*etypeorder=HTTP", false},
        {"appId=7*btid=5*cidfrom=1*cidto=Exacct-2*etypeorder=HTTP", false},
        {"appId=7*btid=5*cidfrom=1*cidto=Exacct-2:*etypeorder=HTTP", false},
        {"appId=7*btname=Checkout*bttype=POCO*cidfrom=1*cidto=Ex:3x*etypeorder=JMS", false},
        {"notxdetect=false*tcip=x", false},
        {"notxdetect=true*tcip=x", true},
        {"notxdetect=TRUE*appId=7*btid=5*cidfrom=1*cidto=Exacct-2:x*etypeorder=HTTP", true},
    };
    for (const MalformedHeaderCase& row : cases) {
        SCOPED_TRACE(row.header);
        log->clear();
        void* transaction = start("Checkout", row.header);
        EXPECT_EQ(transaction == nullptr, row.disabled);
        // The warning quotes the whole header as received, so the expected line is built from the
        // row.
        const std::string warning =
            "Correlation Header " + std::string(row.header) + " is invalid, txn will use an originating header";
        EXPECT_EQ(exactLines(warning), row.disabled ? 0u : 1u);
        EXPECT_EQ(exactLines("Not correlating transaction, disabled from the originating tier"),
                  row.disabled ? 1u : 0u);
        {
            // shouldCreateNewBt() has to reach the same decision from the same header as start()
            // did. It is asked after the line counts are checked, so nothing it might log can
            // disturb them.
            agent::SharedAgentLock held(delegate.lock);
            EXPECT_EQ(agent->shouldCreateNewBt(row.header, held), !row.disabled);
        }
        if (transaction != nullptr) {
            EXPECT_TRUE(context(transaction).isOriginating());
            EXPECT_EQ(context(transaction).state(), BusinessTransactionContext::STARTED);
            stop(transaction);
        }
        // Each row's line comes in a minute of its own.
        parts.time.clock().advance(std::chrono::minutes(1));
    }
}

// Any client may put such a header on every request: its line, which quotes the header, comes a
// few times a minute, and the first of a later minute counts those held back. Every request
// still starts.
TEST_F(AppAgentTransactionsTest, InvalidHeadersAreLoggedAFewTimesAMinuteWithOneCountOfTheHeldBack) {
    constexpr std::size_t kRequests = 100;
    for (std::size_t i = 0; i < kRequests; ++i) {
        // Two different bad headers alternate, so the total expected below shows that they share
        // one allowance per minute instead of having one each.
        void* transaction = start("Checkout", i % 2 == 0 ? "appId=7" : "appId=7*btid=5*tcip=x");
        ASSERT_NE(transaction, nullptr);
        stop(transaction);
    }
    const std::size_t written = agent::RepeatedLineLimit::kDefaultLinesPerMinute;
    EXPECT_EQ(log->count("is invalid, txn will use an originating header"), written);

    parts.time.clock().advance(std::chrono::minutes(1));
    void* later = start("Checkout", "appId=7");
    ASSERT_NE(later, nullptr);
    stop(later);
    // The summary quotes the line's pattern with its placeholder, not a header, because the lines
    // held back carried different headers. The number is the 100 requests less the lines written
    // in the first minute.
    EXPECT_EQ(exactLines("Held back " + std::to_string(kRequests - written) +
                         " lines like \"Correlation Header %1% is invalid, txn will use an originating header\" "
                         "since the last one"),
              1u);
    // Even turns send appId=7, beginning with turn 0, so the lines written in the first minute
    // hold half of them, rounded up, and the later request adds one. With a limit of 5, turns 0, 2
    // and 4 would give 3, and 3 + 1 = 4; the integer form (5 + 1) / 2 + 1 gives the same.
    EXPECT_EQ(exactLines("Correlation Header appId=7 is invalid, txn will use an originating header"),
              (written + 1) / 2 + 1);
}

// A value that does not parse is a caller's too: its line comes a few times a minute, and the
// first of a later minute counts those held back.
TEST_F(AppAgentTransactionsTest, BadHeaderValuesAreLoggedAFewTimesAMinuteWithOneCountOfTheHeldBack) {
    constexpr std::size_t kRequests = 100;
    for (std::size_t i = 0; i < kRequests; ++i) {
        // The value of appId is not a number while btid=5 is, so each request has one value that
        // fails to parse. The request must start all the same.
        void* transaction = start("Checkout", "appId=seven*btid=5");
        ASSERT_NE(transaction, nullptr);
        stop(transaction);
    }
    EXPECT_EQ(log->count("Parse failure in correlation header for "), agent::RepeatedLineLimit::kDefaultLinesPerMinute);

    parts.time.clock().advance(std::chrono::minutes(1));
    void* later = start("Checkout", "appId=seven*btid=5");
    ASSERT_NE(later, nullptr);
    stop(later);
    // Only the end of the summary is matched, so this test leaves the number of lines held back
    // open.
    EXPECT_EQ(log->count("lines like \"Parse failure in correlation header for %1%=\"%2%\"\" since the last one"), 1u);
}

// A header and the answer expected from shouldCreateNewBt(), which is asked directly here without
// starting a transaction.
struct NewChainCase {
    const char* header;
    bool newChain;
};

TEST_F(AppAgentTransactionsTest, NewChainUnlessTheHeaderContinuesThisApplicationAndAccount) {
    // The agent under test belongs to application 7 and account acct-1. A header continues the
    // chain when it carries that application and a btid, and its account is absent, empty or
    // equal; appId=8 or acct-2 begins a new chain. With notxdetect=true the answer is also false,
    // because nothing is to be started at all.
    const std::vector<NewChainCase> cases = {
        {"", true},
        {"notxdetect=true", false},
        {"appId=7", true},
        {"appId=8*btid=5", true},
        {"appId=7*btid=5", false},
        {"appId=7*btid=5*acctguid=", false},
        {"appId=7*btid=5*acctguid=acct-1", false},
        {"appId=7*btid=5*acctguid=acct-2", true},
    };
    agent::SharedAgentLock held(delegate.lock);
    for (const NewChainCase& row : cases) {
        EXPECT_EQ(agent->shouldCreateNewBt(row.header, held), row.newChain) << row.header;
    }
}

TEST_F(AppAgentTransactionsTest, StopWaitsForTheRunningExitCallWhoseStopCompletesIt) {
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction);

    // With an exit call still running, this stop only moves the transaction to the waiting state.
    // The handle stays valid and nothing is reported yet.
    stop(transaction);
    EXPECT_EQ(context(transaction).state(), BusinessTransactionContext::WAITING_FOR_EXIT_CALLS);
    EXPECT_TRUE(running(transaction));
    EXPECT_EQ(log->count("Stopping transaction "), 0u);

    // No second stop() is needed: the end of the last running exit call completes the stop that
    // was asked for earlier, and the report comes at this point.
    stopExitCall(exitCall);
    EXPECT_FALSE(running(transaction));
    EXPECT_EQ(log->count("Stopping transaction "), 1u);

    // The handle must be refused in the same way when the exit call, not stop() itself, completed
    // the transaction.
    expectSecondStopRefused(transaction);
}

TEST_F(AppAgentTransactionsTest, SecondStopOfAStoppedTransactionIsRefused) {
    void* transaction = start();
    // Without exit calls there is nothing to wait for, so the handle leaves the running set within
    // this call.
    stop(transaction);
    EXPECT_FALSE(running(transaction));
    expectSecondStopRefused(transaction);
}

TEST_F(AppAgentTransactionsTest, TransactionStartedBeforeReRegistrationStopsInItsOwnState) {
    void* transaction = start();
    // Holding the first state keeps its memory from being reused, so the address comparisons below
    // cannot match by accident.
    const std::shared_ptr<agent::AppAgentState> first = agent->appAgentState();
    {
        agent::ExclusiveAgentLock held(delegate.lock);
        // Re-registration replaces the agent's current state, hence the exclusive lock. The
        // transaction already running keeps a reference to the state it started in.
        agent->reregister();
    }
    ASSERT_NE(agent->appAgentState(), first);
    EXPECT_EQ(&context(transaction).appAgentState(), first.get());
    // The handle has to be found although the agent's current state is no longer the one that
    // started it; a lookup limited to the current state would refuse it.
    stop(transaction);
    EXPECT_FALSE(running(transaction));
    EXPECT_EQ(log->count("Stopping transaction "), 1u);
}

TEST_F(AppAgentTransactionsTest, DropForgetsTheTransactionAndItsRunningExitCallsWithoutReporting) {
    void* transaction = start();
    void* exitCall = startedHttpCall(transaction);
    {
        agent::SharedAgentLock held(delegate.lock);
        // One call ends both: the running exit call is forgotten along with its transaction, so
        // neither handle is valid afterwards.
        agent->dropBusinessTransaction(transaction);
    }
    EXPECT_EQ(log->count("Dropping BT with correlationHeader "), 1u);
    EXPECT_FALSE(running(transaction));
    EXPECT_FALSE(agent->isValidExitCall(exitCall));
    // A host may still stop the exit call after the drop. The old handle is then refused with a
    // line and does not bring back the dropped transaction's report.
    stopExitCall(exitCall);
    EXPECT_EQ(exactLines("Error in Validation: exit call " + printed(exitCall) + " is invalid"), 1u);
    EXPECT_EQ(log->count("Stopping transaction "), 0u);
}

// A transaction its caller holds stays out of the running set, so its handle is refused there,
// and it ends only through its holder: stopped once its held exit call stops, or dropped
// without a report.
TEST_F(AppAgentTransactionsTest, HeldTransactionEndsOnlyThroughItsHolder) {
    std::shared_ptr<BusinessTransactionContext> stopped;
    std::shared_ptr<BusinessTransactionContext> dropped;
    // Declared outside the first block because the exit call is started there but stopped in the
    // second one, after the transaction's own stop.
    agent::AppAgent::RunningExitCall call;
    {
        agent::SharedAgentLock held(delegate.lock);
        stopped = agent->startHeldBusinessTransaction("Checkout", kEntryPointType, "", "Unknown", held);
        dropped = agent->startHeldBusinessTransaction("Search", kEntryPointType, "", "Unknown", held);
        ASSERT_TRUE(stopped && dropped);
        call = agent->createHeldExitCall(stopped, "HTTP", "", "", "", "", agent::SYNC, false);
        ASSERT_TRUE(call);
        agent->addIdentifyingPropertyToExitCall(call.exitCall, "HOST", "inventory");
        // The call has to be running before the transaction is stopped, otherwise the stop would
        // complete at once and the waiting state below would not be seen.
        agent->startExitCall(call);
    }
    EXPECT_FALSE(running(stopped.get()));
    // The ordinary stop looks the handle up in the running set, does not find it and leaves the
    // transaction as it was.
    stop(stopped.get());
    EXPECT_EQ(stopped->state(), BusinessTransactionContext::STARTED);

    {
        agent::SharedAgentLock held(delegate.lock);
        // The holder's stop follows the same two steps as an ordinary one: it waits for the
        // running exit call, and stopping that call completes and reports the transaction.
        agent->stopHeldBusinessTransaction(*stopped);
        EXPECT_EQ(stopped->state(), BusinessTransactionContext::WAITING_FOR_EXIT_CALLS);
        EXPECT_EQ(log->count("Stopping transaction "), 0u);
        agent->stopExitCall(call);
        EXPECT_EQ(stopped->state(), BusinessTransactionContext::STOPPED);
        EXPECT_EQ(log->count("Stopping transaction "), 1u);
        agent->dropHeldBusinessTransaction(*dropped);
    }
    // The line prints the addresses of the header and the context. Both can still be read here
    // because the test's own shared pointer keeps the context alive after the drop.
    EXPECT_EQ(exactLines("Dropping BT with correlationHeader " + printed(&std::as_const(*dropped).correlationHeader()) +
                         " context " + printed(dropped.get())),
              1u);
    // Still one line, from the transaction that was stopped: the drop added none.
    EXPECT_EQ(log->count("Stopping transaction "), 1u);
}

TEST_F(AppAgentTransactionsTest, HandlesThatAreNotRunningAreRefusedByName) {
    // The address of a local int is not null, yet no context lives there. Each operation has to
    // recognise that from the address alone, since reading it as a context would touch unrelated
    // memory.
    int notATransaction = 0;
    void* stale = &notATransaction;
    const std::string prefix = "Passing invalid transaction context " + printed(stale) + " to ";
    agent::SharedAgentLock held(delegate.lock);
    agent->stopBusinessTransaction(stale);
    agent->dropBusinessTransaction(stale);
    EXPECT_FALSE(agent->addExitCallToTopFrame(stale, stale));
    EXPECT_EQ(agent->createExitCall(stale, "HTTP", "", "", "", false), nullptr);
    EXPECT_EQ(agent->createAsyncCallback(stale, ""), nullptr);
    // The refusals share their wording and differ in the operation named at the end, so each
    // operation must account for exactly one line.
    for (const char* caller : {"stopBusinessTransaction", "dropBusinessTransaction", "addExitCallToTopFrame",
                               "createExitCall", "createAsyncCallback"}) {
        EXPECT_EQ(exactLines(prefix + caller), 1u) << caller;
    }
}

// A refusal line and the call that must cause it. The held lock is passed in because some
// operations require it as an argument; the other rows ignore it.
struct NullHandleCase {
    const char* line;
    std::function<void(agent::AppAgent&, agent::AgentLockHeld)> operation;
};

TEST_F(AppAgentTransactionsTest, NullHandlesAreRefusedWithTheirLine) {
    // Stopping, dropping and adding to the top frame report findTransaction, as the null is caught
    // in the lookup they share. The rest name their own operation, except isSnapshotRequired(),
    // whose line says needSnapshot. Operations with a result return an empty one: false, null, 0
    // or an empty string.
    const std::vector<NullHandleCase> cases = {
        {"Passing null transaction context to findTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.stopBusinessTransaction(nullptr); }},
        {"Passing null transaction context to findTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.dropBusinessTransaction(nullptr); }},
        {"Passing null transaction context to findTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) { EXPECT_FALSE(a.addExitCallToTopFrame(nullptr, &a)); }},
        {"Passing null transaction context to addErrorToTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld lock) {
             a.addErrorToTransaction(nullptr, "E", "m", 500, true, lock);
         }},
        {"Passing null transaction context to needSnapshot",
         [](agent::AppAgent& a, agent::AgentLockHeld) { EXPECT_FALSE(a.isSnapshotRequired(nullptr)); }},
        {"Passing null transaction context to setSnapshotRequired",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.setSnapshotRequired(nullptr); }},
        {"Passing null transaction context to addDataToTransactionSnapshot",
         [](agent::AppAgent& a, agent::AgentLockHeld) {
             a.addDataToTransactionSnapshot(nullptr, agent::SNAPSHOT_DATA_USER_DATA, "k", "v");
         }},
        {"Passing null transaction context to setUrlInTransactionSnapshot",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.setUrlInTransactionSnapshot(nullptr, "/cart"); }},
        {"Passing null transaction context to setHttpParamsInTransactionSnapshot",
         [](agent::AppAgent& a, agent::AgentLockHeld) {
             a.setHttpParamsInTransactionSnapshot(nullptr, "/cart", "GET", 200);
         }},
        {"Passing null transaction context to setStartTimeForBusinessTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.setStartTimeForBusinessTransaction(nullptr, 5); }},
        {"Passing null transaction context to setTimeTakenMillisForBusinessTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.setTimeTakenMillisForBusinessTransaction(nullptr, 5); }},
        {"Passing null transaction context to beginFrameInBusinessTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) {
             EXPECT_EQ(a.beginFrameInBusinessTransaction(nullptr, agent::FrameType::CPP, "C", "m", "f.cpp", 1),
                       nullptr);
         }},
        {"Passing null frame to endFrameInBusinessTransaction",
         [](agent::AppAgent& a, agent::AgentLockHeld) {
             // The agent's own address serves as a transaction that is merely not null, so the
             // null frame is what gets refused.
             EXPECT_FALSE(a.endFrameInBusinessTransaction(&a, nullptr, 1));
         }},
        {"Passing null transaction context to getBusinessTransactionId",
         [](agent::AppAgent& a, agent::AgentLockHeld) { EXPECT_EQ(a.getBusinessTransactionId(nullptr), 0); }},
        {"Passing null transaction context to getBusinessTransactionGuid",
         [](agent::AppAgent& a, agent::AgentLockHeld) { EXPECT_EQ(a.getBusinessTransactionGuid(nullptr), ""); }},
        {"Passing null transaction context to setEumEnabled",
         [](agent::AppAgent& a, agent::AgentLockHeld) { a.setEumEnabled(nullptr, true); }},
    };
    agent::SharedAgentLock held(delegate.lock);
    for (const NullHandleCase& row : cases) {
        log->clear();
        row.operation(*agent, held);
        EXPECT_EQ(exactLines(row.line), 1u) << row.line;
        // Exactly one line in total: the refusal ends the operation, with no further message after
        // it.
        EXPECT_EQ(log->lines().size(), 1u) << row.line;
    }
}

TEST_F(AppAgentTransactionsTest, NullExitCallIsNotAddedToTheTopFrame) {
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);
    // The transaction is a running one, so the refusal can come only from the null exit call.
    EXPECT_FALSE(agent->addExitCallToTopFrame(transaction, nullptr));
    EXPECT_EQ(exactLines("Passing null exit call to addExitCallToTopFrame"), 1u);
}

// An error and the count it must leave on a transaction that has no other error.
struct ErrorCase {
    std::string name;
    int code;
    std::uint64_t errors;
};

TEST_F(AppAgentTransactionsTest, ErrorsOfAStatusCodeTheRulesDisableAreDropped) {
    // One range switches off 404 alone and the other covers 500 to 599. Equal bounds still match
    // their code, so both ends are inclusive. 503 falls in the second range, which is not
    // disabled, and code 0 falls in neither; both are counted.
    com::orrisant::ee::dto::pb::ErrorConfiguration rules;
    auto* notFound = rules.add_httperrorreturncodes();
    notFound->set_name("Not found");
    notFound->set_lowerbound(404);
    notFound->set_upperbound(404);
    notFound->set_disable(true);
    auto* server = rules.add_httperrorreturncodes();
    server->set_name("Server");
    server->set_lowerbound(500);
    server->set_upperbound(599);
    useErrorRules(rules);

    const std::vector<ErrorCase> cases = {
        {"HTTP Error", 404, 0},
        {"HTTP Error", 503, 1},
        {"Payment declined", 0, 1},
    };
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.code);
        // A new transaction for each row keeps the error counts from adding up across rows.
        void* transaction = start();
        addError(transaction, row.name, row.code);
        EXPECT_EQ(context(transaction).processErrors().errorCount, row.errors);
        stop(transaction);
    }
}

// The two results are separate: whether the error is recorded, seen by its log line, and whether
// it counts against the transaction, seen by its error count.
struct LoggedErrorCase {
    const char* name;
    // No rules at all when null.
    std::function<void(com::orrisant::ee::dto::pb::ErrorConfiguration&)> rules;
    bool recorded;
    bool marksTransaction;
};

TEST_F(AppAgentTransactionsTest, ErrorsTheApplicationLoggedFollowTheRulesForLoggedErrors) {
    using Rules = com::orrisant::ee::dto::pb::ErrorConfiguration;
    // Without rules a logged error is recorded but does not mark the transaction, the same as with
    // capture alone switched on. Marking takes the second setting as well. A null entry makes an
    // empty std::function, which the loop tests before calling it.
    const std::vector<LoggedErrorCase> cases = {
        {"no rules", nullptr, true, false},
        {"not captured", [](Rules& rules) { rules.set_captureloggererrorandfatalmessages(false); }, false, false},
        {"captured", [](Rules& rules) { rules.set_captureloggererrorandfatalmessages(true); }, true, false},
        {"captured, marking",
         [](Rules& rules) {
             rules.set_captureloggererrorandfatalmessages(true);
             rules.set_marktransactionaserroronerrormessagelog(true);
         },
         true, true},
    };
    for (const LoggedErrorCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh agent for each row: rules once taken cannot be taken back.
        SetUp();
        if (row.rules) {
            Rules rules;
            row.rules(rules);
            useErrorRules(rules);
        }
        void* transaction = start();
        {
            agent::SharedAgentLock held(delegate.lock);
            agent->addErrorToTransaction(transaction, "Logged error", "logger", "disk full", "at startup", held);
        }
        EXPECT_EQ(log->count("reportError invoked. Name=\"Logged error\""), row.recorded ? 1u : 0u);
        EXPECT_EQ(context(transaction).processErrors().errorCount, row.marksTransaction ? 1u : 0u);
        stop(transaction);
    }
}

TEST_F(AppAgentTransactionsTest, ErrorOfATransactionBeingSnapshottedAsksForACallGraphSample) {
    // An error starts an error snapshot, two per transaction a minute: use them up, so that the
    // plain request's error finds no snapshot to sample for.
    for (int i = 0; i < 2; ++i) {
        // These use the same name as the plain request below, because the allowance of error
        // snapshots is kept for each business transaction.
        void* erring = start("Search");
        addError(erring, "E", 0);
        stop(erring);
    }
    // Read after the two errors above, so any samples they asked for are already in the starting
    // value.
    const int before = parts.delegate.samplings;
    void* sampled = start();
    void* plain = start("Search");
    {
        agent::SharedAgentLock held(delegate.lock);
        agent->setSnapshotRequired(sampled);
        EXPECT_TRUE(agent->isSnapshotRequired(sampled));
        EXPECT_FALSE(agent->isSnapshotRequired(plain));
    }
    EXPECT_EQ(exactLines("Marking transaction " + printed(sampled) + " to require a snapshot"), 1u);
    EXPECT_EQ(exactLines("isSnapshotRequired called for " + printed(sampled) + " result: 1"), 1u);
    EXPECT_EQ(exactLines("isSnapshotRequired called for " + printed(plain) + " result: 0"), 1u);

    // The plain request goes first: the counter has to stay put here, so the rise by one below
    // belongs to the request marked for a snapshot.
    addError(plain, "E", 0);
    EXPECT_EQ(parts.delegate.samplings, before);
    addError(sampled, "E", 0);
    EXPECT_EQ(parts.delegate.samplings, before + 1);
    stop(sampled);
    stop(plain);
}

TEST_F(AppAgentTransactionsTest, FramesAreRecordedOnlyWhileTheTransactionIsSnapshotted) {
    void* transaction = start();
    agent::SharedAgentLock held(delegate.lock);
    // Not yet snapshotted, so no frame is made. The same call succeeds once the transaction is
    // marked, which leaves the mark as the one thing that differs.
    EXPECT_EQ(agent->beginFrameInBusinessTransaction(transaction, agent::FrameType::CPP, "Cart", "add", "cart.cpp", 12),
              nullptr);

    agent->setSnapshotRequired(transaction);
    agent::CallGraphElement* frame =
        agent->beginFrameInBusinessTransaction(transaction, agent::FrameType::CPP, "Cart", "add", "cart.cpp", 12);
    ASSERT_NE(frame, nullptr);
    void* exitCall = agent->createExitCall(transaction, "HTTP", "", "", "", false);
    // The exit call is attached to the frame opened above, which is still the top one. After that
    // frame ends no frame is open, and the same request is refused.
    EXPECT_TRUE(agent->addExitCallToTopFrame(transaction, exitCall));
    EXPECT_TRUE(agent->endFrameInBusinessTransaction(transaction, frame, 3));
    EXPECT_FALSE(agent->addExitCallToTopFrame(transaction, exitCall, 4));
}

TEST_F(AppAgentTransactionsTest, TimeOverridesReachTheTransaction) {
    void* transaction = start();
    agent->setStartTimeForBusinessTransaction(transaction, 1'000);
    // The test never moves the clock, so the 250 ms read back while the transaction is still
    // running can come only from this override.
    agent->setTimeTakenMillisForBusinessTransaction(transaction, 250);
    EXPECT_EQ(context(transaction).getBtStartTime(), 1'000);
    EXPECT_EQ(context(transaction).getBtTimeMillis(), 250);
}

TEST_F(AppAgentTransactionsTest, UrlAndHttpParamsReachTheTransaction) {
    void* transaction = start();
    {
        agent::ExclusiveAgentLock held(delegate.lock);
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::HTTPRequestDataGathererConfig> configs;
        *configs.Add() = httpDataGatherer(3, true, true);
        agent->appAgentState()->businessTransactionRegistry->onHttpDataGathererConfig(configs);
        // The same id as the gatherer registered just above. The registry learns the gatherer
        // first, then this business transaction is told to use it.
        const std::vector<std::int64_t> ids = {3};
        context(transaction)
            .businessTransaction()
            ->updateDataGathererIds(google::protobuf::RepeatedField<std::int64_t>(ids.begin(), ids.end()));
    }
    agent::SharedAgentLock held(delegate.lock);
    agent->setUrlInTransactionSnapshot(transaction, "/cart");
    EXPECT_EQ(context(transaction).snapshotUrl(), "/cart");
    // A later URL replaces the earlier one, so /cart gives way to /orders.
    agent->setHttpParamsInTransactionSnapshot(transaction, "/orders", "PUT", 201);
    EXPECT_EQ(context(transaction).snapshotUrl(), "/orders");
    EXPECT_EQ(context(transaction).httpMethod(), "PUT");
    EXPECT_EQ(context(transaction).httpResponseCode(), 201);
}

// A header with the id and guid that the running transaction must report for it.
struct IdentityCase {
    const char* header;
    std::int64_t id;
    const char* guid;  // null: a fresh one
};

TEST_F(AppAgentTransactionsTest, IdAndGuidComeFromTheTransactionAndTheRequest) {
    // Without a header the transaction has no id from the controller yet and reports 0. The second
    // row continues a known transaction, so its id 5 and the guid req-9 are taken from the header.
    const std::vector<IdentityCase> cases = {
        {"", 0, nullptr},
        {"appId=7*btid=5*acctguid=acct-1*guid=req-9", 5, "req-9"},
    };
    for (const IdentityCase& row : cases) {
        SCOPED_TRACE(row.header);
        void* transaction = start("Checkout", row.header);
        ASSERT_NE(transaction, nullptr);
        EXPECT_EQ(agent->getBusinessTransactionId(transaction), row.id);
        const std::string guid = agent->getBusinessTransactionGuid(transaction);
        if (row.guid != nullptr) {
            EXPECT_EQ(guid, row.guid);
        } else {
            // A fresh guid differs each time, so only its length is checked: 32 hexadecimal digits
            // and 4 hyphens make 36 characters.
            EXPECT_EQ(guid.size(), 36u);
        }
        agent->setEumEnabled(transaction, true);
        EXPECT_TRUE(context(transaction).eumEnabled());
        stop(transaction);
    }
}

// Rules that name every request of the entry point type whose path starts with /orders "Orders".
std::unique_ptr<velanor::pb::Config::RuleArr> ordersRule() {
    namespace cfg = velanor::pb::Config;
    auto rules = std::make_unique<cfg::RuleArr>();
    cfg::Rule& rule = *rules->add_rules();
    rule.set_type(cfg::Rule::TX_MATCH_RULE);
    rule.mutable_summary()->set_name("Orders");
    rule.mutable_txmatchrule()->set_type(cfg::TxMatchRule::CUSTOM);
    cfg::TxCustomRule& custom = *rule.mutable_txmatchrule()->mutable_txcustomrule();
    custom.set_type(cfg::TxCustomRule::INCLUDE);
    // Has to be the entry point type the naming test asks with, or the rule would not apply
    // whatever the path.
    custom.set_txentrypointtype(kEntryPointType);
    cfg::MatchCondition& condition = *custom.add_matchconditions();
    condition.set_type(cfg::MatchCondition::HTTP);
    velanor::pb::Common::StringMatchCondition& uri = *condition.mutable_httpmatch()->mutable_uri();
    // With this prefix /orders/1 matches and /cart does not, which gives the naming test one path
    // of each kind.
    uri.set_type(velanor::pb::Common::StringMatchCondition::STARTS_WITH);
    uri.add_matchstrings("/orders");
    return rules;
}

agent::RequestDataFunction requestFor(const std::string& path) {
    // The path is captured by value because the function is called after the argument may be gone.
    // It answers REQUEST with PATH or METHOD and returns an empty map for anything else. The key
    // is tested for null before it becomes a string; the category is not, so it must never be
    // null.
    return [path](const char* category, const char* key) {
        std::unordered_map<std::string, std::string> data;
        if (std::string(category) == "REQUEST" && key != nullptr && std::string(key) == "PATH") {
            data["PATH"] = path;
        }
        if (std::string(category) == "REQUEST" && key != nullptr && std::string(key) == "METHOD") {
            data["METHOD"] = "GET";
        }
        return data;
    };
}

// End-user monitoring switched on for every request but the cart's GET requests.
com::orrisant::ee::dto::pb::EUMConfiguration eumOutsideTheCart() {
    com::orrisant::ee::dto::pb::EUMConfiguration configuration;
    configuration.set_enabled(true);
    auto& cart = *configuration.add_btexcluderules();
    // The exclusion names both a method and a pattern anchored at the start of the path. A GET of
    // /cart meets both, while /orders/1 fails the pattern and stays monitored.
    cart.set_httpmethod("GET");
    cart.mutable_uri()->set_matchtype("REGEX");
    cart.mutable_uri()->set_matchpattern("^/cart");
    return configuration;
}

// The setup of one naming request and its three results: the returned name and the two flags
// written through references.
struct NamingCase {
    const char* name;
    bool enabled;
    bool withRules;
    bool withEum;
    const char* path;
    bool excluded;
    const char* btName;
    bool eumEnabled;
};

TEST_F(AppAgentTransactionsTest, RequestsAreNamedByTheCurrentRulesOnlyWhileEnabled) {
    // Naming and end-user monitoring are decided separately. A request can be excluded for lack of
    // rules and still have monitoring on, or be named Orders with monitoring off. The /cart row
    // loses both, for different reasons: no naming rule matches it, and the monitoring exclusion
    // does.
    const std::vector<NamingCase> cases = {
        {"not enabled", false, true, true, "/orders/1", true, "", true},
        {"no rules", true, false, true, "/orders/1", true, "", true},
        {"named", true, true, true, "/orders/1", false, "Orders", true},
        {"named without end-user monitoring", true, true, false, "/orders/1", false, "Orders", false},
        {"no rule applies", true, true, true, "/cart", true, "", false},
    };
    for (const NamingCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh agent for each row, so that naming rules and monitoring settings given to one
        // row do not carry over to the next.
        startAgent();
        {
            // The setup has its own scope so that the exclusive lock is released before the shared
            // one is taken below.
            agent::ExclusiveAgentLock held(delegate.lock);
            agent->appAgentState()->enabled = row.enabled;
            if (row.withRules) {
                agent->appAgentState()->setNamingRules(ordersRule(), parts.delegate);
            }
            if (row.withEum) {
                agent->appAgentState()->eumManager->updateConfig(eumOutsideTheCart());
            }
        }
        agent::SharedAgentLock held(delegate.lock);
        // Starts as the opposite of the expected value, so a call that left the flag unwritten
        // would fail the check.
        bool excluded = !row.excluded;
        // Left alone while the agent is not enabled.
        bool eumEnabled = true;
        EXPECT_EQ(agent->getBusinessTransactionName(kEntryPointType, requestFor(row.path), excluded, eumEnabled, held),
                  row.btName);
        EXPECT_EQ(excluded, row.excluded);
        EXPECT_EQ(eumEnabled, row.eumEnabled);
        // The line comes only with a name, so excluded requests must leave no trace of one.
        EXPECT_EQ(exactLines("Named business transaction with entry point POCO as Orders"), row.excluded ? 0u : 1u);
    }
}

}  // namespace
}  // namespace test
}  // namespace vln
