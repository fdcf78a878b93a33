/*
 * Carries section time stamps from configuration responses into later requests, driven by one
 * table whose row index is also the index into the caller's stamp array. Each row knows how to
 * read its stamp from a response, which values may replace the held one, and how to write it into
 * a request. An update walks the table over a response and stores what the row's rule accepts;
 * populating walks it again and writes the held stamps out. Nothing is kept here between calls, so
 * threads sharing one stamp array must do their own locking.
 */
#include "agent/http/ConfigSectionTimestamps.h"

#include <optional>

#include "AppAgentConfigRequest.pb.h"

namespace vln {
namespace agent {
namespace http {

namespace {

using velanor::pb::Agent::AgentConfigRequest;
using velanor::pb::Agent::AgentConfigResponse;
using Stamp = std::optional<std::int64_t>;

// How a section's stamp arrives and which value of it is kept.
enum class Keep {
    // Zero or a negative value leaves the held stamp as it was, but a lower positive one replaces
    // it: 400 takes the place of 500.
    Positive,  // only a value above 0
    // Zero and negative values replace a held stamp too. A stored 0 is then left out of the next
    // request, except for the exit-call section, which is sent regardless.
    Any,       // whatever the response carries
    // An equal or older stamp changes nothing, so the held value never goes back.
    Rising,    // only a value above the one held
};

// Both functions must be set, as the loops call them unchecked. A row missing at the end of the
// table would still compile, with null pointers in it, so the table and the array size in the
// header have to change together.
struct Section {
    // The stamp the response carries for the section, if it carries the section.
    Stamp (*received)(const AgentConfigResponse& response);
    Keep keep;
    // Writes a held stamp into a request.
    void (*send)(AgentConfigRequest& request, std::int64_t stamp);
};

// The message argument is evaluated even when the section is absent; protobuf then hands out a
// default instance, so the reference is still valid.
template <class Message>
Stamp timestampOf(bool present, const Message& message) {
    // A section that arrives without a time stamp counts as not received, and the held stamp
    // stays.
    return present && message.has_timestamp() ? Stamp(message.timestamp()) : std::nullopt;
}

// Presence is all that is tested here. Where the value sits inside a nested message, the flag
// tells that the message came, not that its stamp was set; an unset stamp then arrives as the
// field's default value.
Stamp scalar(bool present, std::int64_t value) { return present ? Stamp(value) : std::nullopt; }

// The requests may come in any order: stamps 5, 9 and 7 give 9. An empty list gives no stamp, so
// the held one is not touched.
Stamp latestProcessSnapshotRequest(const AgentConfigResponse& response) {
    Stamp latest;
    for (const auto& snapshotRequest : response.processsnapshotrequests()) {
        // The first request is taken whatever its value, so no starting number has to be chosen
        // that a real stamp could fall below.
        if (!latest || snapshotRequest.timestamp() > *latest) {
            latest = snapshotRequest.timestamp();
        }
    }
    return latest;
}

// In the order of the session's stamps. The transaction configuration's stamp arrives once and
// is reported twice, under the names of the two sections that share it.
const std::array<Section, std::tuple_size_v<ConfigSectionTimestamps>> kSections = {{
    {[](const AgentConfigResponse& r) { return timestampOf(r.has_btconfigurations(), r.btconfigurations()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_btslaconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return timestampOf(r.has_nonoriginatingbtconfigurations(), r.nonoriginatingbtconfigurations());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_btslaconfignonoriginatingtimestamp(s); }},
    {[](const AgentConfigResponse& r) { return timestampOf(r.has_datagatherers(), r.datagatherers()); }, Keep::Positive,
     [](AgentConfigRequest& q, std::int64_t s) { q.set_datagatherconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return timestampOf(r.has_customexitpointdefinitions(), r.customexitpointdefinitions());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_customexitpointtimestamp(s); }},
    {[](const AgentConfigResponse& r) { return timestampOf(r.has_memoryconfiguration(), r.memoryconfiguration()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_memoryconfigurationtimestamp(s); }},
    {[](const AgentConfigResponse& r) { return timestampOf(r.has_accountprofile(), r.accountprofile()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_accountprofiletimestamp(s); }},
    {[](const AgentConfigResponse& r) { return scalar(r.has_transactionstimestamp(), r.transactionstimestamp()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_btconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) { return scalar(r.has_appconfigtimestamp(), r.appconfigtimestamp()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_applicationconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) { return timestampOf(r.has_nodeproperties(), r.nodeproperties()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_nodepropertiestimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return scalar(r.has_backgroundtransactionstimestamp(), r.backgroundtransactionstimestamp());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_backgroundtransactionstimestamp(s); }},
    {latestProcessSnapshotRequest, Keep::Rising,
     [](AgentConfigRequest& q, std::int64_t s) { q.set_processsnapshotsrequeststimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return scalar(r.has_analyticsenabledtransactionstimestamp(), r.analyticsenabledtransactionstimestamp());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_analyticsenabledtransactionstimestamp(s); }},
    {[](const AgentConfigResponse& r) { return scalar(r.has_transactionstimestamp(), r.transactionstimestamp()); },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_transactionstimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return scalar(r.has_logguidinjectionconfigtimestamp(), r.logguidinjectionconfigtimestamp());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_logguidinjectionconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         // Tests the enclosing message alone; together with Keep::Any, a default stamp inside it
         // overwrites the held one.
         return scalar(r.has_exitcallinforeponse(), r.exitcallinforeponse().configurationtimestamp());
     },
     Keep::Any,
     [](AgentConfigRequest& q, std::int64_t s) { q.mutable_exitcallinforequest()->set_configurationtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return timestampOf(r.has_federationfriendsconfig(), r.federationfriendsconfig());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_federationconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return scalar(r.has_autodiscoverybackendconfigholder(),
                       r.autodiscoverybackendconfigholder().lastmodifiedtimestamp());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_autodiscoverybackendconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return scalar(r.has_txmatchruleholder(), r.txmatchruleholder().lastmodifiedtimestamp());
     },
     Keep::Any, [](AgentConfigRequest& q, std::int64_t s) { q.set_transactionmatchpointconfigtimestamp(s); }},
    {[](const AgentConfigResponse& r) {
         return timestampOf(r.has_infopointgathererconfigurations(), r.infopointgathererconfigurations());
     },
     Keep::Positive, [](AgentConfigRequest& q, std::int64_t s) { q.set_infopointconfigtimestamp(s); }},
}};

// The exit-call configuration's stamp goes out in every later request.
constexpr std::size_t kExitCallSection = 14;

// With 500 held and 400 received, Positive and Any accept the 400 while Rising refuses it; with 0
// received, only Any accepts.
bool keeps(Keep keep, std::int64_t held, std::int64_t received) {
    switch (keep) {
        case Keep::Positive:
            return received > 0;
        case Keep::Any:
            return true;
        case Keep::Rising:
            return received > held;
    }
    // Reached only by a value outside the enumerators, which then keeps nothing.
    return false;
}

}  // namespace

void populateTimestampsIn(const ConfigSectionTimestamps& timestamps, AgentConfigRequest& request) {
    // Creates the nested message if the request has none yet; the exit-call row's setter later
    // writes into this same message.
    request.mutable_exitcallinforequest();
    for (std::size_t i = 0; i < kSections.size(); ++i) {
        // A section still at -1 is left out, while the exit-call row sends even its -1. Skipped
        // fields are not cleared, so a request that is reused would keep the stamps written to it
        // before.
        if (timestamps[i] > 0 || i == kExitCallSection) {
            kSections[i].send(request, timestamps[i]);
        }
    }
}

// Rows are judged one by one, so a stamp refused for one section does not hold back the others. A
// transactions stamp of 700 is stored twice, at indexes 6 and 12, because two rows read the same
// field.
void updateTimestampsFrom(const AgentConfigResponse& response, ConfigSectionTimestamps& timestamps) {
    for (std::size_t i = 0; i < kSections.size(); ++i) {
        const Stamp received = kSections[i].received(response);
        // The test for a received stamp must come first: dereferencing an empty optional is
        // undefined.
        if (received && keeps(kSections[i].keep, timestamps[i], *received)) {
            timestamps[i] = *received;
        }
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
