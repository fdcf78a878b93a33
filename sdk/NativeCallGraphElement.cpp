/*
 * Builds a tree of call frames for the application, one call at a time. Each add call checks its
 * arguments first, then either extends the tree or leaves it as it was, and returns an element to
 * chain on in both cases. A child gets its parent's call graph pointer, so the elements of one
 * tree share a transaction handle. Through that handle the agent is looked up anew for each exit
 * call and each log line.
 */
#include "sdk/NativeCallGraphElement.h"

#include <utility>

#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/IAgent.h"
#include "sdk/RepeatedRefusals.h"

namespace vln {
namespace sdk {

namespace {

const char* const kInvalidChild = "Invalid values passed to add_child(). Child will not be added.";
const char* const kNegativeExitCallTime = "Time taken for exit call cannot be negative";
const char* const kFrameNullExitCall = "Null exit call handle passed to add_exit_call";
const char* const kUnknownExitCall = "Unknown exit call handle passed to add_exit_call";
// The function name fills %1%, so the line starts "add_exit_call: E_NO_BT:". The placeholder has
// to stay in front, since RepeatedRefusals::refusalOf() replaces it only there.
const char* const kFrameNoTransaction = "%1%: E_NO_BT: called for already ended or invalid BT";
// The text to log goes in as the argument and not as the pattern, so a percent sign in it is not
// read as a placeholder.
const char* const kFrameMessageOnly = "%1%";
const char* const kAddExitCallName = "add_exit_call";

}  // namespace

// Stores the values unchecked. add_child() checks before it builds, while an element built
// directly can be tested with the member areValuesValid().
NativeCallGraphElement::NativeCallGraphElement(const CallGraph* callGraph, std::string className,
                                               std::string methodName, std::string fileName, std::int32_t lineNumber,
                                               std::int32_t timeMsec, vln_frame_type frameType)
    : className_(std::move(className)),
      methodName_(std::move(methodName)),
      fileName_(std::move(fileName)),
      lineNumber_(lineNumber),
      timeMsec_(timeMsec),
      frameType_(frameType),
      callGraph_(callGraph) {}

bool NativeCallGraphElement::areValuesValid(const std::string& methodName, const std::string& fileName,
                                            std::int32_t line, std::int32_t timeMsec) {
    return !methodName.empty() && !fileName.empty() && line > 0 && timeMsec >= 0;
}

bool NativeCallGraphElement::areValuesValid() const {
    return areValuesValid(methodName_, fileName_, lineNumber_, timeMsec_);
}

// The application's own code calls in here: nothing may leave but the element it chains on.
CallGraphElement& NativeCallGraphElement::add_child(const std::string& class_name, const std::string& method_name,
                                                    const std::string& file_name, std::int32_t line_number,
                                                    std::int32_t time_msec, vln_frame_type frame_type) {
    // After a refusal the chain goes on from this element: in a.add_child(bad).add_child(good),
    // the good frame becomes a child of a.
    if (!areValuesValid(method_name, file_name, line_number, time_msec)) {
        log(LogLevel::WARN, kInvalidChild);
        return *this;
    }
    try {
        // Holding children by pointer keeps the returned references valid when the vector grows,
        // because only the pointers move. If an allocation throws, children_ is unchanged and the
        // caller gets this element back.
        children_.push_back(std::make_unique<NativeCallGraphElement>(callGraph_, class_name, method_name, file_name,
                                                                     line_number, time_msec, frame_type));
        return *children_.back();
    } catch (...) {
        return *this;
    }
}

// The transaction is looked up by its handle, as every exported function does, instead of
// being reached through the handle's address: the application may have ended it meanwhile.
CallGraphElement& NativeCallGraphElement::add_exit_call(vln_exitcall_handle exit_call, std::int32_t time_msec) {
    // The time is checked before the handle, so a call with both wrong logs only the time.
    if (time_msec < 0) {
        log(LogLevel::ERROR, kNegativeExitCallTime);
        return *this;
    }
    if (exit_call == nullptr) {
        log(LogLevel::ERROR, kFrameNullExitCall);
        return *this;
    }
    if (callGraph_ == nullptr) {
        return *this;
    }
    try {
        IContext& context = getGlobalContext();
        IAgent* agent = context.getAgentForBusinessTransaction(callGraph_->bt());
        // With no agent to write through, the context serves both as the log and as the keeper of
        // the repeat limit.
        if (agent == nullptr) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kFrameNoTransaction, kAddExitCallName);
            return *this;
        }
        // Translates the handle within this transaction; null means that the transaction gave no
        // identifier for it. The identifier is stored, not the handle.
        void* exitCallId = agent->getExitCallIdForBusinessTransaction(callGraph_->bt(), exit_call);
        if (exitCallId == nullptr) {
            writeMessage(*agent, LogLevel::ERROR, kUnknownExitCall);
            return *this;
        }
        // Duplicates are not looked for: adding the same exit call twice leaves two entries, each
        // with its own time.
        exitCalls_.push_back({exitCallId, time_msec});
    } catch (...) {
    }
    return *this;
}

void NativeCallGraphElement::log(LogLevel level, const std::string& text) const {
    if (callGraph_ == nullptr) {
        return;
    }
    try {
        IAgent* agent = getGlobalContext().getAgentForBusinessTransaction(callGraph_->bt());
        if (agent != nullptr) {
            writeMessage(*agent, level, kFrameMessageOnly, text);
        }
    } catch (...) {
    }
}

}  // namespace sdk
}  // namespace vln
