/*
 * Filters C strings on their way into configuration fields, so that a text a setter turns down
 * leaves the earlier value standing.
 */
#include "sdk/ConfigText.h"

#include "agent/core/Utf8String.h"
#include "sdk/CallBoundary.h"

namespace vln {
namespace sdk {

namespace {

const char* const kNotUtf8Message = "%1%: E_INVALID_ARG: \"%2%\" is not a valid UTF8 encoded string";

}  // namespace

bool isValidUtf8(const std::string& text) { return agent::utf8::isValid(text); }

void copyText(std::string& field, const char* text) {
    if (!isNullOrEmpty(text)) {
        field = text;
    }
}

void copyUtf8Text(std::string& field, const char* text, const char* setterName, const MessageSink& log) {
    if (isNullOrEmpty(text)) {
        return;
    }
    // The check runs on a separate copy, so the field changes only once it has passed; the copy is
    // then moved in.
    std::string candidate(text);
    if (isValidUtf8(candidate)) {
        field = std::move(candidate);
    } else {
        writeMessage(log, LogLevel::ERROR, kNotUtf8Message, setterName, candidate);
    }
}

}  // namespace sdk
}  // namespace vln
