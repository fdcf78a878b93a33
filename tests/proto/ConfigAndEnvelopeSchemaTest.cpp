/*
 * Pins the wire contract of the protobuf schema from two sides. Some tests look up descriptors by
 * name through pool() and compare packages, imports, field numbers, labels, types, enum values and
 * defaults with tables written out here. The others build message bodies byte by byte, varint and
 * tag first and nested messages around them, and hand them to the generated classes to see what
 * parses, what is refused and what ends up among the unknown fields. The tests share nothing but
 * the constant and the helpers at the top, so they can run in any order.
 */
#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "platform-common.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/proto/SchemaFiles.h"

namespace {

using vln::test::pool;

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
namespace agent = velanor::pb::Agent;
namespace config = velanor::pb::Config;
namespace instr = velanor::pb::Instrumentation;

// The rule list that a controller may send in a field the response does not declare.
constexpr int kUndeclaredRulesField = 1001;

// Minimal hand-written wire encoding, so that the expected bytes never come from the
// classes under test.
std::string varint(std::uint64_t value) {
    // Seven bits go into each byte, lowest group first, and the high bit says that another byte
    // follows. The tag of field 1001 with wire type 2 is 8010: its low seven bits are 0x4A, sent
    // as 0xCA, and the remaining 62 is sent as 0x3E.
    std::string out;
    // The parameter is unsigned, so the shift brings in zeros and the loop ends after at most nine
    // rounds. With a signed type a negative value would keep its sign bit and never fall below
    // 0x80.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    // The last group has its high bit clear, which ends the number. Zero skips the loop and still
    // yields one byte, 0x00, so a field set to 0 is present on the wire rather than left out.
    out.push_back(static_cast<char>(value));
    return out;
}

// The tag is the field number shifted left by three, with the wire type in the low three bits.
// Varints have wire type 0, so nothing is added to the tag: numberField(4, 42) gives 0x20 0x2A.
// Integers, booleans and enums share this form, which is why one helper serves them all.
std::string numberField(int field, std::uint64_t value) {
    return varint(static_cast<std::uint64_t>(field) << 3) + varint(value);
}

// Wire type 2 carries a byte count and then that many bytes. Strings and nested messages look the
// same on the wire, so the content may itself be the output of these helpers, and messages are
// built from the inside out because the length of the inner one has to be known first. For
// example, bytesField(1, "m") is 0A 01 6D.
std::string bytesField(int field, const std::string& content) {
    return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(content.size()) + content;
}

// An ObjectSummary with id and type but no accountId when `withAccount` is false.
std::string summary(bool withAccount) {
    // The summary stays well formed without field 3. What makes it fail to parse is that accountId
    // is a required field, not damaged bytes.
    std::string out = bytesField(1, "rule-1") + bytesField(2, "TX_MATCH_RULE");
    return withAccount ? out + bytesField(3, "acct") : out;
}

// Field 3 is read back as enabled() and field 4 as priority(). The priority serves as a marker
// that tells one rule from another once it is decoded. Priority 7 gives 18 01 20 07.
std::string ruleWithPriority(int priority) { return numberField(3, 1) + numberField(4, priority); }

// Field 1 is the repeated list of rules, so one call makes a list with one element. Concatenating
// two results would make a list of two, since a repeated field is sent as one tagged entry per
// element.
std::string ruleArr(const std::string& rule) { return bytesField(1, rule); }

// Field 2, lastModifiedTimestamp, is required in the holder. It is given here so that a holder
// that fails to parse does so because of the rule inside it.
std::string txMatchRuleHolder(const std::string& rule) { return bytesField(1, rule) + numberField(2, 1700000000000); }

// Field 4 is the one under test. The zeros in fields 4, 5 and 6 are written out on purpose:
// presence is tracked in proto2, so a required field set to 0 or false satisfies the parser, while
// one that is left out does not.
std::string backendConfig(bool withPriority) {
    std::string out = bytesField(1, "id") + bytesField(2, "HTTP") + bytesField(3, "name");
    if (withPriority) out += numberField(4, 0);
    return out + numberField(5, 0) + numberField(6, 0);
}

// Collects the entries of one field number in the order they were parsed; the result is empty when
// there are none. The pointers lead into the message's own unknown field set, so they hold only
// while the message lives and is not parsed again, cleared or otherwise changed.
std::vector<const UnknownField*> unknownFields(const Message& message, int number) {
    const UnknownFieldSet& set = message.GetReflection()->GetUnknownFields(message);
    std::vector<const UnknownField*> found;
    // The whole set is walked because a number may occur several times: unknown entries are kept
    // one by one, not merged or replaced by the last. The callers check for a size of 1 before
    // they use the first entry.
    for (int i = 0; i < set.field_count(); ++i) {
        if (set.field(i).number() == number) found.push_back(&set.field(i));
    }
    return found;
}

// Each row is compared with the file descriptor. Imports are compared as an ordered list, so
// moving an import statement in a .proto file fails the test even though the meaning of the schema
// stays the same.
TEST(ConfigAndEnvelopeSchema, FilesDeclareTheirPackageImportsAndOptions) {
    struct Case {
        const char* file;
        const char* package;
        std::vector<std::string> imports;
        const char* javaPackage;
        const char* javaOuterClassname;
    };
    const std::vector<Case> cases = {
        {"platform-common.proto", "CommonModel", {}, "com.velanor.platform.services.common.dto", "CommonModel"},
        {"Config.proto",
         "velanor.pb.Config",
         {"Instrumentation.proto", "Common.proto", "platform-common.proto"},
         "velanor.pb",
         ""},
        {"Instrumentation.proto", "velanor.pb.Instrumentation", {"Common.proto"}, "velanor.pb", ""},
        {"AppAgentSnapshotData.proto", "velanor.pb.Agent", {"TransactionMonitor.proto"}, "velanor.pb", ""},
        {"AppAgentObjectsRegistration.proto",
         "velanor.pb.Agent.Objects",
         {"DTOProtocolBuffers.proto", "TransactionMonitor.proto"},
         "velanor.pb",
         ""},
        {"AppAgentMetricRegistration.proto", "velanor.pb.Agent", {"Metrics.proto"}, "velanor.pb", ""},
        {"AppAgentEventData.proto", "velanor.pb.Agent", {"DTOProtocolBuffers.proto"}, "velanor.pb", ""},
        {"AppAgentConfigRequest.proto",
         "velanor.pb.Agent",
         {"DtoBase.proto", "TransactionMonitor.proto", "DTOProtocolBuffers.proto", "Common.proto", "Config.proto",
          "BackendIdentity.proto", "ErrorMonitor.proto"},
         "velanor.pb",
         ""},
        {"AppAgentMetricData.proto", "velanor.pb.Agent", {}, "velanor.pb", ""},
        {"AppAgentTopSummaryStats.proto", "velanor.pb.Agent", {"TransactionMonitor.proto"}, "velanor.pb", ""},
    };
    // A failed ASSERT leaves the whole test function, not just the current row, so the rows after
    // a missing file are not checked. The trace puts the file's name into each failure message of
    // its round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const FileDescriptor* file = pool().FindFileByName(c.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), c.package);
        // The syntax matters to the other tests here: required fields, presence of scalars set to
        // zero, and the handling of unlisted enum values as unknown fields are proto2 behaviour.
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            imports.push_back(file->dependency(i)->name());
        }
        EXPECT_EQ(imports, c.imports);
        EXPECT_EQ(file->options().java_package(), c.javaPackage);
        EXPECT_EQ(file->options().java_outer_classname(), c.javaOuterClassname);
        // The presence of the option is asked for, not its value. An unset optimize_for reads as
        // SPEED, so comparing the value could not tell an absent option from one that spells out
        // the default.
        EXPECT_FALSE(file->options().has_optimize_for());
    }
}

// Finding the descriptor shows that the type is declared. The prototype shows that a generated
// class stands behind it. Nested messages are named through the message that holds them, as in
// BTConfigurations.Entry.
TEST(ConfigAndEnvelopeSchema, EveryGivenMessageIsRegisteredWithADefaultInstance) {
    const std::vector<std::string> messages = {
        "velanor.pb.Agent.AgentConfigRequest",
        "velanor.pb.Agent.DiagnosticSession",
        "velanor.pb.Agent.ResolvedBackendInfo",
        "velanor.pb.Agent.BTConfigurations",
        "velanor.pb.Agent.BTConfigurations.Entry",
        "velanor.pb.Agent.ProcessSnapshotRequest",
        "velanor.pb.Agent.SupportedFeaturesRequest",
        "velanor.pb.Agent.AgentConfigResponse",
        "velanor.pb.Agent.Metric",
        "velanor.pb.Agent.MetricDataRequest",
        "velanor.pb.Agent.MetricDataResponse",
        "velanor.pb.Agent.MetricRegistrationRequest",
        "velanor.pb.Agent.MetricRegistrationResponse",
        "velanor.pb.Agent.MetricRegistrationResponse.RegisteredMetric",
        "velanor.pb.Agent.EventDataRequest",
        "velanor.pb.Agent.EventDataResponse",
        "velanor.pb.Agent.Objects.RegistrationRequest",
        "velanor.pb.Agent.Objects.RegisteredApplicationDiagnosticData",
        "velanor.pb.Agent.Objects.RegisteredApplicationDiagnosticDataGroup",
        "velanor.pb.Agent.Objects.RegistrationResponse",
        "velanor.pb.Agent.SnapshotDataRequest",
        "velanor.pb.Agent.SnapshotDataResponse",
        "velanor.pb.Agent.TopSummaryStatsRequest",
        "velanor.pb.Agent.TopSummaryStatsResponse",
        "velanor.pb.Config.MatchCondition",
        "velanor.pb.Config.Action",
        "velanor.pb.Config.HttpSplitAction",
        "velanor.pb.Config.POJOSplitAction",
        "velanor.pb.Config.POJOSplitConfig",
        "velanor.pb.Config.MessagingMatch",
        "velanor.pb.Config.MsgContentMatchData",
        "velanor.pb.Config.MsgDestinationMatchData",
        "velanor.pb.Config.MsgPropertyMatchData",
        "velanor.pb.Config.EJBMatch",
        "velanor.pb.Config.HttpMatch",
        "velanor.pb.Config.HttpSplitOnReqData",
        "velanor.pb.Config.HttpSplitOnPayload",
        "velanor.pb.Config.HttpPOJOSplit",
        "velanor.pb.Config.NameValueMatch",
        "velanor.pb.Config.GenericProperty",
        "velanor.pb.Config.TxMatchRule",
        "velanor.pb.Config.TxAutoDiscoveryRule",
        "velanor.pb.Config.AutoDiscoveryConfig",
        "velanor.pb.Config.HttpAutoDiscovery",
        "velanor.pb.Config.TxCustomRule",
        "velanor.pb.Config.Rule",
        "velanor.pb.Config.RuleArr",
        "velanor.pb.Config.BackendConfig",
        "velanor.pb.Config.AutoDiscoveryBackendConfigsHolder",
        "velanor.pb.Config.TxMatchRuleHolder",
        "velanor.pb.Instrumentation.EntityCollector",
        "velanor.pb.Instrumentation.Operator",
        "velanor.pb.Instrumentation.Operator.Comparison",
        "velanor.pb.Instrumentation.Operator.And",
        "velanor.pb.Instrumentation.Operator.Or",
        "velanor.pb.Instrumentation.Operator.Not",
        "velanor.pb.Instrumentation.Operator.Getter",
        "velanor.pb.Instrumentation.Operator.StringMatch",
        "velanor.pb.Instrumentation.Operator.Merge",
        "velanor.pb.Instrumentation.Operator.Split",
        "velanor.pb.Instrumentation.Operator.RegexCapture",
        "velanor.pb.Instrumentation.Operator.XPath",
        "velanor.pb.Instrumentation.Operator.XmlBinding",
        "velanor.pb.Instrumentation.ExpressionNode",
        "velanor.pb.Instrumentation.ClassMatch",
        "velanor.pb.Instrumentation.FileMatch",
        "velanor.pb.Instrumentation.MethodMatch",
        "velanor.pb.Instrumentation.ClosureMatch",
        "velanor.pb.Instrumentation.InstrumentationProbe",
        "velanor.pb.Instrumentation.InstrumentationProbe.Java",
        "velanor.pb.Instrumentation.InstrumentationProbe.PHP",
        "velanor.pb.Instrumentation.InstrumentationProbe.NodeJS",
        "velanor.pb.Instrumentation.Range",
        "velanor.pb.Instrumentation.Segments",
        "CommonModel.ObjectSummary",
    };
    for (const std::string& name : messages) {
        SCOPED_TRACE(name);
        const Descriptor* descriptor = pool().FindMessageTypeByName(name);
        ASSERT_NE(descriptor, nullptr);
        // The generated factory gives null for a descriptor that does not belong to the generated
        // pool, so a schema that was merely loaded at run time would not pass.
        EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr);
    }

    // Enums have no message instance, so the lookup by full name is the whole check. An enum
    // declared inside a message carries that message's name; moving it to file level would change
    // the name and fail here.
    const std::vector<std::string> enums = {
        "velanor.pb.Agent.EventType",
        "velanor.pb.Agent.EventNotificationSeverity",
        "velanor.pb.Agent.Objects.ApplicationDiagnosticDataType",
        "velanor.pb.Config.MatchCondition.Type",
        "velanor.pb.Config.Action.Type",
        "velanor.pb.Config.MsgContentMatchData.Type",
        "velanor.pb.Config.MsgDestinationMatchData.Type",
        "velanor.pb.Config.MsgPropertyMatchData.Type",
        "velanor.pb.Config.EJBMatch.Type",
        "velanor.pb.Config.HttpSplitOnPayload.Type",
        "velanor.pb.Config.NameValueMatch.ComparisonType",
        "velanor.pb.Config.GenericProperty.Type",
        "velanor.pb.Config.TxMatchRule.Type",
        "velanor.pb.Config.TxCustomRule.Type",
        "velanor.pb.Config.Rule.Type",
        "velanor.pb.Config.Rule.StringProperty",
        "velanor.pb.Config.NamingSchemeType",
        "velanor.pb.Config.HttpMethod",
        "velanor.pb.Instrumentation.EntityCollector.Type",
        "velanor.pb.Instrumentation.ExpressionNode.Type",
        "velanor.pb.Instrumentation.ClassMatch.Type",
        "velanor.pb.Instrumentation.Segments.Type",
    };
    for (const std::string& name : enums) {
        SCOPED_TRACE(name);
        EXPECT_NE(pool().FindEnumTypeByName(name), nullptr);
    }
}

// Number and type decide how a field is encoded, and the label decides whether it may be missing
// or repeated, so a change in one of them can break the exchange with a peer that uses the earlier
// schema. Rows are a selection, not the full list of fields of each message.
TEST(ConfigAndEnvelopeSchema, FieldsHaveTheirNumbersLabelsAndTypes) {
    struct Case {
        const char* message;
        const char* field;
        int number;
        FieldDescriptor::Label label;
        FieldDescriptor::Type type;
        const char* typeName;  // message or enum type; empty for scalars
    };
    constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
    constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
    constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
    // Names are looked up letter for letter, so a row has to use the spelling of the .proto file,
    // as in ipConfingurationTimestamp. The same name can also differ between messages: machineId
    // is a string with number 39 in the request, but a 64-bit integer with number 5 in the
    // response.
    const std::vector<Case> cases = {
        {"velanor.pb.Agent.AgentConfigRequest", "ipConfingurationTimestamp", 4, kOptional, FieldDescriptor::TYPE_INT64,
         ""},
        {"velanor.pb.Agent.AgentConfigRequest", "machineInfo", 10, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Common.NameValuePair"},
        {"velanor.pb.Agent.AgentConfigRequest", "memoryConfigurationTimestamp", 25, kOptional,
         FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Agent.AgentConfigRequest", "vmStartupOptions", 28, kRepeated, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Agent.AgentConfigRequest", "machineId", 39, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Agent.AgentConfigRequest", "supportedFeatures", 55, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Agent.SupportedFeaturesRequest"},
        {"velanor.pb.Agent.AgentConfigResponse", "exitCallInfoReponse", 2, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.AppAgentExitCallInfo"},
        {"velanor.pb.Agent.AgentConfigResponse", "machineId", 5, kOptional, FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Agent.AgentConfigResponse", "diagnosicSessions", 28, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Agent.DiagnosticSession"},
        {"velanor.pb.Agent.AgentConfigResponse", "serverId", 33, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Agent.AgentConfigResponse", "autoDiscoveryBackendConfigHolder", 65, kOptional,
         FieldDescriptor::TYPE_MESSAGE, "velanor.pb.Config.AutoDiscoveryBackendConfigsHolder"},
        {"velanor.pb.Agent.AgentConfigResponse", "txMatchRuleHolder", 66, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Config.TxMatchRuleHolder"},
        {"velanor.pb.Agent.AgentConfigResponse", "dotNetErrorConfiguration", 68, kOptional,
         FieldDescriptor::TYPE_MESSAGE, "com.orrisant.ee.dto.pb.DotNetErrorConfiguration"},
        {"velanor.pb.Agent.ResolvedBackendInfo", "nodeResolutionInfo", 2, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Agent.UnRegisteredBackendIdentifier"},
        {"velanor.pb.Agent.Metric", "metricId", 1, kRequired, FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Agent.MetricDataRequest", "accountKey", 10, kOptional, FieldDescriptor::TYPE_STRING, ""},
        {"velanor.pb.Agent.MetricDataResponse", "controllerTimestamp", 1, kRequired, FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Agent.EventDataResponse", "controllerTimestamp", 1, kOptional, FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Agent.Objects.RegisteredApplicationDiagnosticDataGroup", "type", 1, kOptional,
         FieldDescriptor::TYPE_ENUM, "velanor.pb.Agent.Objects.ApplicationDiagnosticDataType"},
        {"velanor.pb.Agent.Objects.RegistrationResponse", "registeredMetadata", 12, kRepeated,
         FieldDescriptor::TYPE_MESSAGE, "com.orrisant.ee.dto.pb.RegisteredMetadata"},
        {"velanor.pb.Agent.TopSummaryStatsRequest", "stats", 2, kRequired, FieldDescriptor::TYPE_MESSAGE,
         "com.orrisant.ee.dto.pb.TopSummaryStatsItemList"},
        {"velanor.pb.Config.MatchCondition", "instrumentionProbe", 3, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Instrumentation.InstrumentationProbe"},
        {"velanor.pb.Config.MatchCondition", "genericMatchCondition", 100, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Config.GenericProperty"},
        {"velanor.pb.Config.HttpMatch", "httpMethod", 1, kOptional, FieldDescriptor::TYPE_ENUM,
         "velanor.pb.Config.HttpMethod"},
        {"velanor.pb.Config.HttpSplitOnPayload", "httpPOJOSplit", 5, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Config.HttpPOJOSplit"},
        {"velanor.pb.Config.GenericProperty", "ranges", 51, kRepeated, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Instrumentation.Range"},
        {"velanor.pb.Config.GenericProperty", "expressionNode", 60, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Instrumentation.ExpressionNode"},
        {"velanor.pb.Config.Rule", "summary", 2, kOptional, FieldDescriptor::TYPE_MESSAGE, "CommonModel.ObjectSummary"},
        {"velanor.pb.Config.Rule", "txMatchRule", 50, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Config.TxMatchRule"},
        {"velanor.pb.Config.RuleArr", "rules", 1, kRepeated, FieldDescriptor::TYPE_MESSAGE, "velanor.pb.Config.Rule"},
        {"velanor.pb.Config.BackendConfig", "isEnabled", 6, kRequired, FieldDescriptor::TYPE_BOOL, ""},
        {"velanor.pb.Config.TxMatchRuleHolder", "lastModifiedTimestamp", 2, kRequired, FieldDescriptor::TYPE_INT64, ""},
        {"velanor.pb.Instrumentation.ExpressionNode", "stringMatchOp", 11, kOptional, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Instrumentation.Operator.StringMatch"},
        {"velanor.pb.Instrumentation.Operator.RegexCapture", "regexGroups", 3, kRepeated, FieldDescriptor::TYPE_UINT32,
         ""},
        {"velanor.pb.Instrumentation.Operator.StringMatch", "condition", 1, kRequired, FieldDescriptor::TYPE_MESSAGE,
         "velanor.pb.Common.StringMatchCondition"},
        {"velanor.pb.Instrumentation.ClosureMatch", "endLineNo", 3, kRequired, FieldDescriptor::TYPE_INT32, ""},
        {"velanor.pb.Instrumentation.Segments", "selectedSegments", 3, kRepeated, FieldDescriptor::TYPE_INT32, ""},
        {"CommonModel.ObjectSummary", "accountId", 3, kRequired, FieldDescriptor::TYPE_STRING, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + "." + c.field);
        const Descriptor* message = pool().FindMessageTypeByName(c.message);
        ASSERT_NE(message, nullptr);
        const FieldDescriptor* field = message->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), c.number);
        EXPECT_EQ(field->label(), c.label);
        EXPECT_EQ(field->type(), c.type);
        // Matters for repeated numbers such as regexGroups and selectedSegments: unpacked, each
        // element is sent with its own tag. Packing would put them into one length-delimited entry
        // and change the bytes sent.
        EXPECT_FALSE(field->is_packed());
        std::string typeName;
        // A field has a message type, an enum type or neither, and the accessor that does not
        // apply returns null. So at most one of the two assignments takes effect.
        if (field->message_type() != nullptr) typeName = field->message_type()->full_name();
        if (field->enum_type() != nullptr) typeName = field->enum_type()->full_name();
        EXPECT_EQ(typeName, c.typeName);
    }
}

// A number that gets declared would no longer reach the unknown fields. That matters most for
// kUndeclaredRulesField: the tests further down read the rules from there, and a declaration would
// make the parser decode them as part of the response.
TEST(ConfigAndEnvelopeSchema, NumberingGapsStayUndeclared) {
    struct Case {
        const char* message;
        int number;
    };
    const std::vector<Case> cases = {
        {"velanor.pb.Agent.AgentConfigRequest", 24},
        {"velanor.pb.Agent.AgentConfigRequest", 26},
        {"velanor.pb.Agent.AgentConfigResponse", 3},
        {"velanor.pb.Agent.AgentConfigResponse", 20},
        {"velanor.pb.Agent.AgentConfigResponse", 32},
        {"velanor.pb.Agent.AgentConfigResponse", kUndeclaredRulesField},
        {"velanor.pb.Instrumentation.ExpressionNode", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " #" + std::to_string(c.number));
        const Descriptor* message = pool().FindMessageTypeByName(c.message);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->FindFieldByNumber(c.number), nullptr);
    }

    const Descriptor* classMatch = instr::ClassMatch::descriptor();
    // The count has to be asserted first, since reading range 0 needs at least one range. With 200
    // excluded, numbers 100 to 199 are open to extensions.
    ASSERT_EQ(classMatch->extension_range_count(), 1);
    EXPECT_EQ(classMatch->extension_range(0)->start, 100);
    EXPECT_EQ(classMatch->extension_range(0)->end, 200);  // exclusive
}

// ParseFromString returns false when a required field is missing, at any depth of the declared
// messages, even if the bytes themselves are well formed. Where a body appears both with and
// without one field, that field is what decides the outcome.
TEST(ConfigAndEnvelopeSchema, BodiesDecodeOnlyWithTheirRequiredFields) {
    struct Case {
        const char* what;
        // Points at the class's shared default instance, which the table does not own. It serves
        // to create a new object of the right type, so rows of different message types can share
        // one loop.
        const Message* prototype;
        std::string body;
        bool decodes;
    };
    // For example, the registered metric without id is 0A 03 0A 01 6D: an entry of three bytes
    // holding just its name. The outer message has nothing missing, yet the entry lacks its field
    // 2 and the whole response is refused. The backend config without priority shows the same one
    // level deeper, below field 65 and the holder's field 1.
    const std::vector<Case> cases = {
        {"empty configuration response", &agent::AgentConfigResponse::default_instance(), "", true},
        {"metric response without controllerTimestamp", &agent::MetricDataResponse::default_instance(),
         numberField(2, 1), false},
        {"metric response with controllerTimestamp", &agent::MetricDataResponse::default_instance(),
         numberField(1, 5) + numberField(2, 1), true},
        {"event response without controllerTimestamp", &agent::EventDataResponse::default_instance(), numberField(2, 1),
         true},
        {"snapshot response without controllerTimestamp", &agent::SnapshotDataResponse::default_instance(),
         numberField(2, 1), true},
        {"top summary response without controllerTimestamp", &agent::TopSummaryStatsResponse::default_instance(),
         numberField(2, 1), true},
        {"metric upload holding a metric without metricId", &agent::MetricDataRequest::default_instance(),
         bytesField(1, "") + numberField(2, 1) + numberField(3, 2), false},
        {"registered metric without id", &agent::MetricRegistrationResponse::default_instance(),
         bytesField(1, bytesField(1, "m")), false},
        {"registered metric with name and id", &agent::MetricRegistrationResponse::default_instance(),
         bytesField(1, bytesField(1, "m") + numberField(2, 7)), true},
        {"registered diagnostic without name", &agent::Objects::RegistrationResponse::default_instance(),
         bytesField(2, bytesField(2, numberField(1, 3))), false},
        {"registered diagnostic with id and name", &agent::Objects::RegistrationResponse::default_instance(),
         bytesField(2, bytesField(2, numberField(1, 3) + bytesField(2, "e"))), true},
        {"registration request without nodeId", &agent::Objects::RegistrationRequest::default_instance(),
         bytesField(2, "key"), false},
        {"top summary request without stats", &agent::TopSummaryStatsRequest::default_instance(), numberField(1, 1),
         false},
        {"top summary request with empty stats", &agent::TopSummaryStatsRequest::default_instance(),
         numberField(1, 1) + bytesField(2, ""), true},
        {"rule holder without time stamp", &config::TxMatchRuleHolder::default_instance(), "", false},
        {"rule holder with time stamp and no rule", &config::TxMatchRuleHolder::default_instance(), numberField(2, 5),
         true},
        {"backend config without priority", &agent::AgentConfigResponse::default_instance(),
         bytesField(65, bytesField(1, backendConfig(false)) + numberField(2, 5)), false},
        {"backend config with priority 0 and both flags false", &agent::AgentConfigResponse::default_instance(),
         bytesField(65, bytesField(1, backendConfig(true)) + numberField(2, 5)), true},
        {"comparison with lhs only", &instr::Operator::Comparison::default_instance(), bytesField(1, ""), false},
        {"comparison with lhs and rhs", &instr::Operator::Comparison::default_instance(),
         bytesField(1, "") + bytesField(2, ""), true},
        {"summary without accountId", &CommonModel::ObjectSummary::default_instance(), summary(false), false},
        {"summary with id, type and accountId", &CommonModel::ObjectSummary::default_instance(), summary(true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The default instance is constant and shared by the process, so each row parses into an
        // object of its own, which the pointer frees at the end of the round.
        std::unique_ptr<Message> message(c.prototype->New());
        EXPECT_EQ(message->ParseFromString(c.body), c.decodes);
    }
}

TEST(ConfigAndEnvelopeSchema, UnlistedEnumValueLandsAmongUnknownFields) {
    agent::Objects::RegisteredApplicationDiagnosticDataGroup group;
    // Value 99 is not listed in the enum, but the parse succeeds: a proto2 parser moves such a
    // value to the unknown fields and leaves the field unset.
    ASSERT_TRUE(group.ParseFromString(numberField(1, 99)));
    EXPECT_FALSE(group.has_type());
    // An unset enum field reads as its default, here ERROR. The value alone therefore cannot tell
    // a group sent as ERROR from one sent with an unlisted type; has_type() and the unknown fields
    // can.
    EXPECT_EQ(group.type(), agent::Objects::ERROR);
    const auto unknown = unknownFields(group, 1);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0]->type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown[0]->varint(), 99u);

    // The same rule has a harder effect here. The unlisted 9 is set aside as unknown, which leaves
    // a required field unset, so the parse fails, while the listed 3 is accepted. The object can
    // be reused because ParseFromString clears it first; the 3 does not carry over.
    instr::Segments segments;
    EXPECT_TRUE(segments.ParseFromString(numberField(1, 3)));
    EXPECT_FALSE(segments.ParseFromString(numberField(1, 9)));
}

TEST(ConfigAndEnvelopeSchema, NamingRulesInTheUndeclaredFieldAreReadFromUnknownFields) {
    agent::AgentConfigResponse response;
    // The bytes sent are CA 3E 06 0A 04 18 01 20 07: the tag of field 1001, six bytes of list,
    // then one rule of four bytes with enabled 1 and priority 7.
    ASSERT_TRUE(response.ParseFromString(bytesField(kUndeclaredRulesField, ruleArr(ruleWithPriority(7)))));
    // The rules do not find their way into the declared holder by themselves. Code that looks only
    // at txMatchRuleHolder would see no rules in this response.
    EXPECT_FALSE(response.has_txmatchruleholder());

    const auto unknown = unknownFields(response, kUndeclaredRulesField);
    ASSERT_EQ(unknown.size(), 1u);
    // The type is asserted before length_delimited() is called, because that accessor is valid
    // only for an entry of this wire type; a varint entry with the same number holds no string.
    ASSERT_EQ(unknown[0]->type(), UnknownField::TYPE_LENGTH_DELIMITED);
    config::RuleArr rules;
    // The parser kept the content as raw bytes, without tag and length, which is exactly the body
    // of a RuleArr. This second parse is where the rules are decoded and checked.
    ASSERT_TRUE(rules.ParseFromString(unknown[0]->length_delimited()));
    ASSERT_EQ(rules.rules_size(), 1);
    EXPECT_EQ(rules.rules(0).priority(), 7);
    EXPECT_TRUE(rules.rules(0).enabled());
}

TEST(ConfigAndEnvelopeSchema, IncompleteRuleFailsOnlyWhereItIsDecoded) {
    // The rule's summary lacks the required accountId, which is enough to make any decoding of the
    // rule fail.
    const std::string incompleteRule = bytesField(2, summary(false));

    agent::AgentConfigResponse viaHolder;
    // Field 66 is declared, so the parser descends through holder and rule to the summary. One
    // incomplete rule costs the caller the whole response, not just that rule.
    EXPECT_FALSE(viaHolder.ParseFromString(bytesField(66, txMatchRuleHolder(incompleteRule))));

    agent::AgentConfigResponse viaUndeclaredField;
    // The same rule passes here, because the parser does not look inside a field it does not know.
    // A true result from the response's parse therefore says nothing about the rules in this
    // field.
    ASSERT_TRUE(viaUndeclaredField.ParseFromString(bytesField(kUndeclaredRulesField, ruleArr(incompleteRule))));
    const auto unknown = unknownFields(viaUndeclaredField, kUndeclaredRulesField);
    ASSERT_EQ(unknown.size(), 1u);
    config::RuleArr rules;
    // The missing field comes to light only now, so a reader of this field has to check the result
    // of its own parse; the rest of the response stays usable.
    EXPECT_FALSE(rules.ParseFromString(unknown[0]->length_delimited()));
}

TEST(ConfigAndEnvelopeSchema, HolderAndUndeclaredFieldAreBothReadable) {
    agent::AgentConfigResponse response;
    // Encoded fields can simply be joined to form one message. The priorities differ, 1 in the
    // holder and 2 in the undeclared field, so that a mix-up of the two sources would show in the
    // checks below.
    ASSERT_TRUE(response.ParseFromString(bytesField(66, txMatchRuleHolder(ruleWithPriority(1))) +
                                         bytesField(kUndeclaredRulesField, ruleArr(ruleWithPriority(2)))));

    ASSERT_TRUE(response.has_txmatchruleholder());
    ASSERT_EQ(response.txmatchruleholder().txmatchrules_size(), 1);
    EXPECT_EQ(response.txmatchruleholder().txmatchrules(0).priority(), 1);

    const auto unknown = unknownFields(response, kUndeclaredRulesField);
    ASSERT_EQ(unknown.size(), 1u);
    config::RuleArr rules;
    ASSERT_TRUE(rules.ParseFromString(unknown[0]->length_delimited()));
    ASSERT_EQ(rules.rules_size(), 1);
    EXPECT_EQ(rules.rules(0).priority(), 2);
}

// Each row is checked in both directions, number to name and name to number, since a value renamed
// or renumbered would break a peer that relies on either.
TEST(ConfigAndEnvelopeSchema, EnumNamesThatTravelAsTextConvertBothWays) {
    struct Case {
        const EnumDescriptor* enumType;
        const char* name;
        int number;
    };
    const EnumDescriptor* eventType = agent::EventType_descriptor();
    const EnumDescriptor* severity = agent::EventNotificationSeverity_descriptor();
    const EnumDescriptor* diagnostic = agent::Objects::ApplicationDiagnosticDataType_descriptor();
    const EnumDescriptor* httpMethod = config::HttpMethod_descriptor();
    // ERROR stands for 3 as a severity and 1 as a diagnostic type. The two enums live in different
    // packages, so the names do not clash, but a number has to be read with its own enum.
    const std::vector<Case> cases = {
        {eventType, "APP_SERVER_RESTART", 1},
        {eventType, "AGENT_EVENT", 2},
        {eventType, "DIAGNOSTIC_SESSION", 3},
        {eventType, "AGENT_DIAGNOSTICS", 4},
        {eventType, "AGENT_METRIC_REG_LIMIT_REACHED", 5},
        {eventType, "VELANOR_INTERNAL_DIAGNOSTICS", 6},
        {severity, "INFO", 1},
        {severity, "WARN", 2},
        {severity, "ERROR", 3},
        {diagnostic, "ERROR", 1},
        {diagnostic, "MEMORY", 2},
        {diagnostic, "CACHE", 3},
        {diagnostic, "TRACKED_OBJECT", 4},
        {diagnostic, "COLLECTIONS", 5},
        {diagnostic, "STACK_TRACE", 6},
        {diagnostic, "THREAD_TASK", 7},
        {diagnostic, "BASE_PAGE", 8},
        {diagnostic, "IFRAME", 9},
        {diagnostic, "AJAX_REQUEST", 10},
        {diagnostic, "SYNTH_JOB_REF", 11},
        {diagnostic, "MOBILE_REQUEST", 12},
        {diagnostic, "SERVICE_ENDPOINT", 13},
        {diagnostic, "VIRTUAL_PAGE", 14},
        {httpMethod, "GET", 0},
        {httpMethod, "POST", 1},
        {httpMethod, "PUT", 2},
        {httpMethod, "DELETE", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enumType->full_name() + "." + c.name);
        const auto* byNumber = c.enumType->FindValueByNumber(c.number);
        ASSERT_NE(byNumber, nullptr);
        EXPECT_EQ(byNumber->name(), c.name);
        const auto* byName = c.enumType->FindValueByName(c.name);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName->number(), c.number);
    }
    // The rows would still pass if a value were added to an enum; the counts would not. A new
    // value needs both a row above and a higher count here.
    EXPECT_EQ(eventType->value_count(), 6);
    EXPECT_EQ(severity->value_count(), 3);
    EXPECT_EQ(diagnostic->value_count(), 14);
    EXPECT_EQ(httpMethod->value_count(), 4);

    EXPECT_EQ(agent::EventType_Name(agent::APP_SERVER_RESTART), "APP_SERVER_RESTART");
    // Starts as INFO, so that WARN afterwards can only come from the parse.
    agent::EventNotificationSeverity parsed = agent::INFO;
    EXPECT_TRUE(agent::EventNotificationSeverity_Parse("WARN", &parsed));
    EXPECT_EQ(parsed, agent::WARN);
    // Names are matched exactly, upper and lower case included, so text that arrives in another
    // case has to be converted before it is parsed.
    EXPECT_FALSE(agent::EventNotificationSeverity_Parse("warn", &parsed));
    EXPECT_EQ(severity->FindValueByName("TRACE"), nullptr);
}

TEST(ConfigAndEnvelopeSchema, AbsentEnumFieldsReadTheirDefault) {
    struct Case {
        const Message* prototype;
        const char* field;
        int expected;
        // True when the .proto file states a default for the field. Otherwise the default is the
        // enum's first listed value, whatever its number: ERROR is 1, not 0. Reordering the values
        // of such an enum changes what an absent field reads as, without changing a single number.
        bool explicitDefault;
    };
    const std::vector<Case> cases = {
        {&instr::EntityCollector::default_instance(), "type", instr::EntityCollector::RETURN_VALUE, true},
        {&instr::ExpressionNode::default_instance(), "type", instr::ExpressionNode::STRING, true},
        {&instr::ClassMatch::default_instance(), "type", instr::ClassMatch::MATCHES_CLASS, true},
        {&config::Rule::default_instance(), "type", config::Rule::TX_MATCH_RULE, false},
        {&config::TxMatchRule::default_instance(), "type", config::TxMatchRule::AUTOMATIC_DISCOVERY, false},
        {&config::AutoDiscoveryConfig::default_instance(), "namingSchemeType", config::URI, false},
        {&config::MsgContentMatchData::default_instance(), "type", config::MsgContentMatchData::TEXT, false},
        {&config::MsgDestinationMatchData::default_instance(), "type", config::MsgDestinationMatchData::QUEUE, false},
        {&agent::Objects::RegisteredApplicationDiagnosticDataGroup::default_instance(), "type", agent::Objects::ERROR,
         false},
    };
    for (const Case& c : cases) {
        const FieldDescriptor* field = c.prototype->GetDescriptor()->FindFieldByName(c.field);
        SCOPED_TRACE(c.prototype->GetTypeName() + "." + c.field);
        // The field is dereferenced in the checks that follow, so a name that is not found has to
        // end the test here.
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->has_default_value(), c.explicitDefault);
        // The default instance has no field set, so reflection returns the default, as the number
        // of the enum value. This lets enums of different types be compared as plain integers.
        EXPECT_EQ(c.prototype->GetReflection()->GetEnumValue(*c.prototype, field), c.expected);
    }

    // A node carrying only an integer is still typed as a text literal.
    instr::ExpressionNode integerOnly;
    // The body is 20 2A, field 4 alone. The type is not on the wire, so it reads as its stated
    // default. Which value a node carries has to be found out from the presence of its fields; the
    // type alone does not tell.
    ASSERT_TRUE(integerOnly.ParseFromString(numberField(4, 42)));
    EXPECT_EQ(integerOnly.type(), instr::ExpressionNode::STRING);
    EXPECT_EQ(integerOnly.stringvalue(), "");
}

}  // namespace
