// Backends of the C interface: declared by type and name, given identifying properties, and
// frozen once added.

#include "sdk/BackendApi.h"

#include <string>

#include "sdk/Backend.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/RepeatedRefusals.h"
#include "sdk/TextBounds.h"
#include "velanor.h"

namespace vln {
namespace sdk {
namespace {

// The placeholders are positional and %1% is the exported function's name in each message, so a
// changed text must keep the argument order of its call.
const char* const kBackendEmptyName = "%1%: E_INVALID_ARG: null/empty name for backend";
const char* const kEmptyType = "%1%: E_INVALID_ARG: null/empty type for backend with name: %2%";
const char* const kBackendCreateFailed = "%1%: E_FAILED: create backend for %2% failed";
const char* const kTypeSwitch =
    "%1%: E_INVALID_ARG: attempt to redeclare backend %2% would switch type from %3% to %4%";
const char* const kRedeclaredBeforeAdd = "%1%: E_INVALID_ARG: attempt to redeclare backend %2% before it was added";
const char* const kEmptyPropertyName = "%1%: E_INVALID_ARG: null/empty property name for backend: %2%";
const char* const kEmptyPropertyValue = "%1%: E_INVALID_ARG: null/empty value for property %2% of backend: %3%";
const char* const kBackendNoBackend = "%1%: E_NO_BACKEND: no backend declared with name %2%";
// Filled in the order key, backend name, new value, old value.
const char* const kPropertyImmutable =
    "%1%: E_IMMUTABLE: cannot change property %2% of already-added backend %3%; new value [%4%]; old value: "
    "[%5%]";
const char* const kResolutionImmutable = "%1%: E_IMMUTABLE: cannot disable resolution for already-added backend %2%";
const char* const kValidationFailed = "%1%: E_INVALID: validation failed for backend %2%";
// Shown as the old value when the added backend never had the property being set.
const char* const kUnsetValue = "<<unset>>";
const char* const kBackendName = "backend name";
const char* const kBackendType = "backend type";
const char* const kPropertyName = "property name";
const char* const kPropertyValue = "property value";

// These repeat the names of the extern "C" functions below by hand; renaming one there means
// changing it here too, or the messages name the wrong function.
const char* const kDeclareName = "vln_backend_declare";
const char* const kSetPropertyName = "vln_backend_set_identifying_property";
const char* const kPreventResolutionName = "vln_backend_prevent_agent_resolution";
const char* const kAddName = "vln_backend_add";

// The declared backend of that name, or null after reporting its absence.
IBackend* findBackend(IContext& context, const char* function, const std::string& name) {
    // The name arrives as a std::string, which cannot be built from a null pointer, so callers
    // refuse null and empty names before they come here.
    IBackend* backend = context.getBackend(name);
    if (backend == nullptr) {
        writeMessage(context, LogLevel::ERROR, kBackendNoBackend, function, name);
    }
    return backend;
}

// Whether the text fits its bound, else false after the refusal.
bool fits(IContext& context, const char* function, const char* text, const char* what, std::size_t maxBytes) {
    if (fitsBytes(text, maxBytes)) {
        return true;
    }
    writeRepeatedRefusal(context, context, LogLevel::ERROR, kTextTooLong, function, what, maxBytes);
    return false;
}

// Runs one operation on the named backend: 0 when it succeeds, -1 with its refusal otherwise.
int changeBackend(IContext& context, const char* function, const char* name, bool (IBackend::*operation)(),
                  const char* refusal) {
    // Adding a backend and preventing its resolution differ just in the member function called and
    // the message for its refusal, so both share these checks. The call through the member pointer
    // is still virtual and reaches the override in Backend.
    if (isNullOrEmpty(name)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kBackendEmptyName, function);
        return -1;
    }
    IBackend* backend = findBackend(context, function, name);
    if (backend == nullptr) {
        return -1;
    }
    if (!(backend->*operation)()) {
        writeMessage(context, LogLevel::ERROR, refusal, function, name);
        return -1;
    }
    return 0;
}

}  // namespace

// Returns nothing to the application: a refused declaration shows up in the log alone, and later
// calls that name the backend then fail to find it.
void declareBackend(IContext& context, const char* type, const char* name) {
    if (isNullOrEmpty(name)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kBackendEmptyName, kDeclareName);
        return;
    }
    if (isNullOrEmpty(type)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kEmptyType, kDeclareName, name);
        return;
    }
    // The name is tested first and || stops at the first failure, so one message is written even
    // when both texts are too long.
    if (!fits(context, kDeclareName, name, kBackendName, VLN_MAX_BACKEND_NAME_BYTES) ||
        !fits(context, kDeclareName, type, kBackendType, VLN_MAX_BACKEND_NAME_BYTES)) {
        return;
    }
    // A false result does not say why, so the lookup below tells a name already taken from a
    // creation that failed.
    if (context.createBackend(type, name)) {
        return;
    }
    // A redeclaration never changes the backend; it only tells why it was refused.
    const IBackend* existing = context.getBackend(name);
    // Nothing stands under the name, so a duplicate cannot be the cause.
    if (existing == nullptr) {
        writeMessage(context, LogLevel::ERROR, kBackendCreateFailed, kDeclareName, name);
    } else if (existing->subtype() != type) {
        // The comparison uses subtype, the type as declared. With type, a backend declared as
        // MYTYPE would answer CUSTOM, and declaring it again unchanged would be reported as a type
        // switch.
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kTypeSwitch, kDeclareName, name, existing->subtype(),
                             type);
    } else if (!existing->isValidated()) {
        // The same type again is a warning while the backend is still open. Once it has been
        // added, an identical redeclaration passes silently, so code that declares, adds and
        // declares again logs nothing.
        writeRepeatedRefusal(context, context, LogLevel::WARN, kRedeclaredBeforeAdd, kDeclareName, name);
    }
}

// Returns 0 when the backend holds the pair afterwards and -1 otherwise. The arguments are checked
// before the lookup, so an empty value is reported even if no such backend was declared.
int setBackendIdentifyingProperty(IContext& context, const char* name, const char* key, const char* value) {
    if (isNullOrEmpty(name)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kBackendEmptyName, kSetPropertyName);
        return -1;
    }
    if (isNullOrEmpty(key)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kEmptyPropertyName, kSetPropertyName, name);
        return -1;
    }
    if (isNullOrEmpty(value)) {
        writeRepeatedRefusal(context, context, LogLevel::ERROR, kEmptyPropertyValue, kSetPropertyName, key, name);
        return -1;
    }
    if (!fits(context, kSetPropertyName, key, kPropertyName, VLN_MAX_BACKEND_PROPERTY_BYTES) ||
        !fits(context, kSetPropertyName, value, kPropertyValue, VLN_MAX_BACKEND_PROPERTY_BYTES)) {
        return -1;
    }
    IBackend* backend = findBackend(context, kSetPropertyName, name);
    if (backend == nullptr) {
        return -1;
    }
    // Before the add, a second value for a key replaces the first. After it, repeating the held
    // value still succeeds, and any other value is refused.
    if (backend->setIdentifyingProperty(key, value)) {
        return 0;
    }
    // Backend refuses a pair only once validated, when its properties no longer change, so this
    // second read shows the value that caused the refusal. The copy is kept in a local because
    // held points into it.
    const IBackend::Properties properties = backend->identifyingProperties();
    const auto held = properties.find(key);
    const std::string oldValue = held == properties.end() ? kUnsetValue : held->second;
    writeMessage(context, LogLevel::ERROR, kPropertyImmutable, kSetPropertyName, key, name, value, oldValue);
    return -1;
}

// Has to come before vln_backend_add to have an effect; afterwards it returns 0 only if resolution
// was already prevented.
int preventBackendAgentResolution(IContext& context, const char* name) {
    return changeBackend(context, kPreventResolutionName, name, &IBackend::preventAgentResolution,
                         kResolutionImmutable);
}

// Adding an added backend again returns 0. A failed add leaves it open: an HTTP backend without
// properties gives -1, and after its URL is set the next add gives 0.
int addBackend(IContext& context, const char* name) {
    return changeBackend(context, kAddName, name, &IBackend::validate, kValidationFailed);
}

}  // namespace sdk
}  // namespace vln

extern "C" {

// The global context is fetched inside the lambda, so that step runs under guardedCall as well.
void vln_backend_declare(const char* type, const char* name) {
    vln::sdk::guardedCall([=] { vln::sdk::declareBackend(vln::sdk::getGlobalContext(), type, name); });
}

int vln_backend_set_identifying_property(const char* backend, const char* key, const char* value) {
    // The -1 given to guardedCall is the same failure value that setBackendIdentifyingProperty
    // returns for its own refusals.
    return vln::sdk::guardedCall(
        -1, [=] { return vln::sdk::setBackendIdentifyingProperty(vln::sdk::getGlobalContext(), backend, key, value); });
}

int vln_backend_prevent_agent_resolution(const char* backend) {
    return vln::sdk::guardedCall(
        -1, [=] { return vln::sdk::preventBackendAgentResolution(vln::sdk::getGlobalContext(), backend); });
}

// The last step for a backend: its properties and its resolution setting have to be in place by
// now, since a successful add fixes both.
int vln_backend_add(const char* backend) {
    return vln::sdk::guardedCall(-1, [=] { return vln::sdk::addBackend(vln::sdk::getGlobalContext(), backend); });
}

}  // extern "C"
