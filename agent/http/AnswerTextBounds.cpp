/*
 * Limits how long the texts of a configuration answer may be. One recursive walk over protobuf
 * reflection drops what exceeds its bound, and tallies it by field so that the log gets one line
 * per field and not one per text. An over-long text inside a message list takes the element of the
 * outermost list with it; elsewhere it goes alone. The identity fields are exempt from the walk
 * and have a check of their own, whose result tells the caller to refuse the answer.
 */
#include "agent/http/AnswerTextBounds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BtNameAndType.h"

namespace vln {
namespace agent {
namespace http {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const char* const kAnswerTextsRefused = "Ignored %1% of %2% in %3%: the longest of %4% bytes, longer than %5%";
// This format and the next take the same arguments in the same order, field, length and bound,
// because answerFieldFits fills either of them.
const char* const kAnswerRefused = "Refused config answer: %1% of %2% bytes is longer than %3%";
const char* const kAnswerFieldIgnored = "Ignored %1% of %2% bytes in config answer, longer than %3%";
const char* const kAnswerAccountGuid = "accountGUID";
const char* const kAnswerControllerGuid = "controllerGUID";
const char* const kAnswerAccountKey = "accountKey";

// The field is the full protobuf name, package and message included, since short names such as
// accountKey occur in several messages with different bounds.
struct AnswerFieldBound {
    const char* field;
    std::size_t maxBytes;
};

// Checked where they are used, with a line of their own: a refused identity refuses the
// whole answer, and only a bounded part of a status message is logged.
constexpr std::size_t kAnswerFieldCheckedElsewhere = SIZE_MAX;

// The fields bound otherwise than kMaxAnswerTextBytes, by their full names.
const AnswerFieldBound kAnswerFieldBounds[] = {
    {"velanor.pb.Agent.AgentConfigResponse.accountGUID", kAnswerFieldCheckedElsewhere},
    {"velanor.pb.Agent.AgentConfigResponse.controllerGUID", kAnswerFieldCheckedElsewhere},
    {"velanor.pb.Agent.AgentConfigResponse.accountKey", kAnswerFieldCheckedElsewhere},
    {"velanor.pb.Agent.AgentConfigResponse.controllerVersion", kAnswerFieldCheckedElsewhere},
    {"velanor.pb.Agent.AgentConfigResponse.statusMessage", kAnswerFieldCheckedElsewhere},
    {"com.orrisant.ee.dto.pb.BusinessTransaction.internalName", kMaxBTNameBytes},
    {"com.orrisant.ee.dto.pb.BusinessTransaction.entryPointType", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.UnresolvedBackendCallInfo.displayName", kMaxAnswerBackendNameBytes},
    {"velanor.pb.Config.BackendConfig.id", kMaxAnswerIdentifierBytes},
    {"velanor.pb.Config.BackendConfig.name", kMaxAnswerBackendNameBytes},
    {"velanor.pb.Config.BackendConfig.backendType", kMaxAnswerBackendNameBytes},
    {"velanor.pb.Agent.DiagnosticSession.sessionGUID", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.FederatedBackendResolution.acctGuid", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.FederatedBackendResolution.appId", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.FederatedUnresolvedBackendKey.upstreamAcctGuid", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.FederatedUnresolvedBackendKey.upstreamAppId", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.FederationFriendsConfig.federatedFriendAccountKeys", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.UnregisteredMetadataKey.accountKey", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.UnregisteredMetadataKey.id", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.EUMConfiguration.eumCloudApplicationKey", kMaxAnswerIdentifierBytes},
    {"com.orrisant.ee.dto.pb.EUMConfiguration.injectedJSTemplate", kMaxAnswerDocumentBytes},
    {"com.orrisant.ee.dto.pb.ServiceEndpointDefinition.matchPointRuleXml", kMaxAnswerDocumentBytes},
};

struct RefusedTexts {
    std::uint64_t count = 0;
    std::size_t longest = 0;
    std::size_t maxBytes = 0;
};

// One pass over an answer: drops what is too long and tallies it by field.
class AnswerTextWalk {
public:
    // Whether the message holds an over-long text that takes its entry with it; texts outside
    // any entry are cleared on the spot.
    bool walk(Message& message, bool inEntry, bool nested) {
        const Reflection& reflection = *message.GetReflection();
        if (nested) {
            // Unknown fields have no descriptor and so no bound to check against, hence they go.
            // The top message keeps its own, because getNamingRules also reads an undeclared
            // field.
            reflection.MutableUnknownFields(&message)->Clear();
        }
        std::vector<const FieldDescriptor*> fields;
        // Lists only the fields that are set, so the walk never creates an absent submessage. The
        // list is a copy, which lets fields be cleared during the loop.
        reflection.ListFields(message, &fields);
        bool refused = false;
        for (const FieldDescriptor* field : fields) {
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
                // The |= does not short-circuit: the walk goes on after a refusal, so the tally
                // covers the remaining fields too.
                refused |= walkTexts(message, *field, inEntry);
            } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                refused |= walkMessages(message, *field, inEntry);
            }
        }
        return refused;
    }

    void report(const char* answerName, const Logger& logger) const {
        for (const auto& [field, refused] : refused_) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kAnswerTextsRefused) % refused.count %
                                                                  field % answerName % refused.longest %
                                                                  refused.maxBytes;
        }
    }

private:
    // Within an entry, an over-long text refuses the entry; outside any, the text goes alone.
    bool walkTexts(Message& message, const FieldDescriptor& field, bool inEntry) {
        const Reflection& reflection = *message.GetReflection();
        std::string scratch;
        if (!field.is_repeated()) {
            // The reference may point into scratch, so it is good only until the next read that
            // uses scratch.
            if (fits(field, reflection.GetStringReference(message, &field, &scratch))) {
                return false;
            }
            // Inside an entry the text stays where it is, as the true returned below makes the
            // caller drop the whole entry. Outside, clearing it settles the matter and false is
            // returned.
            if (!inEntry) {
                reflection.ClearField(&message, &field);
            }
            return inEntry;
        }
        const auto textFits = [&](int i) {
            return fits(field, reflection.GetRepeatedStringReference(message, &field, i, &scratch));
        };
        if (!inEntry) {
            keepIf(message, field, textFits);
            return false;
        }
        // A list short of one of its texts would say something else (an ignore list matching
        // too much), so the entry goes whole.
        bool refused = false;
        for (int i = 0; i < reflection.FieldSize(message, &field); ++i) {
            refused |= !textFits(i);
        }
        return refused;
    }

    // The elements of the outermost list are the entries: a rule goes whole, never only one
    // of its conditions.
    bool walkMessages(Message& message, const FieldDescriptor& field, bool inEntry) {
        const Reflection& reflection = *message.GetReflection();
        if (!field.is_repeated()) {
            // A single submessage belongs to whatever holds it, so it passes inEntry on unchanged.
            // Outside an entry only its over-long texts go and the submessage stays.
            return walk(*reflection.MutableMessage(&message, &field), inEntry, true);
        }
        const auto elementKept = [&](int i) {
            // From here down inEntry is true, so one over-long text at any depth comes back as
            // true and the element is not kept.
            return !walk(*reflection.MutableRepeatedMessage(&message, &field, i), true, true);
        };
        if (!inEntry) {
            keepIf(message, field, elementKept);
            return false;
        }
        bool refused = false;
        for (int i = 0; i < reflection.FieldSize(message, &field); ++i) {
            // Nothing is removed at this level. If the second condition of a rule is too long, the
            // refusal travels up to the keepIf on the outermost list, which removes the rule.
            refused |= !elementKept(i);
        }
        return refused;
    }

    // Also does the tallying, so it must run once per text. With a bound of 100, texts of 100, 150
    // and 300 bytes give count 2 and longest 300; the first fits, as the bound itself is allowed.
    bool fits(const FieldDescriptor& field, const std::string& text) {
        const std::size_t maxBytes = answerTextBound(field);
        if (text.size() <= maxBytes) {
            return true;
        }
        RefusedTexts& refused = refused_[field.full_name()];
        ++refused.count;
        refused.longest = std::max(refused.longest, text.size());
        refused.maxBytes = maxBytes;
        return false;
    }

    // Keeps, in their order, the elements of a repeated field for which keep(index) holds.
    template <typename Keep>
    static void keepIf(Message& message, const FieldDescriptor& field, Keep keep) {
        const Reflection& reflection = *message.GetReflection();
        const int size = reflection.FieldSize(message, &field);
        int kept = 0;
        for (int i = 0; i < size; ++i) {
            // Earlier swaps touched only positions below i, so keep(i) still sees the original
            // element i.
            if (!keep(i)) {
                continue;
            }
            if (kept != i) {
                // For A B C D with B refused, C swaps with B to give A C B D, then D swaps with B
                // to give A C D B. The kept ones stay in order and the refused ones gather at the
                // end.
                reflection.SwapElements(&message, &field, kept, i);
            }
            ++kept;
        }
        // Removes size - kept elements from the end, in that example 4 - 3 = 1.
        for (int i = kept; i < size; ++i) {
            reflection.RemoveLast(&message, &field);
        }
    }

    std::map<std::string, RefusedTexts> refused_;
};

bool answerFieldFits(const char* line, const char* field, const std::string& text, std::size_t maxBytes,
                     const Logger& logger) {
    if (text.size() <= maxBytes) {
        return true;
    }
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(line) % field % text.size() % maxBytes;
    return false;
}

bool answerIdentityFieldFits(const char* field, const std::string& text, const Logger& logger) {
    return answerFieldFits(kAnswerRefused, field, text, kMaxAnswerIdentifierBytes, logger);
}

}  // namespace

// Needs an exact match of the full name; a field that is renamed in the protocol without its table
// entry falls back to kMaxAnswerTextBytes. Fields marked as checked elsewhere get SIZE_MAX and so
// pass the walk at any length.
std::size_t answerTextBound(const FieldDescriptor& field) {
    const std::string& name = field.full_name();
    const auto* end = std::end(kAnswerFieldBounds);
    const auto* found = std::find_if(std::begin(kAnswerFieldBounds), end,
                                     [&name](const AnswerFieldBound& bound) { return name == bound.field; });
    return found == end ? kMaxAnswerTextBytes : found->maxBytes;
}

// Changes the answer in place, so code that reads it earlier still sees the over-long texts.
void boundAnswerTexts(Message& answer, const char* answerName, const Logger& logger) {
    AnswerTextWalk walk;
    walk.walk(answer, false, false);
    walk.report(answerName, logger);
}

// Stops at the first field that is too long, so at most one line is logged per answer. Empty
// values pass, as only the length is judged.
bool answerIdentityFits(const velanor::pb::Agent::AgentConfigResponse& response, const Logger& logger) {
    return answerIdentityFieldFits(kAnswerAccountGuid, response.accountguid(), logger) &&
           answerIdentityFieldFits(kAnswerControllerGuid, response.controllerguid(), logger) &&
           answerIdentityFieldFits(kAnswerAccountKey, response.accountkey(), logger);
}

// Only judges and logs; on false the caller has to leave the text unused.
bool answerTextFits(const char* field, const std::string& text, std::size_t maxBytes, const Logger& logger) {
    return answerFieldFits(kAnswerFieldIgnored, field, text, maxBytes, logger);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
