/*
 * Writes name and value pairs into an exit call's property list and recognises the pair that marks
 * an asynchronous end. Every add method goes through addNameValuePair, and hasAsyncEnd looks for
 * what addAsyncEnd wrote, so both must keep using the same constants.
 */
#include "agent/snapshots/SnapshotExitCallProperty.h"

#include <algorithm>

#include "TransactionMonitor.pb.h"

namespace vln {
namespace agent {

const char* const SnapshotExitCallProperty::START_TIME = "Start Time";
const char* const SnapshotExitCallProperty::ASYNC_EXITCALL_PROPERTY_NAME = "Asynchronous";
const char* const SnapshotExitCallProperty::ASYNC_EXITCALL_PROPERTY_VALUE_YES = "Yes";
const char* const SnapshotExitCallProperty::EXIT_NAME = "ExitName";
const char* const SnapshotExitCallProperty::ASYNC_START = "AsyncStart";
const char* const SnapshotExitCallProperty::ASYNC_END = "AsyncEnd";

// Only a reference is held, so the exit call must outlive this object.
SnapshotExitCallProperty::SnapshotExitCallProperty(com::orrisant::ee::dto::pb::SnapshotExitCall& exitCall)
    : exitCall_(exitCall) {}

// Names are not checked for duplicates: adding the same name twice leaves two entries.
void SnapshotExitCallProperty::addNameValuePair(const std::string& name, const std::string& value) {
    auto& pair = *exitCall_.add_properties();
    pair.set_name(name);
    pair.set_value(value);
}

void SnapshotExitCallProperty::addAsyncStart() {
    addNameValuePair(ASYNC_EXITCALL_PROPERTY_NAME, ASYNC_EXITCALL_PROPERTY_VALUE_YES);
    addNameValuePair(EXIT_NAME, ASYNC_START);
}

void SnapshotExitCallProperty::addAsyncEnd() {
    addNameValuePair(ASYNC_EXITCALL_PROPERTY_NAME, ASYNC_EXITCALL_PROPERTY_VALUE_YES);
    addNameValuePair(EXIT_NAME, ASYNC_END);
}

void SnapshotExitCallProperty::addStartTime(std::int64_t startTimeMillis) {
    // std::to_string never groups digits, whatever the global locale says.
    addNameValuePair(START_TIME, std::to_string(startTimeMillis));
}

bool SnapshotExitCallProperty::hasAsyncEnd(const com::orrisant::ee::dto::pb::SnapshotExitCall& exitCall) {
    // Every property is examined, not just the first "ExitName", since a record marked with both a
    // start and an end holds two. An empty list gives false.
    return std::any_of(exitCall.properties().begin(), exitCall.properties().end(), [](const auto& property) {
        return property.name() == EXIT_NAME && property.value() == ASYNC_END;
    });
}

}  // namespace agent
}  // namespace vln
