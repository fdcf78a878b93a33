// Shared protocol messages, transaction snapshot and business-transaction configuration
// schemas, and the REST entity types: registration, field layout, wire bytes and decoding.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendIdentity.pb.h"
#include "Common.pb.h"
#include "Metrics.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "TransactionMonitor.pb.h"
#include "rest-api.pb.h"
#include "tests/proto/SchemaFiles.h"

namespace {

using vln::test::expectSchemaFiles;
using vln::test::pool;

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
namespace dto = com::orrisant::ee::dto::pb;
namespace request = com::orrisant::ee::rest::controller::proto::request;

// Taking unsigned char lets values above 0x7F, such as 0xC0, stand in the braces without a
// narrowing error. Building from the iterator range keeps zero bytes, so {0x0A, 0x00} gives a
// string of length two, where a C string would stop at the zero.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// The imports are compared as whole lists, so a swapped, added or dropped import fails as much as
// a changed package. A file with no imports needs an empty list in its row.
TEST(SharedAndSnapshotSchema, FilesDeclareTheirPackageAndImportsInOrder) {
    expectSchemaFiles({
        {"rest-api.proto", "", {}},
        {"Common.proto", "velanor.pb.Common", {}},
        {"ProtocolBufferPayload.proto", "com.orrisant.ee.rest.controller.proto.request", {}},
        {"ProtocolBufferPrimitives.proto", "com.orrisant.ee.rest.controller.proto.request", {}},
        {"BackendIdentity.proto", "velanor.pb.Agent", {"Common.proto"}},
        {"Metrics.proto", "com.orrisant.ee.dto.pb", {"ProtocolBufferPayload.proto"}},
        {"TransactionMonitor.proto",
         "com.orrisant.ee.dto.pb",
         {"ProtocolBufferPayload.proto", "Common.proto", "DtoBase.proto"}},
    });
}

// Looks each message up by its full name in the generated pool, then asks the generated factory
// for its prototype. The first step needs only the schema, the second also the C++ class.
TEST(SharedAndSnapshotSchema, EveryUsedMessageIsRegisteredWithADefaultInstance) {
    // Names are package, then outer messages, then the message, as in Entries.Entry.
    // EntityTypeEnum has no prefix because rest-api.proto declares no package.
    const std::vector<std::string> names = {
        "velanor.pb.Common.StringMatchCondition",
        "velanor.pb.Common.NameValuePair",
        "velanor.pb.Agent.UnRegisteredBackendIdentifier",
        "com.orrisant.ee.rest.controller.proto.request.Entries",
        "com.orrisant.ee.rest.controller.proto.request.Entries.Entry",
        "com.orrisant.ee.rest.controller.proto.request.StringPB",
        "com.orrisant.ee.dto.pb.RawMetricIdentifier",
        "EntityTypeEnum",
        "com.orrisant.ee.dto.pb.DotnetTransactionSnapshotDataWrapper",
        "com.orrisant.ee.dto.pb.DotnetCallGraphWrapper",
        "com.orrisant.ee.dto.pb.DotnetCallElementWrapper",
        "com.orrisant.ee.dto.pb.CallElement",
        "com.orrisant.ee.dto.pb.CallGraph",
        "com.orrisant.ee.dto.pb.CallerStack",
        "com.orrisant.ee.dto.pb.RequestSegmentData",
        "com.orrisant.ee.dto.pb.TransactionSnapshotData",
        "com.orrisant.ee.dto.pb.SnapshotExitCall",
        "com.orrisant.ee.dto.pb.StackTrace",
        "com.orrisant.ee.dto.pb.VLThrowableList",
        "com.orrisant.ee.dto.pb.VLThrowable",
        "com.orrisant.ee.dto.pb.VLStackTraceElement",
        "com.orrisant.ee.dto.pb.ProcessSnapshotData",
        "com.orrisant.ee.dto.pb.ProcessSnapshotDataSummary",
        "com.orrisant.ee.dto.pb.ProcessSnapshotBTCalls",
        "com.orrisant.ee.dto.pb.ProcessCallGraphData",
        "com.orrisant.ee.dto.pb.ProcessCallGraph",
        "com.orrisant.ee.dto.pb.ProcCallElement",
        "com.orrisant.ee.dto.pb.ProcCallElementBTData",
        "com.orrisant.ee.dto.pb.ProcCallElementBTDataSummary",
        "com.orrisant.ee.dto.pb.ProcessAllocationGraphData",
        "com.orrisant.ee.dto.pb.ProcessAllocationGraph",
        "com.orrisant.ee.dto.pb.AllocationElement",
        "com.orrisant.ee.dto.pb.ProcAllocationElemBTData",
        "com.orrisant.ee.dto.pb.TopSummaryStatsItemList",
        "com.orrisant.ee.dto.pb.TopSummaryStatsItem",
        "com.orrisant.ee.dto.pb.TransactionFlowItemIdentifier",
        "com.orrisant.ee.dto.pb.BusinessTransaction",
        "com.orrisant.ee.dto.pb.ABusinessTransactionObject",
        "com.orrisant.ee.dto.pb.BusinessTransactionConfiguration",
        "com.orrisant.ee.dto.pb.MatchCriteria",
        "com.orrisant.ee.dto.pb.CustomMatchPointDefinition",
        "com.orrisant.ee.dto.pb.DiscoveryNamingConfig",
        "com.orrisant.ee.dto.pb.SLA",
        "com.orrisant.ee.dto.pb.BTRequestThresholds",
        "com.orrisant.ee.dto.pb.RequestThreshold",
        "com.orrisant.ee.dto.pb.SnapshotCollectionPolicy",
        "com.orrisant.ee.dto.pb.ADataGathererConfig",
        "com.orrisant.ee.dto.pb.HTTPRequestDataGathererConfig",
        "com.orrisant.ee.dto.pb.HTTPRequestParameter",
        "com.orrisant.ee.dto.pb.POJODataGathererConfig",
        "com.orrisant.ee.dto.pb.SQLDataGathererConfig",
        "com.orrisant.ee.dto.pb.POJOMethodDefinition",
        "com.orrisant.ee.dto.pb.MethodInvocationDataMatchCondition",
        "com.orrisant.ee.dto.pb.MethodInvocationDataGathererConfig",
        "com.orrisant.ee.dto.pb.ObjectDataTransformer",
        "com.orrisant.ee.dto.pb.StringMatch",
        "com.orrisant.ee.dto.pb.IMatchPointRule",
        "com.orrisant.ee.dto.pb.ServletMatchRule",
        "com.orrisant.ee.dto.pb.HTTPParameterMatchData",
        "com.orrisant.ee.dto.pb.CookieMatchData",
        "com.orrisant.ee.dto.pb.XPathExpressionConfig",
        "com.orrisant.ee.dto.pb.XMLJavaBindingConfig",
        "com.orrisant.ee.dto.pb.MethodTransactionSplitConfig",
        "com.orrisant.ee.dto.pb.AHierarchicalConfigObject",
        "com.orrisant.ee.dto.pb.ASubHierarchicalConfigObject",
        "com.orrisant.ee.dto.pb.BackendDiscoveryConfig",
        "com.orrisant.ee.dto.pb.BackendDiscoveryCondition",
        "com.orrisant.ee.dto.pb.BackendIdentityOption",
        "com.orrisant.ee.dto.pb.ServiceEndpointMatchConfig",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto* descriptor = pool().FindMessageTypeByName(name);
        // The factory must not be handed a null descriptor, so a missing name ends the test here
        // and the names after it are not looked at. The trace tells which one it was.
        ASSERT_NE(descriptor, nullptr);
        // The generated factory serves only types whose generated code is linked into the program;
        // it makes up no classes from a descriptor. The prototype belongs to the factory and must
        // not be deleted.
        EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr);
    }
}

// One expected field. Its number and type settle the key written before each value, so changing
// either one breaks data already encoded, while the names matter to lookups and generated
// accessors.
struct FieldLayout {
    const char* message;
    // Spelled as in the schema, case included, as the lookup is case-sensitive: matchStrings here,
    // though its C++ accessor is add_matchstrings.
    const char* field;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
    const char* typeName;  // full name of a message or enum type, else empty
};

// Finds each field by name within its message and compares what the descriptor says with the row.
// A number above 15 needs a key of more than one byte: errorIDs, 40 with wire type 0, gives 40 * 8
// = 320, written as C0 02.
TEST(SharedAndSnapshotSchema, FieldsHaveTheirNumbersLabelsAndTypes) {
    constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
    // Used by one row, the type of StringMatchCondition. The parsing test further down rests on
    // it, since a message that lacks a required field is refused.
    constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
    constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
    // Only the fields with a row are compared, so a field added to a schema goes unnoticed until
    // it gets a row here.
    const std::vector<FieldLayout> fields = {
        {"velanor.pb.Common.NameValuePair", "name", 2, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Common.NameValuePair", "value", 3, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Common.StringMatchCondition", "type", 1, kRequired, FieldDescriptor::TYPE_ENUM,
         "velanor.pb.Common.StringMatchCondition.Type"},
        {"velanor.pb.Common.StringMatchCondition", "matchStrings", 2, kRepeated, FieldDescriptor::TYPE_STRING, ""},
        {"com.orrisant.ee.rest.controller.proto.request.Entries", "entry", 1, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.rest.controller.proto.request.Entries.Entry"},
        {"com.orrisant.ee.rest.controller.proto.request.Entries.Entry", "value", 2, kOptional,
         FieldDescriptor::TYPE_BYTES, ""},
        {"velanor.pb.Agent.UnRegisteredBackendIdentifier", "properties", 3, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Common.NameValuePair"},
        {"velanor.pb.Agent.UnRegisteredBackendIdentifier", "doNotResolveReason", 6, kOptional,
         FieldDescriptor::TYPE_STRING, ""},
        {"com.orrisant.ee.dto.pb.RawMetricIdentifier", "id", 2, kOptional, FieldDescriptor::TYPE_INT64, ""},
        {"com.orrisant.ee.dto.pb.RawMetricIdentifier", "liteAlertConfigId", 8, kOptional, FieldDescriptor::TYPE_STRING,
         ""},
        {"com.orrisant.ee.dto.pb.CallElement", "children", 13, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.CallElement"},
        {"com.orrisant.ee.dto.pb.CallElement", "exitCalls", 16, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.SnapshotExitCall"},
        {"com.orrisant.ee.dto.pb.RequestSegmentData", "userComments", 3, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.UserComment"},
        {"com.orrisant.ee.dto.pb.RequestSegmentData", "URL", 37, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"com.orrisant.ee.dto.pb.RequestSegmentData", "errorIDs", 40, kRepeated, FieldDescriptor::TYPE_INT64, ""},
        {"com.orrisant.ee.dto.pb.RequestSegmentData", "endSegment", 62, kOptional, FieldDescriptor::TYPE_BOOL, ""},
        {"com.orrisant.ee.dto.pb.TransactionSnapshotData", "compressedData", 5, kOptional, FieldDescriptor::TYPE_BYTES,
         ""},
        {"com.orrisant.ee.dto.pb.ProcessCallGraph", "numRoots", 11, kOptional, FieldDescriptor::TYPE_INT32, ""},
        {"com.orrisant.ee.dto.pb.ProcCallElement", "parent", 1, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.CallElement"},
        {"com.orrisant.ee.dto.pb.ProcCallElementBTDataSummary", "btId", 3, kOptional, FieldDescriptor::TYPE_INT64, ""},
        {"com.orrisant.ee.dto.pb.TransactionFlowItemIdentifier", "entityDefinition", 4, kOptional,
         FieldDescriptor::TYPE_MESSAGE, "com.orrisant.ee.dto.pb.EntityDefinition"},
        {"com.orrisant.ee.dto.pb.BusinessTransaction", "parent", 1, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.ABusinessTransactionObject"},
        {"com.orrisant.ee.dto.pb.CustomMatchPointDefinition", "entryPointType", 4, kOptional,
         FieldDescriptor::TYPE_STRING, ""},
        {"com.orrisant.ee.dto.pb.BTRequestThresholds", "stallConfig", 6, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.StallConfiguration"},
        {"com.orrisant.ee.dto.pb.RequestThreshold", "standardDeviationThreshold", 6, kOptional,
         FieldDescriptor::TYPE_FLOAT, ""},
        {"com.orrisant.ee.dto.pb.StringMatch", "extendedMatchType", 7, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"com.orrisant.ee.dto.pb.StringMatch", "regexGroups", 9, kRepeated, FieldDescriptor::TYPE_INT32, ""},
        {"com.orrisant.ee.dto.pb.ServletMatchRule", "headers", 14, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.HTTPParameterMatchData"},
        {"com.orrisant.ee.dto.pb.ServiceEndpointMatchConfig", "parent", 1, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.AAppComponentConfigObject"},
    };
    for (const auto& expected : fields) {
        SCOPED_TRACE(std::string(expected.message) + "." + expected.field);
        const auto* message = pool().FindMessageTypeByName(expected.message);
        ASSERT_NE(message, nullptr);
        const auto* field = message->FindFieldByName(expected.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), expected.number);
        EXPECT_EQ(field->label(), expected.label);
        EXPECT_EQ(field->type(), expected.type);
        // Holds trivially for strings and messages, which cannot be packed. It matters for
        // repeated numbers such as errorIDs and regexGroups, where packing would change the bytes.
        EXPECT_FALSE(field->is_packed());
        // Each of these two calls gives null unless the field is of that kind, so at most one is
        // set. A scalar field leaves both null and ends up with the empty name that its row
        // carries.
        const auto* message_type = field->message_type();
        const auto* enum_type = field->enum_type();
        const std::string type_name = message_type ? message_type->full_name()
                                      : enum_type  ? enum_type->full_name()
                                                   : std::string();
        EXPECT_EQ(type_name, expected.typeName);
    }
}

// One message and its exact encoding. The label is only for the trace of a failure.
struct WireCase {
    const char* label;
    // Each lambda returns a pointer to its own message type, which converts to the common base, so
    // that one loop can handle them all. The caller owns the result.
    std::function<std::unique_ptr<Message>()> build;
    // A std::string and not a C string, because several encodings contain zero bytes.
    std::string encoding;
};

// Each message is built and encoded, then the expected bytes are decoded on their own and encoded
// again. Decoding starts from the written-out bytes and not from the first result, so the two
// directions are checked apart.
TEST(SharedAndSnapshotSchema, MessagesEncodeToTheExpectedBytesAndDecodeBack) {
    const std::vector<WireCase> cases = {
        {"name-value pair",
         [] {
             // A key is the field number times 8 plus the wire type. For name that is 2 * 8 + 2 =
             // 0x12, followed by length 1 and 0x61 for "a"; value has number 3 and so key 0x1A.
             auto pair = std::make_unique<velanor::pb::Common::NameValuePair>();
             pair->set_name("a");
             pair->set_value("b");
             return pair;
         },
         bytes({0x12, 0x01, 0x61, 0x1A, 0x01, 0x62})},
        {"boxed empty text",
         [] {
             auto text = std::make_unique<request::StringPB>();
             // Setting a text marks it as present even when it is empty, so a key and a zero
             // length are written. Without this call the encoding would have no bytes at all.
             text->set_entry("");
             return text;
         },
         bytes({0x0A, 0x00})},
        {"entry holding a boxed empty text",
         [] {
             auto entries = std::make_unique<request::Entries>();
             auto* entry = entries->add_entry();
             entry->set_key("k");
             // The value is a bytes field that here carries the encoding from the case above, and
             // the entry does not look inside. The entry's length is 7: three bytes for the key
             // field and four for the value field.
             entry->set_value(bytes({0x0A, 0x00}));
             return entries;
         },
         bytes({0x0A, 0x07, 0x0A, 0x01, 0x6B, 0x12, 0x02, 0x0A, 0x00})},
        {"string match condition",
         [] {
             auto condition = std::make_unique<velanor::pb::Common::StringMatchCondition>();
             // Must be set before encoding, as the field is required. CONTAINS is 3, which gives
             // 08 03.
             condition->set_type(velanor::pb::Common::StringMatchCondition::CONTAINS);
             condition->add_matchstrings("x");
             condition->set_isnot(true);
             return condition;
         },
         bytes({0x08, 0x03, 0x12, 0x01, 0x78, 0x18, 0x01})},
        {"backend identity",
         [] {
             auto backend = std::make_unique<velanor::pb::Agent::UnRegisteredBackendIdentifier>();
             backend->set_exitpointtype("H");
             // The property stays owned by the backend. It is written as 1A 06 followed by the
             // same six bytes as the first case.
             auto* property = backend->add_properties();
             property->set_name("a");
             property->set_value("b");
             backend->set_donotresolve(true);
             return backend;
         },
         bytes({0x12, 0x01, 0x48, 0x1A, 0x06, 0x12, 0x01, 0x61, 0x1A, 0x01, 0x62, 0x28, 0x01})},
        {"metric identity",
         [] {
             auto metric = std::make_unique<dto::RawMetricIdentifier>();
             metric->set_id(7);
             metric->set_name("m");
             return metric;
         },
         bytes({0x10, 0x07, 0x1A, 0x01, 0x6D})},
        {"repeated scalars are not packed",
         [] {
             auto segment = std::make_unique<dto::RequestSegmentData>();
             // Each value gets its own key, C0 02 01 and then C0 02 02. Packed, the two would
             // share one key and a length: C2 02 02 01 02.
             segment->add_errorids(1);
             segment->add_errorids(2);
             return segment;
         },
         bytes({0xC0, 0x02, 0x01, 0xC0, 0x02, 0x02})},
        {"frame without children",
         [] {
             auto frame = std::make_unique<dto::DotnetCallElementWrapper>();
             // A negative number in a plain varint field is extended to 64 bits, seven to a byte,
             // which takes ten bytes: nine FF and a last 01. A zigzag-encoded type would write a
             // single byte, so this case also pins the kind of integer.
             frame->set_numofchildren(-1);
             return frame;
         },
         bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"compressed snapshot payload",
         [] {
             auto data = std::make_unique<dto::TransactionSnapshotData>();
             data->set_iscompressed(true);
             // The type is bytes, so 0x8B may stand here although the two bytes are not valid
             // UTF-8. Nothing compares them with the original length of 5 set below; the message
             // only carries both.
             data->set_compresseddata(bytes({0x1F, 0x8B}));
             data->set_originallength(5);
             return data;
         },
         bytes({0x20, 0x01, 0x2A, 0x02, 0x1F, 0x8B, 0x30, 0x05})},
        {"business transaction id through its layers",
         [] {
             auto transaction = std::make_unique<dto::BusinessTransaction>();
             // Each mutable_parent call creates its layer if it is absent. The id takes two bytes,
             // 10 05, and every layer around it adds a key and a length, so the lengths read 8, 6,
             // 4, 2 from the outside in.
             transaction->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(5);
             transaction->set_internalname("t");
             // An explicit false is still written, as 40 00; leaving the call out would drop these
             // two bytes.
             transaction->set_background(false);
             return transaction;
         },
         bytes({0x0A, 0x08, 0x0A, 0x06, 0x0A, 0x04, 0x0A, 0x02, 0x10, 0x05, 0x1A, 0x01, 0x74, 0x40, 0x00})},
        {"top summary target",
         [] {
             auto item = std::make_unique<dto::TopSummaryStatsItem>();
             // Reaching through mutable_toidentifier marks the nested message as present. Its
             // field has number 13, so the key is 13 * 8 + 2 = 106, or 0x6A.
             item->mutable_toidentifier()->set_componentid(3);
             return item;
         },
         bytes({0x6A, 0x02, 0x08, 0x03})},
    };
    for (const auto& wire : cases) {
        SCOPED_TRACE(wire.label);
        const auto message = wire.build();
        EXPECT_EQ(message->SerializeAsString(), wire.encoding);
        // New gives an empty message of the same concrete type as the one built, and passes
        // ownership to the caller.
        const std::unique_ptr<Message> decoded(message->New());
        ASSERT_TRUE(decoded->ParseFromString(wire.encoding));
        // Messages have no equality operator, so encoding the decoded message again stands in for
        // comparing it field by field.
        EXPECT_EQ(decoded->SerializeAsString(), wire.encoding);
    }
}

// Decoding reports failure when a required field is unset at the end, even if the bytes themselves
// are well formed. An enum number the schema does not list is set aside as an unknown field, so it
// leaves type unset and fails in the same way as a missing one.
TEST(SharedAndSnapshotSchema, StringMatchConditionNeedsAKnownType) {
    const struct {
        const char* label;
        // The rows share the match string 12 01 78 and differ only in what precedes it: 08 06 is
        // the highest listed type, 08 07 is one past it, and the middle row has no type at all.
        std::string encoding;
        bool decodes;
    } cases[] = {
        {"type present", bytes({0x08, 0x06, 0x12, 0x01, 0x78}), true},
        {"type missing", bytes({0x12, 0x01, 0x78}), false},
        {"type not listed", bytes({0x08, 0x07, 0x12, 0x01, 0x78}), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        velanor::pb::Common::StringMatchCondition condition;
        EXPECT_EQ(condition.ParseFromString(test.encoding), test.decodes);
    }
}

// Checks number to name and name to number separately. Two names may share a number in a schema
// that allows aliases, and then a lookup by number finds just one of them.
TEST(SharedAndSnapshotSchema, EnumValueNamesConvertBothWays) {
    const struct {
        // An enum declared inside a message takes that message's name as part of its own, here
        // with a dot; the generated C++ name joins them with an underscore.
        const char* enumName;
        int number;
        const char* name;
    } values[] = {
        {"EntityTypeEnum.EntityType", 0, "ACCOUNT"},
        {"EntityTypeEnum.EntityType", 18, "ERROR"},
        {"EntityTypeEnum.EntityType", 19, "ERROR_CONFIGURATION"},
        {"velanor.pb.Common.StringMatchCondition.Type", 0, "EQUALS"},
        {"velanor.pb.Common.StringMatchCondition.Type", 1, "STARTS_WITH"},
        {"velanor.pb.Common.StringMatchCondition.Type", 2, "ENDS_WITH"},
        {"velanor.pb.Common.StringMatchCondition.Type", 3, "CONTAINS"},
        {"velanor.pb.Common.StringMatchCondition.Type", 4, "MATCHES_REGEX"},
        {"velanor.pb.Common.StringMatchCondition.Type", 5, "IS_IN_LIST"},
        {"velanor.pb.Common.StringMatchCondition.Type", 6, "IS_NOT_EMPTY"},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(std::string(value.enumName) + " " + value.name);
        const auto* descriptor = pool().FindEnumTypeByName(value.enumName);
        ASSERT_NE(descriptor, nullptr);
        const auto* by_number = descriptor->FindValueByNumber(value.number);
        // Null means the number is not listed in the enum. The test stops there, as the name is
        // read through this pointer on the next line.
        ASSERT_NE(by_number, nullptr);
        EXPECT_EQ(by_number->name(), value.name);
        const auto* by_name = descriptor->FindValueByName(value.name);
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(by_name->number(), value.number);
    }
}

// Goes through the generated functions instead of a lookup in the pool. They sit in the global
// namespace, since the schema has no package.
TEST(SharedAndSnapshotSchema, EntityTypeErrorNameRoundTripsThroughTheGeneratedEnum) {
    EXPECT_EQ(EntityTypeEnum_EntityType_Name(EntityTypeEnum_EntityType_ERROR), "ERROR");
    // Starts at a value other than the expected one, so the 18 below can only come from the parse.
    EntityTypeEnum_EntityType parsed = EntityTypeEnum_EntityType_ACCOUNT;
    ASSERT_TRUE(EntityTypeEnum_EntityType_Parse("ERROR", &parsed));
    EXPECT_EQ(parsed, 18);

    const auto* descriptor = EntityTypeEnum_EntityType_descriptor();
    // With 127 values and the loop below, the numbers run from 0 to 126 without a gap. A value
    // added to the schema needs this count changed too.
    ASSERT_EQ(descriptor->value_count(), 127);
    for (int number = 0; number < descriptor->value_count(); ++number) {
        // value() takes a position in declaration order, not a number. Equality at each position
        // means the values are declared in ascending order: position 18 holds ERROR, whose number
        // is 18, and a value inserted before it would shift the rest.
        EXPECT_EQ(descriptor->value(number)->number(), number);
    }
}

}  // namespace
