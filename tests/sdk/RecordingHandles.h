/*
 * Lets a test watch GUIDs being handed to transactions and exit calls. setGlobalRegistryGuid
 * stores the string in a public field, which the test reads back directly. The remaining overrides
 * satisfy the interfaces with fixed or empty results, apart from the handles and the exit call's
 * correlation header. Nothing here locks, so concurrent use needs outside synchronisation.
 */
#pragma once

#include <cstdint>
#include <string>

#include "sdk/IHandles.h"

namespace vln {
namespace test {

// Handle objects for the SDK context's GUID stores, without an agent behind them: they record
// the last GUID the context told them and do nothing else.
class RecordingTransaction : public sdk::IBusinessTransaction {
public:
    // Replaces any earlier GUID and accepts every value, even an empty one. The parameter hides
    // the field, hence this->.
    bool setGlobalRegistryGuid(const std::string& guid) override {
        this->guid = guid;
        return true;
    }
    void* txContext() const override { return nullptr; }
    // The object's own address serves as its handle, so it is valid only while the object lives.
    vln_bt_handle handle() const override { return const_cast<RecordingTransaction*>(this); }
    // Keeps guid unchanged, so the field does not tell whether the object is still registered.
    void removeFromGlobalRegistry(sdk::IContext&) override {}
    void url(const std::string&) override {}
    void addUserData(const std::string&, const std::string&) override {}
    void addError(const std::string&, const std::string&, int, bool, agent::AgentLockHeld) override {}
    void overrideTimeTakenMs(std::int64_t) override {}
    void overrideStartTimeMs(std::int64_t) override {}
    bool isSnapshotting() const override { return false; }
    vln_frame_handle beginFrame(vln_frame_type, const char*, const char*, const char*, int) override { return nullptr; }
    bool endFrame(agent::CallGraphElement*, int) override { return false; }
    void* getExitCallId(vln_exitcall_handle) const override { return nullptr; }
    bool enableSnapshot() override { return false; }
    const std::string& getEumCookie(const sdk::EumCookie&, bool, bool, const std::string&,
                                    const std::string&) override {
        return noCookie;
    }
    void log(sdk::LogLevel, const std::string&) const override {}

    std::string guid;
    // getEumCookie returns a reference, so its empty string must live in the object; a temporary
    // would dangle.
    const std::string noCookie;
};

class RecordingExitCall : public sdk::IExitCall {
public:
    bool setGlobalRegistryGuid(const std::string& guid) override {
        this->guid = guid;
        return true;
    }
    void* exitCallId() const override { return nullptr; }
    vln_exitcall_handle handle() const override { return const_cast<RecordingExitCall*>(this); }
    void removeFromGlobalRegistry(sdk::IContext&) override {}
    void addDetails(const std::string&) override {}
    void addError(const std::string&, const std::string&, bool) override {}
    void addError(const std::string&, const agent::StackTraceData&, bool) override {}
    void addError(const std::string&, const std::string&, int, bool) override {}
    void addError(const std::string&, const agent::StackTraceData&, int, bool) override {}
    void overrideTimeTakenMs(std::int64_t) override {}
    void overrideStartTimeMs(std::int64_t) override {}
    // After setGlobalRegistryGuid("g1") this yields "g1"; before any call it is empty.
    const std::string& getCorrelationHeader() const override { return guid; }

    std::string guid;
};

}  // namespace test
}  // namespace vln
