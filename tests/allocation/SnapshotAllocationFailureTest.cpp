// A snapshot whose call graph cannot be built or compressed because memory runs out is still
// queued, without its graph, and the request's stop goes on. This program replaces the global
// allocation functions so that a test can make the large allocations of its own thread fail.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace {

// Allocations of sizes in this range fail on the thread that set it; an empty range: none.
thread_local std::size_t failingFrom = 1;
thread_local std::size_t failingTo = 0;

void* allocate(std::size_t size) {
    if (size >= failingFrom && size <= failingTo) {
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// Sets the failing range for the life of the object.
class FailingAllocations {
public:
    FailingAllocations(std::size_t from, std::size_t to) {
        failingFrom = from;
        failingTo = to;
    }
    ~FailingAllocations() {
        failingFrom = 1;
        failingTo = 0;
    }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace vln {
namespace agent {
namespace {

// Frames with long names, so that the graph serialises to about 6 MB while each of its texts
// takes 2000 bytes.
constexpr int kFrames = 3000;
const std::string kLongMethodName(2000, 'm');

TEST(SnapshotAllocationFailureTest, ASnapshotWhoseGraphRunsOutOfMemoryIsQueuedWithoutIt) {
    // The agent's log lines still find memory: only the graph's large buffer, or the copies of
    // the frames' names, fail.
    struct Case {
        const char* where;
        std::size_t failingFrom;
        std::size_t failingTo;
        const char* line;
    };
    const Case cases[] = {
        {"serialising the graph", 4 << 20, std::numeric_limits<std::size_t>::max(),
         "is sent without its call graph, which could not be compressed"},
        {"building the graph", kLongMethodName.size() + 1, kLongMethodName.size() + 1,
         "is sent without its call graph, which could not be built"},
    };
    for (const Case& c : cases) {
        auto state = std::make_shared<test::TestAppAgentState>();
        auto transaction =
            std::make_shared<BusinessTransaction>(*state, test::registeredRecord("Checkout", "WEB", 7), false);
        auto request = test::withRegistrySettings(std::make_shared<BusinessTransactionContext>(
            std::make_unique<CorrelationHeader>("", test::TestAppAgentState::kTierId, state->logger), state,
            "worker-1"));
        request->setBt(transaction, {});
        request->start();
        request->setNeedSnapshot();
        for (int line = 1; line <= kFrames; ++line) {
            const auto frame =
                request->beginCallGraphFrame(FrameType::CPP, "Cart", kLongMethodName.c_str(), "cart.cpp", line);
            ASSERT_TRUE(frame) << c.where;
            request->endCallGraphFrame(*frame, 1);
        }
        {
            const FailingAllocations outOfMemory(c.failingFrom, c.failingTo);
            EXPECT_NO_THROW(test::stopRequest(*request)) << c.where;
        }

        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RequestSegmentData> rsds;
        state->snapshotManager->processSnapshots(rsds);
        ASSERT_EQ(rsds.size(), 1) << c.where;
        EXPECT_FALSE(rsds[0].has_snapshotdata()) << c.where;
        EXPECT_FALSE(rsds[0].hasdeepdivedata()) << c.where;
        EXPECT_EQ(rsds[0].businesstransactionid(), 7) << c.where;
        EXPECT_EQ(state->capturedLog().count(c.line), 1u) << c.where;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
