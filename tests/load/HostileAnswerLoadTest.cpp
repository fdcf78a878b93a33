// The agent under a controller whose configuration answer sets every limit to -1 and fills every
// text with megabytes: an application that names 1,000 new transactions a second for a minute
// keeps the agent's process within a fixed memory, measured in a process of its own.

#include <gtest/gtest.h>

#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "agent/http/RequestKinds.h"
#include "tests/capi/RunProgram.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/HostileAnswer.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace test {
namespace {

constexpr std::size_t kLoadHugeTextBytes = 4 << 20;

#if VLN_ADDRESS_SANITIZER
// A sanitizer's shadow memory and quarantine make resident memory meaningless: only the live
// heap's growth under load is bounded there.
const char* const kLoadMaxPeakResidentKb = "100000000";
#else
// The peak, over the whole run: the 28 MB answer is received and parsed while the process
// holds all else it needs.
const char* const kLoadMaxPeakResidentKb = "61440";
#endif
// What a minute of 60,000 new transaction names may add to the live heap: the transactions the
// limits let in, their metrics and the names refused as overflow.
const char* const kLoadMaxHeapGrowthKb = "16384";

TEST(HostileAnswerLoad, AMinuteOfNewTransactionNamesStaysWithinFixedMemory) {
    ControllerStandIn standIn;
    answerAsTheController(standIn);
    const velanor::pb::Agent::AgentConfigResponse answer = hostileAnswer(kLoadHugeTextBytes);
    ASSERT_LE(answer.ByteSizeLong(), agent::http::kLargeResponseBytes);
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(answer));
    standIn.respond(kConfigPath, StandInResponse::protobuf(answer));
    TempDirectory logs;

    EXPECT_EQ(runProgram({VLN_LOAD_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(),
                          kLoadMaxPeakResidentKb, kLoadMaxHeapGrowthKb}),
              0);
}

}  // namespace
}  // namespace test
}  // namespace vln
