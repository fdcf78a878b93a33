/*
 * Builds a configuration response with overlong texts and negative limits by walking the protobuf
 * descriptors, so a field added to a message is reached without a change here. fillOverBounds()
 * descends through the message fields, gives texts to setOverBound() and required numbers to
 * setRequiredScalar(), and turns to fillRequired() where a type recurs. hostileAnswer() then
 * merges the ordinary answer over the result and last writes the huge texts and the property list.
 * That order matters, because a merge replaces singular values that the ordinary answer sets and
 * appends to lists.
 */
#include "tests/support/HostileAnswer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Config.pb.h"
#include "agent/http/AnswerTextBounds.h"
#include "tests/support/RegistrationAnswer.h"

namespace vln {
namespace test {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Each name is sent with the value -1, so a limit missing from this list is not exercised by the
// answer.
const char* const kHostileLimitProperties[] = {
    "max-async-task-registrations-allowed",
    "max-business-transactions",
    "max-call-elements-per-snapshot",
    "max-continuing-concurrent-snapshots",
    "max-continuing-snapshots-per-minute",
    "max-discovered-backends",
    "max-error-add-registration-limit",
    "max-error-snapshots-per-minute",
    "max-exit-calls-per-snapshot",
    "max-jdbc-calls-per-snapshot",
    "max-originating-concurrent-snapshots",
    "max-snapshot-reporter-queue-size-kb",
    "max-snapshots-per-minute",
    "min-load-per-minute-diagnostic-session-trigger",
    "velanor.agent.metricLimits",
};

// A required scalar gets a value so that the answer parses; optional ones stay unset.
void setRequiredScalar(Message& message, const FieldDescriptor& field) {
    // A required field is singular, so the Set calls fit; reflection would abort on them for a
    // repeated field.
    const Reflection& reflection = *message.GetReflection();
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            reflection.SetInt32(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            reflection.SetInt64(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection.SetUInt32(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            reflection.SetUInt64(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            reflection.SetDouble(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            reflection.SetFloat(&message, &field, 0);
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            reflection.SetBool(&message, &field, false);
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // Zero need not be a declared value of the enum; the default is the declared one or
            // else the first value.
            reflection.SetEnum(&message, &field, field.default_value_enum());
            break;
        default:
            break;
    }
}

// The text of a field, one byte over its bound; false for the fields checked elsewhere.
bool setOverBound(Message& message, const FieldDescriptor& field) {
    const std::size_t bound = agent::http::answerTextBound(field);
    // Besides marking a field without a bound here, SIZE_MAX must not reach the next step, where
    // bound + 1 would wrap to 0.
    if (bound == SIZE_MAX) {
        return false;
    }
    const Reflection& reflection = *message.GetReflection();
    // The filler is a one-byte character, so the length in bytes is exact: a bound of 100 gives
    // 101 bytes.
    const std::string text(bound + 1, 't');
    if (field.is_repeated()) {
        reflection.AddString(&message, &field, text);
    } else {
        reflection.SetString(&message, &field, text);
    }
    return true;
}

// Only the required fields, so that a recursive message (an expression's operands) parses.
void fillRequired(Message& message) {
    const Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        if (!field.is_required()) {
            continue;
        }
        if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            setOverBound(message, field);
        } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // MutableMessage() also marks the child as present, even if it has no required fields
            // of its own. The recursion ends as long as no type requires itself, directly or
            // through others.
            fillRequired(*message.GetReflection()->MutableMessage(&message, &field));
        } else {
            setRequiredScalar(message, field);
        }
    }
}

// Fills every field of the message as hostileAnswer() says; a message type already on the way
// down (a recursive expression) gets only what it requires.
void fillOverBounds(Message& message, std::vector<const Descriptor*>& path) {
    const Descriptor& type = *message.GetDescriptor();
    const Reflection& reflection = *message.GetReflection();
    // The path holds the types from the root down to this message, not all those visited, so a
    // type used by two sibling fields is filled in both.
    path.push_back(&type);
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            setOverBound(message, field);
        } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // Each type has one descriptor, so comparing pointers finds a recursion. With A
            // holding B and B holding an optional A, the inner A is left out; a required one gets
            // its minimum, and a repeated one stays an empty list.
            if (std::find(path.begin(), path.end(), field.message_type()) != path.end()) {
                if (field.is_required()) {
                    fillRequired(*reflection.MutableMessage(&message, &field));
                }
                continue;
            }
            // One element is enough for a list, and it becomes element 0, which hostileAnswer()
            // relies on.
            Message* child = field.is_repeated() ? reflection.AddMessage(&message, &field)
                                                 : reflection.MutableMessage(&message, &field);
            fillOverBounds(*child, path);
        } else if (field.is_required()) {
            setRequiredScalar(message, field);
        }
    }
    // Removing the type again lets the next sibling field of the same type be filled in full.
    path.pop_back();
}

}  // namespace

velanor::pb::Agent::AgentConfigResponse hostileAnswer(std::size_t hugeBytes) {
    velanor::pb::Agent::AgentConfigResponse answer;
    std::vector<const Descriptor*> path;
    fillOverBounds(answer, path);
    // Texts that the ordinary answer does not set stay over their bounds, while its own values win
    // in singular fields. Its list elements land behind the filled ones, so index 0 of a message
    // list below is still the hostile element.
    answer.MergeFrom(registrationAnswer());
    const std::string huge(hugeBytes, 'h');
    answer.mutable_businesstransactions(0)->set_internalname(huge);
    auto* rule = answer.mutable_txmatchruleholder()->mutable_txmatchrules(0)->mutable_txmatchrule();
    rule->mutable_txcustomrule()->mutable_matchconditions(0)->mutable_httpmatch()->mutable_uri()->set_matchstrings(
        0, huge);
    answer.mutable_autodiscoverybackendconfigholder()->mutable_backendconfigs(0)->set_name(huge);
    answer.mutable_errorconfiguration()->set_ignoreexceptions(0, huge);
    answer.mutable_eumconfiguration()->set_injectedjstemplate(huge);
    auto* properties = answer.mutable_nodeproperties();
    // Drops the filled pair and those merged in, so the list ends up with exactly the 15 limits
    // and the one huge value, and no earlier pair of the same name competes with them.
    properties->clear_namevaluepairs();
    for (const char* name : kHostileLimitProperties) {
        auto* limit = properties->add_namevaluepairs();
        limit->set_name(name);
        limit->set_value("-1");
    }
    auto* hugeProperty = properties->add_namevaluepairs();
    hugeProperty->set_name("capture-raw-sql");
    hugeProperty->set_value(huge);
    return answer;
}

}  // namespace test
}  // namespace vln
