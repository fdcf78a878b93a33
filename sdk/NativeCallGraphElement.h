#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

// The library's element of an application-built call graph: a frame's values, the exit calls
// the frame made and its children, which it owns. It validates what it is given and logs its
// refusals through the agent that holds the graph's transaction, found by the handle each
// time, so that a graph whose transaction has ended reaches nothing that is gone.
class NativeCallGraphElement : public CallGraphElement {
public:
    // An exit call named by the core identifier its transaction gave for the handle.
    struct ExitCallInfo {
        void* exitCallId;
        std::int32_t timeMsec;
    };

    // The graph may be null: such an element never logs and records no exit call.
    NativeCallGraphElement(const CallGraph* callGraph, std::string className, std::string methodName,
                           std::string fileName, std::int32_t lineNumber, std::int32_t timeMsec,
                           vln_frame_type frameType);

    CallGraphElement& add_child(const std::string& class_name, const std::string& method_name,
                                const std::string& file_name, std::int32_t line_number, std::int32_t time_msec,
                                vln_frame_type frame_type) override;
    CallGraphElement& add_exit_call(vln_exitcall_handle exit_call, std::int32_t time_msec) override;

    // Frame values an agent can take: method and file named, a positive line, a time of 0 or
    // more. The class name may be empty and the frame type is passed on as it is.
    static bool areValuesValid(const std::string& methodName, const std::string& fileName, std::int32_t line,
                               std::int32_t timeMsec);
    bool areValuesValid() const;

    const std::string& className() const { return className_; }
    const std::string& methodName() const { return methodName_; }
    const std::string& fileName() const { return fileName_; }
    std::int32_t lineNumber() const { return lineNumber_; }
    std::int32_t timeMsec() const { return timeMsec_; }
    vln_frame_type frameType() const { return frameType_; }
    const std::vector<ExitCallInfo>& exitCalls() const { return exitCalls_; }
    const std::vector<std::unique_ptr<NativeCallGraphElement>>& children() const { return children_; }

    // Writes on the channel "Agent" of the agent that holds the graph's transaction; nothing
    // without a graph or once the transaction has ended.
    void log(LogLevel level, const std::string& text) const;

private:
    const std::string className_;
    const std::string methodName_;
    const std::string fileName_;
    const std::int32_t lineNumber_;
    const std::int32_t timeMsec_;
    const vln_frame_type frameType_;
    std::vector<ExitCallInfo> exitCalls_;
    std::vector<std::unique_ptr<NativeCallGraphElement>> children_;
    const CallGraph* const callGraph_;
};

}  // namespace sdk
}  // namespace vln
