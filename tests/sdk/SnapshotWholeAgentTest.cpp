// A transaction's snapshot through the C interface, as the controller stand-in receives it in
// the snapshot upload: asked for by the application, with a frame, an exit call and an error.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "AppAgentSnapshotData.pb.h"
#include "TransactionMonitor.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;

class SnapshotWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }
};

TEST_F(SnapshotWholeAgentTest, ARequestedSnapshotWithAFrameAndAnErrorReachesTheUploadWithItsCallGraph) {
    vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
    ASSERT_NE(bt, nullptr);
    ASSERT_EQ(vln_bt_enable_snapshot(bt), 1);
    vln_frame_handle frame = vln_frame_begin(bt, VLN_FRAME_TYPE_CPP, "Cart", "total", "cart.cpp", 12);
    ASSERT_NE(frame, nullptr);
    vln_frame_end(bt, frame);
    // Made outside every frame, the exit call goes into the snapshot's list of exit calls.
    vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
    ASSERT_NE(call, nullptr);
    vln_exitcall_set_details(call, "SELECT * FROM ORDERS WHERE ID = 42");
    vln_exitcall_end(call);
    vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
    vln_bt_end(bt);

    const std::size_t before = standIn_.requests().size();
    // The error waits for its registration, which this controller never answers: the snapshot goes
    // when it expires, since it has deep-dive data.
    ASSERT_TRUE(passTo(std::chrono::seconds(45)));
    ASSERT_NE(kindsFrom(before).find('S'), std::string::npos);
    const std::optional<velanor::pb::Agent::SnapshotDataRequest> body = lastSnapshotUpload();
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->rsds_size(), 1);
    const auto& rsd = body->rsds(0);
    EXPECT_EQ(rsd.requestguid(), "g1");
    EXPECT_EQ(rsd.businesstransactionid(), 7);
    EXPECT_EQ(rsd.deepdivepolicy(), "ERROR_SAMPLING");
    EXPECT_TRUE(rsd.hasdeepdivedata());
    EXPECT_GT(rsd.snapshotdata().originallength(), 0);
    // Its backend has no controller id: the exit call is counted, not shown.
    EXPECT_EQ(rsd.snapshotexitcalls_size(), 0);
}

}  // namespace
}  // namespace vln
