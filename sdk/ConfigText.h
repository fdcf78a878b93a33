#pragma once

// How the configuration setters take over the application's texts.

#include <string>

#include "sdk/MessageSink.h"

namespace vln {
namespace sdk {

bool isValidUtf8(const std::string& text);

// Copies the text into the field unless it is null or empty.
void copyText(std::string& field, const char* text);

// As copyText, but a text that is not well-formed UTF-8 leaves the field unchanged and is
// reported at ERROR through `log` in the name of the setter.
void copyUtf8Text(std::string& field, const char* text, const char* setterName, const MessageSink& log);

}  // namespace sdk
}  // namespace vln
