/*
 * Records the call tree of one request as frames begin and end, folds repeated iterations into one
 * element, and writes the finished tree to a protobuf snapshot. CallGraph keeps the open frames in
 * stack_, innermost first; a new frame becomes a child of the front one, and the root stays on the
 * stack after it ends, since it owns the tree for the snapshot. The elements lock nothing
 * themselves: CallGraph changes and reads the tree under mutex_. A snapshot needs a root that has
 * ended, and frames have to end in the reverse order of their beginning.
 */
#include "agent/snapshots/CallGraph.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <locale>
#include <utility>

#include <boost/format.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/TextOrEmpty.h"

namespace vln {
namespace agent {

namespace {

namespace pb = com::orrisant::ee::dto::pb;

const char* const kSecondRoot = "Attempting to start another callgraph root in this BT. Frame dropped";
const char* const kLimitReached = "Call graph size has reached limit %1%. Dropping frame.";
const char* const kInvalidFrame = "Invalid callgraph frame information. Frame dropped";
// Like kLimitReached, a boost::format pattern with one placeholder: boost::format throws when it
// is fed more or fewer arguments than the pattern has, so pattern and call have to change
// together.
const char* const kNegativeTime = "Time taken is negative in %1%";
const char* const kSpuriousEnd = "Spurrious end frame. Discarded";
const char* const kMismatchedEnd = "End frame does not match begin frame";
const char* const kCompleteNoExitCall = "Call graph is complete. Cannot add exit call";
const char* const kEmptyNoExitCall = "There is no callgraph data. Cannot add exit call";
const char* const kEmptyNoSnapshot = "There is no callgraph data. Cannot add to snapshot";

const char* const kUndefinedFrameType = "UNDEFINED";
const char* const kCppFrameType = "CPP";

// Wire names of the frame types, indexed by value.
// clang-format off
const char* const kFrameTypeNames[] = {
    "UNDEFINED", "CPP", "SERVLET", "SERVLET_FILTER", "EJB", "POJO",
    "SPRING_BEAN", "SPRING_CONTROLLER", "SPRING_MVC_DISPATCHER", "STRUTS_ACTION", "JMS_MESSAGE_LISTENER", "WEB_SERVICE",
    "JRUBY", "THRIFT", "ASPDOTNET", "POCO", "WCF", "COLD_FUSION_SCRIPT",
    "COLD_FUSION_FUNCTION", "DB_CONNECTION", "STATEMENT", "RESULT_SET", "JDBC_DATASOURCE", "INITIAL_CONTEXT",
    "MESSAGE", "CONNECTION_FACTORY", "MESSAGE_PRODUCER", "TOPIC_PUBLISHER", "QUEUE_SENDER", "PHP_HTTP",
    "PHP_INTERNAL", "POPO", "SYMFONY", "DRUPAL", "ZEND", "CAKEPHP",
    "WORDPRESS", "CODEIGNITER", "FUELPHP", "JS", "PY", "RUBY"};
// clang-format on

// Controllers before CPP frames were known reject the name, so such frames go as UNDEFINED there; values without a
// name, the root's included, go as UNDEFINED everywhere.
const char* frameTypeName(FrameType frameType, bool cppFrameType) {
    const auto value = static_cast<std::uint32_t>(frameType);
    if (frameType == FrameType::CPP) {
        return cppFrameType ? kCppFrameType : kUndefinedFrameType;
    }
    // The unsigned value makes one comparison enough: a negative one would turn into a number far
    // past the table's end. CPP is settled before this, so the table's own "CPP" entry only holds
    // its place in the indexing.
    if (value >= std::size(kFrameTypeNames)) {
        return kUndefinedFrameType;
    }
    return kFrameTypeNames[value];
}

// Loops may run for long and times come from the application, so sums stop at the bounds of the field rather than wrap.
std::int32_t saturatingAdd(std::int32_t a, std::int32_t b) {
    // The sum is taken in 64 bits, where two 32-bit values cannot overflow, and clamped
    // afterwards: 2147483647 + 1 gives 2147483648 here and goes back as 2147483647.
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

bool equalIgnoringCase(const std::string& a, const std::string& b, const std::ctype<char>& ctype) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&ctype](char x, char y) {
               return ctype.toupper(x) == ctype.toupper(y);
           });
}

}  // namespace

CallGraphElement::CallGraphElement(FrameType frameType, const char* className, const char* methodName,
                                   const char* fileName, std::int32_t lineNumber, const CallGraphContext& context)
    : methodInfo_{textOrEmpty(className), textOrEmpty(methodName), textOrEmpty(fileName), lineNumber},
      logger_(context.logger()),
      frameType_(frameType),
      timer_(context.clock()) {}

// Releases the subtree with a worklist instead of letting each child's destructor call the next,
// which on a deep tree could exhaust the stack.
CallGraphElement::~CallGraphElement() {
    std::vector<std::shared_ptr<CallGraphElement>> releasing(std::make_move_iterator(children_.begin()),
                                                             std::make_move_iterator(children_.end()));
    children_.clear();
    while (!releasing.empty()) {
        std::shared_ptr<CallGraphElement> element = std::move(releasing.back());
        releasing.pop_back();
        // An element someone else still holds keeps its subtree; it is released when they let go.
        if (element.use_count() == 1) {
            std::move(element->children_.begin(), element->children_.end(), std::back_inserter(releasing));
            // With its children moved to the worklist, the element dies at the end of this pass
            // with nothing left to walk, so destructors nest one level deep at most.
            element->children_.clear();
        }
    }
}

void CallGraphElement::addExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis) {
    exitCalls_.push_back({exitCallSequence, timeTakenMillis});
}

void CallGraphElement::addChild(const std::shared_ptr<CallGraphElement>& child) {
    // The link up is a plain pointer and the links down are shared ones, so parent and child do
    // not keep each other alive.
    child->parent_ = this;
    children_.push_back(child);
}

// Equality decides whether two sibling frames are iterations of one loop. It compares place and
// shape only; times, loop counts and exit calls are left out, so an iteration whose inner loop ran
// 3 times still equals one where it ran 5 times, the inner repeats having been folded already when
// they closed.
bool CallGraphElement::operator==(const CallGraphElement& other) const {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    // Pairs still to compare; a worklist, so that deep trees do not exhaust the stack.
    std::vector<std::pair<const CallGraphElement*, const CallGraphElement*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        const bool samePlace = a->methodInfo_.lineNumber == b->methodInfo_.lineNumber &&
                               a->frameType_ == b->frameType_ &&
                               equalIgnoringCase(a->methodInfo_.className, b->methodInfo_.className, ctype) &&
                               equalIgnoringCase(a->methodInfo_.methodName, b->methodInfo_.methodName, ctype) &&
                               equalIgnoringCase(a->methodInfo_.fileName, b->methodInfo_.fileName, ctype);
        // The check on the number of children also protects the paired walk below, which moves
        // through b's children without testing for their end.
        if (!samePlace || a->children_.size() != b->children_.size()) {
            return false;
        }
        auto bChild = b->children_.begin();
        for (const auto& aChild : a->children_) {
            pending.emplace_back(aChild.get(), (bChild++)->get());
        }
    }
    return true;
}

// Adds other's times, loop counts and exit calls to this tree, pair by pair, and returns the
// number of pairs. For equal trees that is the size of the one about to be dropped: a frame with a
// single child gives 2.
std::uint64_t CallGraphElement::mergeLoopData(const CallGraphElement& other) {
    std::uint64_t merged = 0;
    std::vector<std::pair<CallGraphElement*, const CallGraphElement*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [into, from] = pending.back();
        pending.pop_back();
        ++merged;
        into->timeSpentMillis_ = saturatingAdd(into->timeSpentMillis_, from->timeSpentMillis_);
        into->loopCount_ = saturatingAdd(into->loopCount_, from->loopCount_);
        into->exitCalls_.insert(into->exitCalls_.end(), from->exitCalls_.begin(), from->exitCalls_.end());
        if (into->children_.size() == from->children_.size()) {
            auto fromChild = from->children_.begin();
            for (const auto& intoChild : into->children_) {
                pending.emplace_back(intoChild.get(), (fromChild++)->get());
            }
        }
    }
    return merged;
}

// Folds a frame that has just closed into the sibling before it when the two are equal, and
// returns how many elements that removed from the graph, 0 when nothing was folded. Only the
// direct neighbour is compared, so calls A, B, A, B under one parent stay four elements.
std::uint64_t CallGraphElement::mergeLoops() {
    if (parent_ == nullptr || parent_->children_.size() < 2) {
        return 0;
    }
    Children& siblings = parent_->children_;
    const auto closing = std::prev(siblings.end());
    const auto previous = std::prev(closing);
    // Only the frame that has just closed is folded; it is always its parent's last child.
    if (closing->get() != this || **previous != *this) {
        return 0;
    }
    const std::uint64_t merged = (*previous)->mergeLoopData(*this);
    // Removal may release this element; nothing of it is touched afterwards.
    siblings.erase(closing);
    return merged;
}

std::uint64_t CallGraphElement::endCall(std::int32_t timeTakenMillis) {
    // A negative time means the caller has none and the frame's own timer is read. The time has to
    // be set before mergeLoops, which adds it to the earlier iteration.
    timeSpentMillis_ = timeTakenMillis < 0 ? static_cast<std::int32_t>(timer_.timeTakenMillis()) : timeTakenMillis;
    return mergeLoops();
}

// A frame needs a method name or a file name, and a line number of 0 or more; the class name may
// be empty.
bool CallGraphElement::isValidMethodInfo() const {
    const bool valid =
        (!methodInfo_.methodName.empty() || !methodInfo_.fileName.empty()) && methodInfo_.lineNumber >= 0;
    if (!valid) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kInvalidFrame;
    }
    return valid;
}

bool CallGraphElement::isValid() const {
    bool valid = isValidMethodInfo();
    if (timeSpentMillis_ < 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kNegativeTime) % methodInfo_.methodName;
        valid = false;
    }
    return valid;
}

void CallGraphElement::addElementToSnapshot(SnapshotEncoding& encoding) const {
    auto& entry = *encoding.wrapper.add_callelementwrappers();
    auto& callElement = *entry.mutable_callelement();
    callElement.set_type(frameTypeName(frameType_, encoding.cppFrameType));
    callElement.add_names(methodInfo_.fileName);
    callElement.set_classname(methodInfo_.className);
    callElement.set_methodname(methodInfo_.methodName);
    callElement.set_linenumber(methodInfo_.lineNumber);
    if (loopCount_ > 1) {
        callElement.set_loop(true);
        callElement.set_loopcount(loopCount_);
    }
    callElement.set_timespentinmillisec(timeSpentMillis_);
    for (const auto& exitCall : exitCalls_) {
        // The exit call is only noted here, with a pointer to its protobuf record. Adding more
        // elements does not move that record, as a repeated message field holds its messages by
        // pointer.
        encoding.pendingExitCalls.push_back({&callElement, exitCall});
    }
    // A receiver rebuilds the tree from the order and these counts; a leaf says -1.
    entry.set_numofchildren(children_.empty() ? -1 : static_cast<std::int32_t>(children_.size()));
}

// Writes the elements level by level. A root with children A and B, where A has a child C, goes
// out as root, A, B, C with the child counts 2, 1, -1, -1; another order would make those counts
// describe a different tree.
void CallGraphElement::addChildrenToSnapshot(SnapshotEncoding& encoding, const Children& elements) {
    std::vector<const CallGraphElement*> level;
    for (const auto& element : elements) {
        level.push_back(element.get());
    }
    while (!level.empty()) {
        std::vector<const CallGraphElement*> nextLevel;
        for (const auto* element : level) {
            element->addElementToSnapshot(encoding);
            for (const auto& child : element->children_) {
                nextLevel.push_back(child.get());
            }
        }
        level.swap(nextLevel);
    }
}

void CallGraphElement::addGraphToSnapshot(SnapshotEncoding& encoding) const {
    addElementToSnapshot(encoding);
    addChildrenToSnapshot(encoding, children_);
}

CallGraph::CallGraph(const CallGraphContext& context, std::uint64_t frameLimit)
    : logger_(context.logger()), context_(context), frameLimit_(frameLimit) {}

// Returns null when the frame is dropped. The stack is then unchanged, so frames begun inside the
// dropped one hang from the frame that was open around it.
std::shared_ptr<CallGraphElement> CallGraph::beginFrame(FrameType frameType, const char* className,
                                                        const char* methodName, const char* fileName,
                                                        std::int32_t lineNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (complete_) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kSecondRoot;
        return {};
    }
    // The limit is on elements held, not on frames begun. With a limit of 3, a root calling the
    // same leaf in a loop goes from 2 to 3 as each repeat begins and back to 2 when it is folded,
    // so the loop may run on; with a limit of 2 the second iteration is already dropped.
    if (elementCount_ >= frameLimit_) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kLimitReached) % frameLimit_;
        return {};
    }
    auto element = std::make_shared<CallGraphElement>(frameType, className, methodName, fileName, lineNumber, context_);
    if (!element->isValid()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kInvalidFrame;
        return {};
    }
    if (!stack_.empty()) {
        stack_.front()->addChild(element);
    }
    stack_.push_front(element);
    ++elementCount_;
    return element;
}

bool CallGraph::endFrame(CallGraphElement& element, std::int32_t timeTakenMillis) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stack_.empty()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kSpuriousEnd;
        return false;
    }
    if (stack_.front().get() != &element) {
        // Frames no longer nest as they ran; the tree would lie about the request.
        stack_.clear();
        complete_ = true;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kMismatchedEnd;
        return false;
    }
    // Folding can take the element out of its parent's children, so the stack's reference has to
    // last until this call returns; popping first could destroy the element while it is in use.
    elementCount_ -= element.endCall(timeTakenMillis);
    if (stack_.size() == 1) {
        complete_ = true;
        return true;
    }
    stack_.pop_front();
    return true;
}

bool CallGraph::addExitCallToTopFrame(std::int32_t exitCallSequence, std::int32_t timeTakenMillis) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested apart from the empty stack because a completed graph still has its root there and
    // would otherwise accept the call.
    if (complete_) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kCompleteNoExitCall;
        return false;
    }
    if (stack_.empty()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kEmptyNoExitCall;
        return false;
    }
    stack_.front()->addExitCall(exitCallSequence, timeTakenMillis);
    return true;
}

// Returns null unless the root has ended properly. After a mismatched end the graph counts as
// complete but its stack is empty, which the size test catches.
std::unique_ptr<pb::DotnetTransactionSnapshotDataWrapper> CallGraph::makeTransactionSnapshotDataWrapper() const {
    auto snapshotData = std::make_unique<pb::DotnetTransactionSnapshotDataWrapper>();
    // Asked before the lock: the graph never calls its request while holding it.
    CallGraphElement::SnapshotEncoding encoding{
        *snapshotData->mutable_cgwrapper(), context_.supportCPPTypeInCallGraph(), {}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!complete_ || stack_.size() != 1) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kEmptyNoSnapshot;
            return nullptr;
        }
        stack_.front()->addGraphToSnapshot(encoding);
    }
    // The request's exit calls are its own; it fills their records outside the graph's lock.
    for (const auto& pending : encoding.pendingExitCalls) {
        pb::SnapshotExitCall record;
        // The pointers lead into snapshotData, not into the graph, so they stay good without the
        // lock. An exit call the request does not fill is left out of the snapshot.
        if (context_.fillSnapshotExitCall(pending.data.exitCallSequence, pending.data.timeTakenMillis, record)) {
            *pending.element->add_exitcalls() = std::move(record);
        }
    }
    return snapshotData;
}

// True after a mismatched end as well, so it says that no more frames are taken, not that a
// snapshot can be made.
bool CallGraph::isComplete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return complete_;
}

std::uint64_t CallGraph::elementCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elementCount_;
}

}  // namespace agent
}  // namespace vln
