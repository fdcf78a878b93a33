/*
 * Takes backends through their life in a BackendRegistry: discovered by an exit call, sent in
 * registration requests, then moved on by the controller's answers to registered, resolved,
 * re-resolved, invalid or removed. Records from the controller are matched to backends by
 * identity, meaning type, subtype and properties, while polls and deletions work by the id the
 * controller gave. So a test first discovers a backend, then answers with a record of the same
 * host, and only then polls, resolves or deletes. Outcomes are read from the backend's state, its
 * destination text, the next registration request and the log.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/backends/SelfResolutionManager.h"
#include "tests/agent/backends/PropertiesOf.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using Record = Backend::Record;
using Records = BackendRegistry::Records;

// The controller's record of the backend of that host, with the ids given (0 leaves one out).
Record recordOf(const std::string& host, std::int64_t backendId, std::int64_t componentId = 0,
                std::int64_t applicationId = 0) {
    Record record;
    auto* identity = record.mutable_resolutioninfo();
    // Type, subtype and the single HOST property have to equal what Registry::discover passes.
    // With any difference the record would describe another backend, and the answer would miss the
    // one under test.
    identity->set_exitpointtype("HTTP");
    identity->set_exitpointsubtype("HTTP");
    auto* pair = identity->add_properties();
    pair->set_name("HOST");
    pair->set_value(host);
    // Without an id the parent message stays unset instead of holding a 0, which is how the tests
    // build a record that names a backend only by its identity.
    if (backendId != 0) {
        record.mutable_parent()->set_id(backendId);
    }
    // A 0 in both of these means not resolved: recordOf("h", 41) leaves the backend REGISTERED,
    // whereas a component of 8 or an application of 55 resolves it.
    record.set_applicationcomponentid(componentId);
    record.set_destinationapplicationid(applicationId);
    return record;
}

Records listOf(std::initializer_list<Record> records) {
    // Each record is copied into the repeated field, because the elements of an initializer list
    // are const and cannot be moved out.
    Records list;
    for (const Record& record : records) {
        *list.Add() = record;
    }
    return list;
}

google::protobuf::RepeatedField<std::int64_t> idsOf(std::initializer_list<std::int64_t> ids) {
    google::protobuf::RepeatedField<std::int64_t> list;
    for (const std::int64_t id : ids) {
        list.Add(id);
    }
    return list;
}

// Shows through the text which kind of resolution a backend has. With id 41 and no resolution it
// gives "{[UNRESOLVED][41]}", application 55 gives "App:55", a federated entity 7 gives "ExApp:7",
// and component 8 gives the bare "8".
std::string destinationOf(const Backend& backend) {
    return backend.generateDestination("{[UNRESOLVED][%1%]}", "%1%", "App:%1%", "ExApp:%1%");
}

// A fresh agent state's backend registry.
class Registry {
public:
    std::shared_ptr<Backend> discover(const std::string& host) {
        // The host doubles as the display name, so the names in a registration request tell which
        // hosts were sent. A second call for the same host returns the existing backend.
        return registry.getOrCreateBackend({"HTTP", "HTTP", test::propertiesOf({{"HOST", host}}), host, false});
    }

    // Looks up without creating and gives null for a host that is not in the table, so checking
    // for a backend does not change what is checked.
    std::shared_ptr<Backend> find(const std::string& host) {
        return registry.getBackend({"HTTP", "HTTP", test::propertiesOf({{"HOST", host}}), host, false});
    }

    // The display names of the backends one registration request carries.
    std::vector<std::string> registrationRequest() {
        Records list;
        registry.registerBackends(list);
        std::vector<std::string> names;
        for (const Record& record : list) {
            names.push_back(record.displayname());
        }
        // Sorted so that the expectations do not depend on the order in which the registry walks
        // its backends.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The lists go by position: resolved, registered, unregistered, invalid. All four have the
    // same type, so a swapped pair compiles and only shows up as a wrong state.
    void answer(const Records& resolved, const Records& registered, const Records& unregistered = {},
                const Records& invalid = {}) {
        registry.onBackendsRegistered(resolved, registered, unregistered, invalid);
    }

    test::CapturingLogger& log() { return state.capturedLog(); }

    // Has to stay in front of the two references, because members are initialised in the order of
    // their declaration and both references are bound to objects that the state holds.
    test::TestAppAgentState state;
    BackendRegistry& registry = *state.backendRegistry;
    SelfResolutionManager& selfResolution = *state.selfResolutionManager;
};

// Inheriting from Registry lets the tests call discover() and answer() directly, and keeping it a
// class of its own lets a test create further registries as locals. GoogleTest builds a new
// fixture for each test, so each one starts with an empty registry.
class BackendRegistryRegistrationTest : public ::testing::Test, protected Registry {};

TEST_F(BackendRegistryRegistrationTest, ADiscoveredBackendIsSentUntilAnAnswerNamesIt) {
    discover("a");
    discover("b");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), registrationRequest());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), registrationRequest()) << "sent again without an answer";

    // While the agent is disabled the registry reports nothing to send, although "a" and "b" are
    // both still waiting. The flag goes back on so that the later requests show them again.
    state.enabled = false;
    EXPECT_TRUE(registrationRequest().empty());
    EXPECT_FALSE(registry.hasUnRegisteredBackends());
    state.enabled = true;

    // Only "a" is named in the answer, so "b" stays in the next request. Being sent is not enough
    // to stop a backend from being sent again.
    answer({}, listOf({recordOf("a", 41)}));
    EXPECT_EQ(std::vector<std::string>{"b"}, registrationRequest());
    EXPECT_EQ(2u, registry.numDiscoveredBackends()) << "registered but unresolved still counts";
    answer(listOf({recordOf("b", 42, 8)}), {});
    EXPECT_TRUE(registrationRequest().empty());
    EXPECT_FALSE(registry.hasUnRegisteredBackends());
    // "b" now belongs to component 8 and drops out of the count, which leaves "a", registered but
    // not resolved.
    EXPECT_EQ(1u, registry.numDiscoveredBackends());

    // Without the identity no backend can be found for the record. Its display name serves only to
    // tell in the log which record was passed over.
    Record withoutIdentity = recordOf("c", 43);
    withoutIdentity.clear_resolutioninfo();
    withoutIdentity.set_displayname("c");
    answer({}, listOf({withoutIdentity}));
    EXPECT_TRUE(log().contains("Backend c has no resolution info"));
}

// The list a record arrives in does not settle the state alone: a record in the registered list
// that already carries a component leads to the same state as one in the resolved list.
TEST_F(BackendRegistryRegistrationTest, EachListOfTheRegistrationAnswerLeadsToItsState) {
    // An empty destination means that the row does not check one, as for the two rows whose
    // backend leaves the table.
    struct Case {
        std::string name;
        std::function<void(Registry&)> answer;
        Backend::BackendState state;
        bool stillInTable;
        std::string destination;
    };
    const std::vector<Case> cases = {
        {"registered", [](Registry& r) { r.answer({}, listOf({recordOf("h", 41)})); }, Backend::REGISTERED, true,
         "{[UNRESOLVED][41]}"},
        {"registered with a component", [](Registry& r) { r.answer({}, listOf({recordOf("h", 41, 8)})); },
         Backend::RESOLVED_NOT_CALLED, true, "8"},
        {"resolved to an application", [](Registry& r) { r.answer(listOf({recordOf("h", 41, 0, 55)}), {}); },
         Backend::RESOLVED_NOT_CALLED, true, "App:55"},
        {"unregistered", [](Registry& r) { r.answer({}, {}, listOf({recordOf("h", 41)})); }, Backend::DISCOVERED, false,
         ""},
        {"invalid", [](Registry& r) { r.answer({}, {}, {}, listOf({recordOf("h", 41)})); }, Backend::INVALID, false,
         ""},
    };
    for (const Case& c : cases) {
        // A separate registry for each row, so that host "h" always starts undiscovered. The one
        // inherited by the fixture is not touched.
        Registry r;
        // Holding the pointer keeps the backend alive after the registry has dropped it, so that
        // its final state can still be read.
        const std::shared_ptr<Backend> held = r.discover("h");
        c.answer(r);
        EXPECT_EQ(c.state, held->state()) << c.name;
        // Covers both directions in one check: a backend that stays has to be the same object, and
        // one that was removed must not be found again.
        EXPECT_EQ(c.stillInTable, r.find("h") == held) << c.name;
        EXPECT_TRUE(r.registrationRequest().empty()) << c.name;
        if (!c.destination.empty()) {
            EXPECT_EQ(c.destination, destinationOf(*held)) << c.name;
        }
        if (!c.stillInTable) {
            // Being unregistered or invalid does not bar the host. The next call gets a new object
            // that starts at DISCOVERED and is sent for registration, while the old object keeps
            // its last state.
            const std::shared_ptr<Backend> fresh = r.discover("h");
            EXPECT_NE(held, fresh) << c.name << ": the next call discovers it anew";
            EXPECT_EQ(Backend::DISCOVERED, fresh->state()) << c.name;
            EXPECT_EQ(std::vector<std::string>{"h"}, r.registrationRequest()) << c.name;
        }
    }
}

// Discovery alone does not count as a call. The resolved backend stays in RESOLVED_NOT_CALLED and
// registers no metrics until associateExitCallWithBackend is called for the same identity, which
// moves it on to RESOLVED.
TEST_F(BackendRegistryRegistrationTest, ABackendResolvedWithoutCallersWaitsForItsFirstCall) {
    const auto held = discover("h");
    answer(listOf({recordOf("h", 41, 8)}), {});
    EXPECT_EQ(Backend::RESOLVED_NOT_CALLED, held->state());
    EXPECT_FALSE(held->shouldRegisterMetrics());
    registry.associateExitCallWithBackend({"HTTP", "HTTP", test::propertiesOf({{"HOST", "h"}}), "h", false}, nullptr);
    EXPECT_EQ(Backend::RESOLVED, held->state());
}

TEST_F(BackendRegistryRegistrationTest, TheConfigurationPollAsksForRegisteredBackendsUntilATierIsNamed) {
    const auto held = discover("h");
    answer({}, listOf({recordOf("h", 41)}));
    EXPECT_EQ(std::vector<std::int64_t>{41}, registry.getUnresolvedBackends());

    // The map goes from backend id to tier id, and spelling out its type selects this overload
    // over the one that takes records. A tier of -1 gives a log line and leaves the backend
    // REGISTERED, and the unknown id 99 does not disturb it.
    registry.updateUnresolvedBackends(std::map<std::int64_t, std::int64_t>{{41, -1}, {99, 5}});
    EXPECT_TRUE(log().contains("Backend with id 41 was not mapped to any tier. Could be that it was deleted"));
    EXPECT_EQ(Backend::REGISTERED, held->state());
    registry.updateUnresolvedBackends(std::map<std::int64_t, std::int64_t>{{41, -4}, {41, 0}});
    EXPECT_EQ(std::vector<std::int64_t>{41}, registry.getUnresolvedBackends()) << "asked about again";

    // A positive tier resolves the backend, and its destination becomes the bare tier id. It goes
    // to RESOLVED at once, without the waiting state that a resolved registration answer leads to.
    registry.updateUnresolvedBackends(std::map<std::int64_t, std::int64_t>{{41, 3}});
    EXPECT_EQ(Backend::RESOLVED, held->state());
    EXPECT_EQ("3", destinationOf(*held));
    EXPECT_TRUE(registry.getUnresolvedBackends().empty());
    // Resolving takes the backend off the list to ask about but not out of the look-up by id,
    // which a later deletion needs.
    EXPECT_EQ(held, registry.getRegisteredBackend(41)) << "still known by its id";
}

TEST_F(BackendRegistryRegistrationTest, AGoneRegisteredBackendIsForgottenByThePoll) {
    discover("h");
    answer({}, listOf({recordOf("h", 41)}));
    // A weak pointer, because a shared one held by the test would keep the backend alive and hide
    // the case this test is about.
    std::weak_ptr<Backend> gone = find("h");
    answer({}, {}, listOf({recordOf("h", 0)}));
    // Passes only if the table held the last owner. The entry under id 41 must therefore refer to
    // the backend without owning it.
    ASSERT_TRUE(gone.expired());
    // The unregistration carried no id, so the registered entry of 41 outlived its backend.
    EXPECT_TRUE(registry.getUnresolvedBackends().empty());
    // The poll itself finds the dead entry, reports it and drops it, so the look-up by id that
    // follows gives null.
    EXPECT_TRUE(log().contains("Memory for registered but unresolved backend, with id 41, is already released."));
    EXPECT_EQ(nullptr, registry.getRegisteredBackend(41));
}

TEST_F(BackendRegistryRegistrationTest, TheConfigurationAnswerRegistersResolvesAndReresolves) {
    velanor::pb::Agent::AgentConfigResponse response;
    auto* info = response.add_resolvedbackends();
    info->set_backendid(41);
    *info->mutable_noderesolutioninfo() = recordOf("h", 0).resolutioninfo();
    // The ids run from 77 to 10076, which makes exactly 10000 entries without an identity. The
    // single log line names the first of them, 77, and the count.
    for (std::int64_t unknown = 77; unknown < 10077; ++unknown) {
        response.add_resolvedbackends()->set_backendid(unknown);
    }
    registry.onRegisteredButUnresolvedBackendConfig(response.resolvedbackends());
    const auto held = find("h");
    ASSERT_NE(nullptr, held) << "a backend the agent never saw is created";
    EXPECT_EQ(Backend::REGISTERED, held->state());
    EXPECT_EQ(41, held->backendId());
    // Ten thousand ids without resolution make one line, not ten thousand.
    EXPECT_EQ(1u, log().count("has no resolution info"));
    EXPECT_TRUE(log().contains("Resolved backend 77 has no resolution info (10000 of this answer have none)"));

    // One answer covers both cases: "h" is known under id 41 and gets resolved to application 55,
    // while "new" is created on the spot and resolved to component 9.
    registry.updateUnresolvedBackends(listOf({recordOf("h", 41, 0, 55), recordOf("new", 50, 9)}));
    EXPECT_EQ(Backend::RESOLVED, held->state()) << "it was registered-unresolved";
    EXPECT_EQ("App:55", destinationOf(*held));
    ASSERT_NE(nullptr, find("new"));
    EXPECT_EQ("9", destinationOf(*find("new")));

    // Carries neither a component nor an application. Such a record is only logged and does not
    // undo a resolution the backend already has.
    Record notYet = recordOf("h", 41);
    registry.updateUnresolvedBackends(listOf({notYet}));
    EXPECT_TRUE(log().contains("is not yet resolved by controller"));
    EXPECT_EQ(Backend::RESOLVED, held->state());

    Record reresolved = recordOf("h", 41);
    // This flag, and not the missing component, turns the record into a re-resolution. The
    // destination falls back to the unresolved form with id 41, so application 55 is no longer
    // named.
    reresolved.mutable_resolutioninfo()->set_donotresolve(true);
    reresolved.mutable_resolutioninfo()->set_donotresolvereason("message queue");
    registry.updateUnresolvedBackends(listOf({reresolved}));
    EXPECT_EQ(Backend::RERESOLVED, held->state());
    EXPECT_EQ("{[UNRESOLVED][41]}", destinationOf(*held));
    EXPECT_TRUE(log().contains("Backend h is re-resolved due to message queue"));
}

TEST_F(BackendRegistryRegistrationTest, AFederatedResolutionNamesTheOtherAccountsApplication) {
    const auto held = discover("h");
    BackendRegistry::FederatedResolutions resolutions;
    auto* pending = resolutions.Add();
    *pending->mutable_unresolvedbackendcallinfo() = recordOf("h", 41);
    pending->mutable_federatedbackendresolution()->set_acctguid("acct2");
    // Adding a second element leaves the pointer to the first one valid, because a repeated
    // message field keeps its elements in separate objects. The test goes on filling in the first
    // through that pointer below. This second element has an application id but no account and no
    // backend.
    resolutions.Add()->mutable_federatedbackendresolution()->set_appid("1");
    registry.updateFederatedResolvedBackends(resolutions);
    EXPECT_TRUE(log().contains("federated backend HTTP/HTTP is not yet resolved by controller"));
    EXPECT_EQ(Backend::DISCOVERED, held->state());

    // An account alone was not enough. With the application id added the same message resolves the
    // backend, and the destination is built from the entity id 7, not from the application id 66.
    pending->mutable_federatedbackendresolution()->set_appid("66");
    pending->mutable_federatedbackendresolution()->set_federatedapplicationentityid(7);
    registry.updateFederatedResolvedBackends(resolutions);
    EXPECT_EQ(Backend::FEDERATED_RESOLVED, held->state());
    EXPECT_EQ("acct2", held->federatedAcctGuid());
    EXPECT_EQ("66", held->federatedAppId());
    EXPECT_EQ("ExApp:7", destinationOf(*held));
    EXPECT_TRUE(registrationRequest().empty());
    EXPECT_EQ(nullptr, registry.getRegisteredBackend(41)) << "not among the known backends";
}

TEST_F(BackendRegistryRegistrationTest, DeletionRemovesBackendsTheControllerGaveAnId) {
    const auto registered = discover("r");
    const auto resolved = discover("s");
    discover("unsent");
    // Puts one backend into each of the states deletion has to handle, registered under 41 and
    // resolved under 42. "unsent" has no id, and 43 was never given out.
    answer(listOf({recordOf("s", 42, 3)}), listOf({recordOf("r", 41)}));
    registry.deleteBackends(idsOf({41, 42, 43}));
    EXPECT_NE(registered, find("r"));
    EXPECT_NE(resolved, find("s"));
    EXPECT_TRUE(log().contains("Deleted backend with id 41"));
    EXPECT_TRUE(log().contains("Deleted backend with id 42"));
    EXPECT_TRUE(log().contains("Could not find backend to delete with id 43, perhaps was already deleted"));
    EXPECT_TRUE(registry.getUnresolvedBackends().empty());
    EXPECT_NE(nullptr, find("unsent")) << "deletion works only through the controller's ids";
    EXPECT_EQ(Backend::REGISTERED, registered->state()) << "a deleted backend keeps its state";

    // A known backend gone before its deletion.
    discover("gone");
    answer(listOf({recordOf("gone", 44, 3)}), {});
    // Removes "gone" from the table, so the answer that follows, with id 45, has to create the
    // backend again from its record alone.
    registry.deleteBackends(idsOf({44}));
    answer(listOf({recordOf("gone", 45, 3)}), {});
    // Without an id in the record the table entry goes but the one under 45 stays. Deleting 45
    // then meets an id whose backend no longer exists and writes both log lines.
    answer({}, {}, listOf({recordOf("gone", 0)}));
    registry.deleteBackends(idsOf({45}));
    EXPECT_TRUE(log().contains("Known backend for deletion with ID 45 is missing"));
    EXPECT_TRUE(log().contains("Could not find backend to delete with id 45, perhaps was already deleted"));
}

// A backend made without a name is registered under the name a later call gives it, and keeps
// that name whatever the controller's records or later calls say.
TEST_F(BackendRegistryRegistrationTest, ABackendNamedByALaterCallIsRegisteredUnderThatName) {
    const auto held = discover("h");
    const ExitCallProperties unnamed{"HTTP", "HTTP", test::propertiesOf({{"HOST", "u"}}), "", false};
    const auto later = registry.getOrCreateBackend(unnamed);
    ASSERT_EQ("", later->displayName()) << "without rules nothing names an HTTP call";
    ExitCallProperties named = unnamed;
    named.displayName = "orders";
    // The display name is not part of the identity, so the named call finds the same backend and
    // fills in its empty name. The call after it brings "again", which is ignored because a name
    // is already set.
    EXPECT_EQ(later, registry.getOrCreateBackend(named));
    named.displayName = "again";
    registry.getOrCreateBackend(named);
    EXPECT_EQ("orders", later->displayName());
    EXPECT_EQ((std::vector<std::string>{"h", "orders"}), registrationRequest());

    Record renamed = recordOf("u", 41);
    renamed.set_displayname("controller's name");
    answer({}, listOf({renamed}));
    EXPECT_EQ(Backend::REGISTERED, later->state());
    EXPECT_EQ("orders", later->displayName());
    // Taken after the first registration, so that the count only covers the repeated records
    // below.
    const std::uint64_t changes = later->changeCount();
    Record same = recordOf("u", 41);
    same.set_displayname("orders");
    // Sends the known record twice, once with the backend's own name and once with none. Neither
    // may count as a change, or every repeated answer would look like news to whoever watches the
    // count.
    answer({}, listOf({same, recordOf("u", 41)}));
    EXPECT_EQ(changes, later->changeCount()) << "the same record, named as the backend or not, changes nothing";
    // namedRecord() gives the controller's record with the backend's own display name in it, so
    // the name the controller sent does not show here.
    EXPECT_EQ("orders", later->namedRecord().displayname());
    EXPECT_EQ(41, later->namedRecord().parent().id());
    EXPECT_EQ("h", held->namedRecord().displayname());
}

// An exit call may name a backend while the exit calls of other threads read its ids, as their
// metric containers do when they register, without the registry's guard: the naming must write
// nothing they read (ThreadSanitizer reports it otherwise), and they see the ids whole.
TEST_F(BackendRegistryRegistrationTest, NamingABackendLeavesWhatOtherThreadsReadUnwritten) {
    // Whether the two threads really overlap depends on scheduling, so the race is tried with
    // twenty backends. Each has its own host and id, since all rounds share one registry.
    constexpr int kBackends = 20;
    for (int round = 0; round < kBackends; ++round) {
        const std::string host = "u" + std::to_string(round);
        const std::int64_t id = 100 + round;
        const ExitCallProperties unnamed{"HTTP", "HTTP", test::propertiesOf({{"HOST", host}}), "", false};
        const auto backend = registry.getOrCreateBackend(unnamed);
        // The id has to be in place before the threads start. From then on it must not change, so
        // any other value the reader sees is an error.
        answer({}, listOf({recordOf(host, id)}));
        ASSERT_EQ(Backend::REGISTERED, backend->state());
        ASSERT_EQ("", backend->displayName());

        ExitCallProperties named = unnamed;
        named.displayName = "orders-" + std::to_string(round);
        // Both threads spin on this flag, so neither gets a head start from the time it takes to
        // create the other.
        std::atomic<bool> go{false};
        std::atomic<bool> namedYet{false};
        // Plain bools are enough: only the reader writes them, and this thread looks at them after
        // join(), which orders the accesses.
        bool idsWhole = true;
        bool namesWhole = true;
        std::thread reader([&] {
            while (!go.load()) {
            }
            // At least one read before the flag, so that some reads are not ordered after the naming.
            do {
                idsWhole = idsWhole && backend->hasBackendId() && backend->backendId() == id &&
                           backend->reportMetrics() &&
                           destinationOf(*backend) == "{[UNRESOLVED][" + std::to_string(id) + "]}" &&
                           !backend->record().resolutioninfo().donotresolve();
                const std::string name = backend->displayName();
                // The name may change during the loop, but only in one step from empty to
                // complete. A text in between would mean that the reader saw a half-written name.
                namesWhole = namesWhole && (name.empty() || name == named.displayName);
            } while (!namedYet.load());
        });
        std::thread namer([&] {
            while (!go.load()) {
            }
            registry.associateExitCallWithBackend(named, nullptr);
            // Set after the naming, so the reader goes on through the whole of it and stops only
            // once the name is in place.
            namedYet = true;
        });
        go = true;
        reader.join();
        namer.join();
        EXPECT_TRUE(idsWhole) << host;
        EXPECT_TRUE(namesWhole) << host;
        EXPECT_EQ(named.displayName, backend->displayName());
    }
}

// A thread tries the backend it found last before it searches the table: that backend must not
// be found once it left the table, nor by a look-up in another registry.
TEST_F(BackendRegistryRegistrationTest, ALookUpFindsNeitherARemovedBackendNorAnotherRegistrysOne) {
    const auto first = discover("a");
    EXPECT_EQ(first, find("a"));
    // "first" is still held here, so the backend object lives on outside the table. A remembered
    // pointer would still lead to it, and the look-up has to notice the removal itself. Holding it
    // also keeps its address from being reused, which makes the comparison with "second"
    // meaningful.
    answer({}, {}, listOf({recordOf("a", 41)}));
    EXPECT_EQ(nullptr, find("a"));
    const auto second = discover("a");
    EXPECT_NE(first, second);
    EXPECT_EQ(second, find("a"));

    // Same thread and same identity but another table. The look-ups alternate between the two
    // registries, so that each one follows a hit in the other.
    Registry other;
    const auto ofOther = other.discover("a");
    EXPECT_NE(second, ofOther);
    EXPECT_EQ(second, find("a"));
    EXPECT_EQ(ofOther, other.find("a"));
    EXPECT_EQ(nullptr, other.find("b"));
}

// A self-resolved id is confirmed by the record that resolves it, whether it comes with the
// registration answer or the configuration answer; before, the registration answer confirmed
// the id the backend had before (none), and the id went out for ever.
TEST_F(BackendRegistryRegistrationTest, AResolutionConfirmsTheSelfResolvedIdOfItsRecord) {
    selfResolution.addIncomingBackendId(41);
    selfResolution.addIncomingBackendId(50);
    selfResolution.addIncomingBackendId(60);
    google::protobuf::RepeatedField<std::int64_t> sent;
    // Moves the three queued ids into the outgoing list. From here they count as sent and wait for
    // confirmation, which is what the last two checks look at.
    selfResolution.updateSelfResolvedBackends(sent);
    ASSERT_EQ(3, sent.size());

    // Each id is confirmed by a different path: 41 by the registration answer, 50 by a
    // configuration answer with a component, and 60 by a record that forbids resolution. The last
    // one counts because it settles the id as well.
    answer(listOf({recordOf("a", 41, 5)}), {});
    registry.updateUnresolvedBackends(listOf({recordOf("b", 50, 5)}));
    Record reresolved = recordOf("c", 60);
    reresolved.mutable_resolutioninfo()->set_donotresolve(true);
    registry.updateUnresolvedBackends(listOf({reresolved}));
    // Both checks are needed: an id that was put back in the queue to be sent again would pass the
    // check for sent ids alone.
    EXPECT_FALSE(selfResolution.hasQueuedBackendIds());
    EXPECT_FALSE(selfResolution.hasSentBackendIds());
}

}  // namespace
}  // namespace agent
}  // namespace vln
