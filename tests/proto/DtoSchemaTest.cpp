/*
 * Checks the schemas compiled into the binary against the layout the tests expect, first through
 * descriptors and then through actual bytes. The descriptor tests look names up in the generated
 * pool and compare registration, labels, packing, file imports, field numbers and types with
 * tables written out here. The byte tests build messages, compare their serialized form with
 * literal strings, and decode such strings back. The tests share only constant tables and two
 * small helpers, so they can run in any order. A deliberate schema change has to be matched in the
 * tables and in the byte strings that cover the same field.
 */
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "ErrorMonitor.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proto/SchemaFiles.h"

namespace {

using vln::test::expectSchemaFiles;

namespace pb = com::orrisant::ee::dto::pb;
namespace request = com::orrisant::ee::rest::controller::proto::request;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

// Every controller DTO and DTO base message that the agent builds, reads or carries.
const char* const kDtoMessages[] = {
    "com.orrisant.ee.dto.pb.UnresolvedBackendCallInfo",
    "com.orrisant.ee.dto.pb.AppAgentExitCallInfo",
    "com.orrisant.ee.dto.pb.ExitCallInfo",
    "com.orrisant.ee.dto.pb.FederatedResolvedBackendResolution",
    "com.orrisant.ee.dto.pb.FederatedBackendResolution",
    "com.orrisant.ee.dto.pb.FederatedUnresolvedBackendKey",
    "com.orrisant.ee.dto.pb.FederationFriendsConfig",
    "com.orrisant.ee.dto.pb.UnregisteredMetadataKey",
    "com.orrisant.ee.dto.pb.RegisteredMetadata",
    "com.orrisant.ee.dto.pb.ApplicationDiagnosticData",
    "com.orrisant.ee.dto.pb.ApplicationDiagnosticDataInfo",
    "com.orrisant.ee.dto.pb.ProtocolBufferAgentEventData",
    "com.orrisant.ee.dto.pb.AgentEventData",
    "com.orrisant.ee.dto.pb.ActivityTraceEventData",
    "com.orrisant.ee.dto.pb.BTEventData",
    "com.orrisant.ee.dto.pb.DiagnosticSessionEventData",
    "com.orrisant.ee.dto.pb.MachineEventData",
    "com.orrisant.ee.dto.pb.ObjectContentSummaryEventData",
    "com.orrisant.ee.dto.pb.AppAgentOperationInfo",
    "com.orrisant.ee.dto.pb.AppAgentOperation",
    "com.orrisant.ee.dto.pb.NodeProperties",
    "com.orrisant.ee.dto.pb.ReregisterNodeTicket",
    "com.orrisant.ee.dto.pb.AccountProfile",
    "com.orrisant.ee.dto.pb.BTConfiguration",
    "com.orrisant.ee.dto.pb.EUMConfiguration",
    "com.orrisant.ee.dto.pb.AnalyticsDynamicServiceConfig",
    "com.orrisant.ee.dto.pb.ProtocolBufferDataGathererConfigs",
    "com.orrisant.ee.dto.pb.InfoPointGathererConfigs",
    "com.orrisant.ee.dto.pb.InfoPointGathererConfig",
    "com.orrisant.ee.dto.pb.InfoPointMetricDefinition",
    "com.orrisant.ee.dto.pb.DotNetErrorConfiguration",
    "com.orrisant.ee.dto.pb.AnalyticsBTTypeConversionConfigs",
    "com.orrisant.ee.dto.pb.AnalyticsBTTypeConversionConfig",
    "com.orrisant.ee.dto.pb.CallGraphConfiguration",
    "com.orrisant.ee.dto.pb.CustomExitPointDefinitons",
    "com.orrisant.ee.dto.pb.CustomExitPointDefinition",
    "com.orrisant.ee.dto.pb.InstrumentationPoint",
    "com.orrisant.ee.dto.pb.MemoryConfigurationInfo",
    "com.orrisant.ee.dto.pb.MemoryConfiguration",
    "com.orrisant.ee.dto.pb.InstanceTrackerConfiguration",
    "com.orrisant.ee.dto.pb.POJOObjectConfiguration",
    "com.orrisant.ee.dto.pb.ClassFieldDefinition",
    "com.orrisant.ee.dto.pb.ServiceEndpointDefinition",
    "com.orrisant.ee.dto.pb.MachinesIPPortConfig",
    "com.orrisant.ee.dto.pb.APersistentObject",
    "com.orrisant.ee.dto.pb.AConfigObject",
    "com.orrisant.ee.dto.pb.AAppConfigObject",
    "com.orrisant.ee.dto.pb.AAppComponentConfigObject",
    "com.orrisant.ee.dto.pb.EntityDefinition",
    "com.orrisant.ee.dto.pb.UserComment",
    "com.orrisant.ee.dto.pb.StallConfiguration",
    "com.orrisant.ee.dto.pb.PercentileConfiguration",
    "com.orrisant.ee.dto.pb.Threshold",
    "com.orrisant.ee.dto.pb.ErrorConfiguration",
    "com.orrisant.ee.dto.pb.HttpErrorReturnCode",
    "com.orrisant.ee.dto.pb.CustomLoggerDefinition",
    "com.orrisant.ee.dto.pb.ErrorRedirectPage",
};

// Takes the fully qualified name, package included. The pool owns the returned descriptor, so
// callers must not delete it. An unknown name gives null, which each caller asserts on before
// using the result.
const Descriptor* findMessage(const std::string& fullName) {
    return DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
}

TEST(DtoSchemaTest, EveryDtoIsRegisteredWithADefaultInstance) {
    for (const char* name : kDtoMessages) {
        SCOPED_TRACE(name);
        const Descriptor* descriptor = findMessage(name);
        // ASSERT leaves the test at the first missing name, so later entries in the list stay
        // unchecked until that one is resolved. The trace above puts the failing name in the
        // output.
        ASSERT_NE(descriptor, nullptr);
        // A descriptor alone shows only that the schema is known. The prototype is the default
        // instance of the generated C++ class, and the generated factory returns null if it has
        // none for this descriptor.
        EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr);
    }
}

// These messages never fail a decode for lack of a field, and their repeated scalars use
// the unpacked encoding that the controller writes.
TEST(DtoSchemaTest, NoDtoFieldIsRequiredOrPacked) {
    for (const char* name : kDtoMessages) {
        const Descriptor* descriptor = findMessage(name);
        ASSERT_NE(descriptor, nullptr) << name;
        // The index runs over declaration positions, not field numbers, so gaps in the numbering
        // do not matter. A message without fields passes with no checks made.
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            SCOPED_TRACE(field->full_name());
            EXPECT_FALSE(field->is_required());
            // In proto2 a repeated scalar is unpacked unless the schema sets the packed option.
            // Adding that option would change the bytes: unpacked elements each carry their own
            // tag, while packed ones share one tag and a length.
            EXPECT_FALSE(field->is_packed());
        }
    }
}

TEST(DtoSchemaTest, FilesDeclareTheirPackageAndImportsInOrder) {
    for (const char* name : {"DTOProtocolBuffers.proto", "DtoBase.proto", "ErrorMonitor.proto"}) {
        SCOPED_TRACE(name);
        // Files are registered under the path given to protoc, so these bare names match only if
        // the schemas are compiled relative to their own directory.
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr);
        // Proto2 gives singular scalar fields explicit presence, which the empty string test below
        // depends on when it calls has_entry().
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        EXPECT_FALSE(file->options().has_java_package());
    }
    // Each row holds a file name, its package and its direct imports. The imports are listed in
    // declaration order, so reordering them in a schema means reordering them here.
    expectSchemaFiles({
        {"DTOProtocolBuffers.proto",
         "com.orrisant.ee.dto.pb",
         {"ProtocolBufferPayload.proto", "BackendIdentity.proto", "Common.proto", "DtoBase.proto", "ErrorMonitor.proto",
          "TransactionMonitor.proto"}},
        {"DtoBase.proto", "com.orrisant.ee.dto.pb", {"ProtocolBufferPayload.proto", "Common.proto"}},
        {"ErrorMonitor.proto",
         "com.orrisant.ee.dto.pb",
         {"ProtocolBufferPayload.proto", "DtoBase.proto", "TransactionMonitor.proto"}},
    });
}

// One expected field. The number is what goes on the wire, while declarationIndex is the
// zero-based position in the message body. The two can differ: in AgentEventData,
// notificationSeverity has number 13 but index 1, and type has number 3 but index 2.
struct FieldCase {
    const char* message;
    const char* field;
    int number;
    int declarationIndex;
    FieldDescriptor::Label label;
    const char* type;  // scalar type name, or the full name of a message type
};

// For a message field message_type() is non-null and its full name tells apart types of the same
// short name in different packages. For a scalar it is null and type_name() gives the schema
// keyword, such as "int32" or "bytes".
std::string typeText(const FieldDescriptor& field) {
    return field.message_type() != nullptr ? field.message_type()->full_name() : field.type_name();
}

TEST(DtoSchemaTest, FieldsHaveTheirWireNumbersLabelsAndTypes) {
    constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
    constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
    // Message names here are short, because the loop adds the DTO package. Message types in the
    // last column are written in full, since some belong to other packages, such as
    // velanor.pb.Agent.
    const FieldCase cases[] = {
        {"UnresolvedBackendCallInfo", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.APersistentObject"},
        {"UnresolvedBackendCallInfo", "resolutionInfo", 2, 1, kOptional,
         "velanor.pb.Agent.UnRegisteredBackendIdentifier"},
        {"AppAgentExitCallInfo", "exitCallBackendIdsHistoricalState", 4, 2, kRepeated, "bool"},
        {"ApplicationDiagnosticData", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.AAppComponentConfigObject"},
        {"ApplicationDiagnosticData", "details", 11, 10, kOptional, "bytes"},
        {"ApplicationDiagnosticDataInfo", "aDDTypeVsExcludedIds", 3, 1, kOptional,
         "com.orrisant.ee.rest.controller.proto.request.Entries"},
        {"AgentEventData", "notificationSeverity", 13, 1, kOptional, "string"},
        {"AgentEventData", "type", 3, 2, kOptional, "string"},
        {"AgentEventData", "eventProperties", 15, 13, kOptional,
         "com.orrisant.ee.rest.controller.proto.request.Entries"},
        {"ProtocolBufferAgentEventData", "agentedList", 7, 5, kRepeated, "com.orrisant.ee.dto.pb.AgentEventData"},
        {"ReregisterNodeTicket", "nodeUniqueLocalId", 10, 5, kOptional, "string"},
        {"ReregisterNodeTicket", "newApplicationName", 7, 6, kOptional, "string"},
        {"AccountProfile", "dataRetentionInMinutes", 1, 0, kOptional, "int32"},
        {"AccountProfile", "agentTypesSupported", 3, 1, kRepeated, "string"},
        {"AccountProfile", "edition", 37, 35, kOptional, "string"},
        {"InfoPointGathererConfig", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.AAppConfigObject"},
        {"DotNetErrorConfiguration", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.ErrorConfiguration"},
        {"ServiceEndpointDefinition", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.ASubHierarchicalConfigObject"},
        {"EUMConfiguration", "btHeaderInjectionForSafeAgentEnabled", 21, 20, kOptional, "bool"},
        {"APersistentObject", "id", 2, 0, kOptional, "int64"},
        {"AAppComponentConfigObject", "parent", 1, 0, kOptional, "com.orrisant.ee.dto.pb.AConfigObject"},
        {"PercentileConfiguration", "percentileValues", 3, 1, kRepeated, "float"},
        {"ErrorConfiguration", "ignoreExceptionMsgPatterns", 10, 9, kRepeated, "com.orrisant.ee.dto.pb.StringMatch"},
        {"ErrorConfiguration", "disableSLF4JLogging", 16, 15, kOptional, "bool"},
        {"HttpErrorReturnCode", "upperBound", 4, 3, kOptional, "int32"},
    };
    for (const FieldCase& expected : cases) {
        SCOPED_TRACE(std::string(expected.message) + "." + expected.field);
        const Descriptor* message = findMessage(std::string("com.orrisant.ee.dto.pb.") + expected.message);
        ASSERT_NE(message, nullptr);
        // The lookup is case-sensitive and uses the schema spelling, so "notificationSeverity" is
        // right here although the C++ accessor is notificationseverity().
        const FieldDescriptor* field = message->FindFieldByName(expected.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), expected.number);
        EXPECT_EQ(field->index(), expected.declarationIndex);
        EXPECT_EQ(field->label(), expected.label);
        // typeText() returns a std::string, so this compares characters. Two plain char pointers
        // would be compared by address.
        EXPECT_EQ(typeText(*field), expected.type);
    }
}

TEST(DtoSchemaTest, EventSeverityIsWrittenAsField13AfterType) {
    pb::AgentEventData severityOnly;
    severityOnly.set_notificationseverity("INFO");
    // A tag is the field number shifted left by three, plus the wire type. For field 13 with wire
    // type 2 (length-delimited) that is 13 * 8 + 2 = 106, or 0x6A. The next byte, 0x04, is the
    // length of "INFO".
    EXPECT_EQ(severityOnly.SerializeAsString(), std::string("\x6A\x04INFO"));

    pb::AgentEventData both;
    both.set_notificationseverity("WARN");
    both.set_type("T");
    // Output follows field numbers, not the order of the setters or of the declarations. Field 3
    // has tag 3 * 8 + 2 = 0x1A, so type comes first although severity was set before it.
    EXPECT_EQ(both.SerializeAsString(), std::string("\x1A\x01T\x6A\x04WARN"));
}

TEST(DtoSchemaTest, EventFieldsDecodeInAnyOrder) {
    pb::AgentEventData event;
    // The literal is split after \x05 because a hex escape takes in all hex digits that follow,
    // and the E of "ERROR" is one. Severity precedes type here, the reverse of the serialized
    // order, and the parser accepts it because it goes by tags.
    ASSERT_TRUE(
        event.ParseFromString(std::string("\x6A\x05"
                                          "ERROR\x1A\x01T")));
    EXPECT_EQ(event.notificationseverity(), "ERROR");
    EXPECT_EQ(event.type(), "T");
}

TEST(DtoSchemaTest, EmptyEventDetailIsCarriedAsAnEncodedEmptyStringPB) {
    request::StringPB text;
    // Setting the field to an empty string still marks it present, so it is encoded as a tag and a
    // zero length. Without this call the message would serialize to no bytes at all.
    text.set_entry("");
    pb::AgentEventData event;
    // The event owns the added entry, so the writes through this pointer below change the event
    // itself.
    request::Entries::Entry* detail = event.mutable_eventdetails()->add_entry();
    detail->set_key("k");
    detail->set_value(text.SerializeAsString());

    // The explicit length is needed because the data contains a zero byte, at which a string built
    // from the bare literal would stop.
    EXPECT_EQ(detail->value(), std::string("\x0A\x00", 2));
    // Read from the inside: the key takes 3 bytes and the value 4, so the entry has length 7. Its
    // tag and length bring that to 9, the length of eventDetails, whose field number 5 gives tag
    // 0x2A. Two more bytes for that tag and length make 11.
    EXPECT_EQ(event.SerializeAsString(), std::string("\x2A\x09\x0A\x07\x0A\x01k\x12\x02\x0A\x00", 11));

    request::StringPB decoded;
    ASSERT_TRUE(decoded.ParseFromString(detail->value()));
    EXPECT_TRUE(decoded.has_entry());
    EXPECT_EQ(decoded.entry(), "");
}

// DTOs extend their base by composition: `parent` (field 1) holds the base layer.
TEST(DtoSchemaTest, BaseLayersAreNestedInFieldOne) {
    pb::UnresolvedBackendCallInfo backend;
    // mutable_parent() creates the nested message on first use, which also marks it present in the
    // outer one.
    backend.mutable_parent()->set_id(42);
    // The inner bytes are tag 0x10 (field 2, varint) and 0x2A, which is 42. The outer tag 0x0A and
    // length 2 wrap them.
    EXPECT_EQ(backend.SerializeAsString(), std::string("\x0A\x02\x10\x2A"));

    pb::ApplicationDiagnosticData diagnostic;
    diagnostic.mutable_parent()->mutable_parent()->set_name("n");
    // Each layer adds a tag and a length: the name takes 3 bytes (0x12, 0x01, "n"), the middle
    // layer makes that 5, and the outer one 7 in total.
    EXPECT_EQ(diagnostic.SerializeAsString(), std::string("\x0A\x05\x0A\x03\x12\x01n"));

    pb::ApplicationDiagnosticData decoded;
    ASSERT_TRUE(decoded.ParseFromString(diagnostic.SerializeAsString()));
    EXPECT_EQ(decoded.parent().parent().name(), "n");
    // The third layer was never set, so it is absent from the bytes. Reading through an unset
    // message field yields its default instance, not null, hence the zero id.
    EXPECT_EQ(decoded.parent().parent().parent().id(), 0);
}

// None of these messages has a required field, so only a malformed body fails to decode.
TEST(DtoSchemaTest, TruncatedBodyFailsToDecode) {
    pb::AgentEventData event;
    // An empty body is a valid message with no fields set, so a successful parse does not prove
    // that anything was sent.
    EXPECT_TRUE(event.ParseFromString(std::string()));
    // The length byte promises 4 bytes of severity but only 2 follow, so the parser runs out of
    // input inside the field.
    EXPECT_FALSE(event.ParseFromString(std::string("\x6A\x04IN")));
}

}  // namespace
