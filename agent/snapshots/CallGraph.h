#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/core/Timer.h"
#include "agent/snapshots/MethodInfo.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class CallElement;
class DotnetCallGraphWrapper;
class DotnetTransactionSnapshotDataWrapper;
class SnapshotExitCall;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

class Clock;
class Logger;

// Kind of a call-graph frame. The application's value passes through unchanged, so any 32-bit
// value may arrive; it is named on the wire by the table in the encoding.
enum class FrameType : std::int32_t { UNDEFINED = 0, CPP = 1, ROOT = 42 };

// What a call graph needs of the request it records. The request implements it and outlives its
// graph. The graph calls it without holding its own lock.
class CallGraphContext {
public:
    virtual Logger& logger() const = 0;
    // Times the frames.
    virtual const Clock& clock() const = 0;
    // Whether the controller accepts "CPP" as a frame type in call graphs; read at encoding.
    virtual bool supportCPPTypeInCallGraph() const = 0;
    // Fills the snapshot record of the request's exit call with this sequence number (the newest
    // such exit call); a negative time means the exit call's own time taken. False, leaving the
    // record untouched, when the request has no exit call with that number.
    virtual bool fillSnapshotExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis,
                                      com::orrisant::ee::dto::pb::SnapshotExitCall& record) const = 0;

protected:
    ~CallGraphContext() = default;
};

// One frame of a call graph. Its state changes only through its graph, under the graph's lock;
// the accessors are for a caller that knows the graph is idle (the request after it stopped).
class CallGraphElement {
public:
    // An exit call made inside the frame, by its sequence number within the request.
    struct ExitCallData {
        std::int32_t exitCallSequence;
        // Negative: the exit call's own time taken.
        std::int32_t timeTakenMillis;
    };
    using Children = std::list<std::shared_ptr<CallGraphElement>>;
    // An exit call whose snapshot record the request fills once the tree is encoded.
    struct PendingExitCall {
        com::orrisant::ee::dto::pb::CallElement* element;
        ExitCallData data;
    };
    // One encoding of a tree in progress.
    struct SnapshotEncoding {
        com::orrisant::ee::dto::pb::DotnetCallGraphWrapper& wrapper;
        // Whether frames of type CPP may be named so.
        bool cppFrameType;
        std::vector<PendingExitCall> pendingExitCalls;
    };

    // A null name is stored as the empty text. The frame's timer starts now.
    CallGraphElement(FrameType frameType, const char* className, const char* methodName, const char* fileName,
                     std::int32_t lineNumber, const CallGraphContext& context);
    CallGraphElement(const CallGraphElement&) = delete;
    CallGraphElement& operator=(const CallGraphElement&) = delete;
    // Releases a deep tree level by level rather than one stack frame per level.
    ~CallGraphElement();

    void addExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis);
    void addChild(const std::shared_ptr<CallGraphElement>& child);

    // Same place, kind and shape: line, type, names ignoring case, and children pairwise.
    // Times, loop counts and exit calls do not count.
    bool operator==(const CallGraphElement& other) const;
    bool operator!=(const CallGraphElement& other) const { return !(*this == other); }

    // Folds a later equal element into this one; returns how many elements it folded.
    std::uint64_t mergeLoopData(const CallGraphElement& other);
    // Folds this element, just closed, into its equal previous sibling; returns how many
    // elements left the tree.
    std::uint64_t mergeLoops();
    // Closes the frame with the given time, or its timer's when negative; returns mergeLoops().
    std::uint64_t endCall(std::int32_t timeTakenMillis);

    bool isValidMethodInfo() const;
    bool isValid() const;

    // Appends this element's encoding; its exit calls are left pending.
    void addElementToSnapshot(SnapshotEncoding& encoding) const;
    // Encodes the elements, then their children level by level.
    static void addChildrenToSnapshot(SnapshotEncoding& encoding, const Children& elements);
    // Encodes the tree under this element, this element first, breadth first.
    void addGraphToSnapshot(SnapshotEncoding& encoding) const;

    const MethodInfo& methodInfo() const { return methodInfo_; }
    FrameType frameType() const { return frameType_; }
    std::int32_t timeSpentMillis() const { return timeSpentMillis_; }
    std::int32_t loopCount() const { return loopCount_; }
    const CallGraphElement* parent() const { return parent_; }
    const std::vector<ExitCallData>& exitCalls() const { return exitCalls_; }
    const Children& children() const { return children_; }

private:
    MethodInfo methodInfo_;
    Logger& logger_;
    FrameType frameType_;
    std::int32_t timeSpentMillis_ = 0;
    Timer timer_;
    std::int32_t loopCount_ = 1;
    CallGraphElement* parent_ = nullptr;
    std::vector<ExitCallData> exitCalls_;
    Children children_;
};

// The live tree of frames of one request. Frames come from the application's thread while exit
// calls of the same request attach from others, so every operation runs under the graph's lock.
class CallGraph {
public:
    CallGraph(const CallGraphContext& context, std::uint64_t frameLimit);
    CallGraph(const CallGraph&) = delete;
    CallGraph& operator=(const CallGraph&) = delete;

    // The new innermost open frame, a child of the previous one; empty when refused.
    std::shared_ptr<CallGraphElement> beginFrame(FrameType frameType, const char* className, const char* methodName,
                                                 const char* fileName, std::int32_t lineNumber);
    // Closes the innermost open frame, which must be the given element; a negative time reads
    // the frame's timer. Closing the root completes the graph; closing another frame than the
    // innermost one abandons it.
    bool endFrame(CallGraphElement& element, std::int32_t timeTakenMillis);
    // Attaches an exit call to the innermost open frame; a negative time means the exit call's
    // own time taken when the graph is encoded.
    bool addExitCallToTopFrame(std::int32_t exitCallSequence, std::int32_t timeTakenMillis);
    // The encoded tree of a completed graph; none while open or after an out-of-order close.
    std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper>
    makeTransactionSnapshotDataWrapper() const;

    bool isComplete() const;
    // Elements in the tree, root included.
    std::uint64_t elementCount() const;

private:
    Logger& logger_;
    const CallGraphContext& context_;
    const std::uint64_t frameLimit_;

    // Guards the frames of one request; released before exit-call records are filled.
    mutable std::mutex mutex_;
    // Guarded by mutex_, as are the elements of the tree.
    bool complete_ = false;
    std::uint64_t elementCount_ = 0;
    // Open frames, innermost first; the root stays last after it closes.
    std::list<std::shared_ptr<CallGraphElement>> stack_;
};

}  // namespace agent
}  // namespace vln
