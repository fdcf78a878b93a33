#pragma once

#include <cstdint>
#include <string>

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class SnapshotExitCall;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

// Appends the agent's annotations to the properties of one exit call of a snapshot: its start
// time, the marks of an asynchronous start or end, and the exit call's own properties. Nothing is
// replaced; properties keep the order in which they were added.
class SnapshotExitCallProperty {
public:
    static const char* const START_TIME;
    static const char* const ASYNC_EXITCALL_PROPERTY_NAME;
    static const char* const ASYNC_EXITCALL_PROPERTY_VALUE_YES;
    static const char* const EXIT_NAME;
    static const char* const ASYNC_START;
    static const char* const ASYNC_END;

    explicit SnapshotExitCallProperty(com::orrisant::ee::dto::pb::SnapshotExitCall& exitCall);

    void addNameValuePair(const std::string& name, const std::string& value);
    void addAsyncStart();
    void addAsyncEnd();
    // Plain decimal digits whatever the process's locale: the controller parses the number.
    void addStartTime(std::int64_t startTimeMillis);

    // The record closes an asynchronous activity: it has the exact "ExitName" = "AsyncEnd".
    static bool hasAsyncEnd(const com::orrisant::ee::dto::pb::SnapshotExitCall& exitCall);

private:
    com::orrisant::ee::dto::pb::SnapshotExitCall& exitCall_;
};

}  // namespace agent
}  // namespace vln
