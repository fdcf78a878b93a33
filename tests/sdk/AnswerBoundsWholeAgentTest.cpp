// A configuration answer from a hostile controller, seen through the C interface against the
// controller stand-in: every text the agent could keep is over its bound, some by megabytes.
// The agent registers, refuses each such field with one line per answer, and sends none of
// those texts on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "tests/sdk/PollingWholeAgentFixture.h"
#include "tests/support/HostileAnswer.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::size_t kBoundsHugeBytes = 4 << 20;
// No request of the agent carries anything near a refused text.
constexpr std::size_t kBoundsMaxRequestBytes = 1 << 20;

class AnswerBoundsWholeAgentTest : public PollingWholeAgentTest {
protected:
    void SetUp() override {
        PollingWholeAgentTest::SetUp();
        answer_ = hostileAnswer(kBoundsHugeBytes);
        standIn_.respond(kFirstConfigPath, StandInResponse::protobuf(answer_));
        standIn_.respond(kConfigPath, StandInResponse::protobuf(answer_));
    }

    velanor::pb::Agent::AgentConfigResponse answer_;
};

// The refusal of a field: what follows "Ignored <count> of " in its line.
const char* const kRefusedFieldLines[] = {
    "com.orrisant.ee.dto.pb.BusinessTransaction.internalName in config answer: the longest of 4194304 bytes, "
    "longer than 200",
    "velanor.pb.Common.StringMatchCondition.matchStrings in config answer: the longest of 4194304 bytes, longer "
    "than 4096",
    "velanor.pb.Config.BackendConfig.name in config answer: the longest of 4194304 bytes, longer than 1024",
    "com.orrisant.ee.dto.pb.ErrorConfiguration.ignoreExceptions in config answer: the longest of 4194304 bytes, "
    "longer than 4096",
    "com.orrisant.ee.dto.pb.EUMConfiguration.injectedJSTemplate in config answer: the longest of 4194304 bytes, "
    "longer than 65536",
    "velanor.pb.Common.NameValuePair.value in config answer: the longest of 4194304 bytes, longer than 4096",
    "com.orrisant.ee.dto.pb.EUMConfiguration.eumCloudApplicationKey in config answer: the longest of 257 bytes, "
    "longer than 256",
    "velanor.pb.Agent.DiagnosticSession.sessionGUID in config answer: the longest of 257 bytes, longer than 256",
    "com.orrisant.ee.dto.pb.StringMatch.matchPattern in config answer: the longest of 4097 bytes, longer than 4096",
    "velanor.pb.Agent.AgentConfigResponse.instrumentationLevel in config answer: the longest of 4097 bytes, longer "
    "than 4096",
};

TEST_F(AnswerBoundsWholeAgentTest, EachOversizedFieldIsRefusedWithOneLinePerAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
    EXPECT_NE(bt, nullptr) << "the agent runs on what was left";
    vln_bt_end(bt);
    for (const char* line : kRefusedFieldLines) {
        EXPECT_EQ(agentLog_->count(line), 1u) << line;
    }

    poll(answer_);
    ASSERT_TRUE(passTo(minutes_ + 30s));

    for (const char* line : kRefusedFieldLines) {
        EXPECT_EQ(agentLog_->count(line), 2u) << line;
    }
    for (const RecordedRequest& request : standIn_.requests()) {
        EXPECT_LT(request.body.size(), kBoundsMaxRequestBytes) << request.path();
    }
}

}  // namespace
}  // namespace vln
