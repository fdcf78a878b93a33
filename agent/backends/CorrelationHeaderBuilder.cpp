#include "agent/backends/CorrelationHeaderBuilder.h"

#include <cstddef>
#include <string>

#include "agent/backends/CorrelationHeader.h"
#include "agent/concurrency/PerThread.h"

namespace vln {
namespace agent {

namespace {

const char* const kAutomaticMatchCriteria = "auto";
// Room for a second tier's header without growing.
constexpr std::size_t kExpectedLength = 256;
// A thread keeps no more room than this after a longer header: received texts are bounded, but
// every thread that wrote one such header would otherwise hold its size.
constexpr std::size_t kKeptScratchLength = 4 * 1024;

struct ScratchText {};

// The thread's scratch text, or once the thread's end destroyed it (for a header built later
// at the thread's end, from a pthread key's destructor), the builder's own.
std::string& scratchTextOr(std::string& own) {
    std::string* const scratch = PerThread<std::string, ScratchText>::ofThisThread();
    return scratch != nullptr ? *scratch : own;
}

}  // namespace

CorrelationHeaderBuilder::CorrelationHeaderBuilder(const CorrelationHeader& header)
    : header_(header), out_(scratchTextOr(ownText_)) {
    out_.clear();
    out_.reserve(kExpectedLength);
}

std::string CorrelationHeaderBuilder::takeText() {
    std::string text(out_);
    if (out_.capacity() > kKeptScratchLength) {
        std::string().swap(out_);
    } else {
        out_.clear();
    }
    return text;
}

void CorrelationHeaderBuilder::build() {
    using H = CorrelationHeader;
    // The value decides, not the key's presence: a caller's "notxdetect=false" must not switch
    // correlation off for every call this request makes.
    if (header_.isDisabled()) {
        append(H::DISABLE_TRANSACTION_DETECTION);
        append(H::DEBUG_ENABLED);
        return;
    }
    for (const std::string* key : {&H::APPLICATION_ID, &H::CONTROLLER_GUID, &H::ACCOUNT_GUID, &H::ORIGIN_TIMESTAMP}) {
        append(*key);
    }
    if (!header_.findSubHeader(H::BUSINESS_TRANSACTION_ID).empty()) {
        append(H::BUSINESS_TRANSACTION_ID);
    } else {
        append(H::BUSINESS_TRANSACTION_NAME);
        append(H::ENTRY_POINT_TYPE);
        append(H::BT_COMPONENT_MAPPING);
        append(H::MATCH_CRITERIA_TYPE, kAutomaticMatchCriteria);
        append(H::MATCH_CRITERIA_VALUE, H::EMPTY_STRING);
    }
    for (const std::string* key :
         {&H::SNAPSHOT_ENABLE, &H::DEV_MODE_ENABLED, &H::DONOTRESOLVE, &H::REQUEST_GUID, &H::EXIT_POINT_GUID,
          &H::UNRESOLVED_EXIT_ID, &H::COMPONENT_ID_FROM, &H::EXIT_CALL_TYPE_ORDER, &H::EXIT_CALL_SUBTYPE,
          &H::COMPONENT_ID_TO, &H::THREAD_CALL_CHAIN_FOR_OUT_OF_PROCESS, &H::THREAD_CALL_CHAIN_FOR_IN_PROCESS}) {
        append(*key);
    }
}

void CorrelationHeaderBuilder::append(const std::string& key) {
    const CorrelationSubHeaders::Value value = header_.findSubHeader(key);
    if (!value.empty()) {
        append(key, value);
    }
}

void CorrelationHeaderBuilder::append(const std::string& key, const std::string& value) {
    append(key, CorrelationSubHeaders::Value(&value));
}

void CorrelationHeaderBuilder::append(const std::string& key, const CorrelationSubHeaders::Value& value) {
    if (!out_.empty()) {
        out_ += CorrelationHeader::HEADER_SEPARATOR;
    }
    out_ += key;
    out_ += CorrelationHeader::ATTRIBUTE_VALUE_SEPARATOR;
    value.appendTo(out_);
    if (&key == &CorrelationHeader::EXIT_POINT_GUID) {
        exitGuidEnd_ = out_.size();
    }
}

}  // namespace agent
}  // namespace vln
