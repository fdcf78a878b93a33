// Call graphs built by the application: the element factory and the depth-first replay of a
// finished graph into its transaction's snapshot through the agent's frame operations.

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/HandleLookup.h"
#include "sdk/IAgent.h"
#include "sdk/NativeCallGraphElement.h"
#include "sdk/RepeatedRefusals.h"
#include "velanor.h"

using vln::sdk::IAgent;
using vln::sdk::IContext;
using vln::sdk::LogLevel;
using vln::sdk::NativeCallGraphElement;
using vln::sdk::writeMessage;
using vln::sdk::writeRepeatedRefusal;

namespace {

const char* const kAddToSnapshotName = "vln_callgraph_add_to_snapshot";
const char* const kNullGraph = "%1%: E_INVALID_ARG: null call graph";
const char* const kForeignRoot = "%1%: E_INVALID_ARG: call graph root not made by vln_construct_callgraph_element";
const char* const kRootRefused = "Failed to begin adding call graph to snapshot";
const char* const kCallGraphNullFrame = "Found null frame handle when constructing call graph";
const char* const kExitCallRefused = "Failed to add exit call to call graph.";

// An element being replayed, the frame opened for it (null when the agent refused it) and the
// next of its children still to be replayed.
struct CallGraphStackElement {
    const NativeCallGraphElement* element;
    vln_frame_handle frame;
    std::size_t nextChild;
};

// Replays one graph into one transaction of one agent.
class CallGraphReplay {
public:
    CallGraphReplay(IContext& context, IAgent& agent, vln_bt_handle bt) : context_(context), agent_(agent), bt_(bt) {}

    bool run(const NativeCallGraphElement& root) {
        vln_frame_handle rootFrame = beginFrame(root);
        if (rootFrame == nullptr) {
            writeMessage(context_, LogLevel::ERROR, kRootRefused);
            return false;
        }
        std::vector<CallGraphStackElement> stack{{&root, rootFrame, 0}};
        while (!stack.empty()) {
            const CallGraphStackElement top = stack.back();
            stack.pop_back();
            if (top.frame == nullptr) {
                writeMessage(context_, LogLevel::WARN, kCallGraphNullFrame);
                continue;
            }
            const auto& children = top.element->children();
            if (top.nextChild >= children.size()) {
                endFrame(*top.element, top.frame);
                continue;
            }
            const NativeCallGraphElement& child = *children[top.nextChild];
            stack.push_back({top.element, top.frame, top.nextChild + 1});
            stack.push_back({&child, beginFrame(child), 0});
        }
        return true;
    }

private:
    // A frame the agent cannot take (texts that are not UTF-8 among others) counts as refused,
    // so that the frames already open are still closed in order.
    vln_frame_handle beginFrame(const NativeCallGraphElement& element) {
        try {
            return agent_.beginFrameInBusinessTransaction(bt_, element.frameType(), element.className().c_str(),
                                                          element.methodName().c_str(), element.fileName().c_str(),
                                                          element.lineNumber());
        } catch (const std::exception& e) {
            context_.handleException(e.what());
            return nullptr;
        }
    }

    // The element's exit calls go to its frame while it is the innermost open one again.
    void endFrame(const NativeCallGraphElement& element, vln_frame_handle frame) {
        for (const NativeCallGraphElement::ExitCallInfo& exitCall : element.exitCalls()) {
            if (!agent_.addExitCallToTopFrame(bt_, exitCall.exitCallId, exitCall.timeMsec)) {
                writeMessage(context_, LogLevel::WARN, kExitCallRefused);
            }
        }
        agent_.endFrameInBusinessTransaction(bt_, frame, element.timeMsec());
    }

    IContext& context_;
    IAgent& agent_;
    const vln_bt_handle bt_;
};

}  // namespace

extern "C" {

vln::sdk::CallGraphElement* vln_construct_callgraph_element(const vln::sdk::CallGraph* graph,
                                                            const std::string& class_name,
                                                            const std::string& method_name,
                                                            const std::string& file_name, int32_t line_number,
                                                            int32_t time_msec, vln_frame_type frame_type) {
    return vln::sdk::guardedCall<vln::sdk::CallGraphElement*>(nullptr, [&] {
        return new NativeCallGraphElement(graph, class_name, method_name, file_name, line_number, time_msec,
                                          frame_type);
    });
}

int vln_callgraph_add_to_snapshot(const vln::sdk::CallGraph* graph) {
    return vln::sdk::guardedCall(0, [&] {
        IContext& context = vln::sdk::getGlobalContext();
        if (graph == nullptr) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kNullGraph, kAddToSnapshotName);
            return 0;
        }
        IAgent* agent = vln::sdk::agentHoldingTransaction(context, kAddToSnapshotName, graph->bt());
        if (agent == nullptr) {
            return 0;
        }
        const auto* root = dynamic_cast<const NativeCallGraphElement*>(&graph->root());
        if (root == nullptr) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kForeignRoot, kAddToSnapshotName);
            return 0;
        }
        return CallGraphReplay(context, *agent, graph->bt()).run(*root) ? 1 : 0;
    });
}

}  // extern "C"
