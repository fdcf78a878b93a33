// The configuration half of the C interface: the library's single vln_config and the setters
// of vln_config and vln_context_config. Setters report nothing by result: unusable arguments
// are ignored, and only the UTF-8 checked names log a refusal.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/CallBoundary.h"
#include "sdk/ConfigText.h"
#include "sdk/Context.h"
#include "sdk/MessageSink.h"
#include "sdk/PublicConfig.h"
#include "velanor.h"

using vln::sdk::contextMessageSink;
using vln::sdk::copyText;
using vln::sdk::copyUtf8Text;
using vln::sdk::getGlobalContext;
using vln::sdk::guardedCall;
using vln::sdk::isNullOrEmpty;

namespace {

// Agent type texts handed to the global context by vln_config_set_golang and vln_config_set_wmb;
// they are not stored in a vln_config.
const char* const GOLANG_SDK = "GOLANG_SDK";
const char* const WMB_AGENT = "WMB_AGENT";

// %1% takes the name of the exported function, so the logged text reads "vln_context_config_init:
// E_INVALID_ARG: null/empty context name".
const char* const kConfigEmptyContextName = "%1%: E_INVALID_ARG: null/empty context name";

// Built with its defaults when the library is loaded; vln_config_init resets it. Never
// destroyed, like everything a call can reach: the host may exit while its threads configure.
vln_config& userConfig = *new vln_config;

// Compares with zero instead of casting, since a cast to eight bits keeps only the low byte: 256
// would become 0, while here it gives 1, as does -1. The long long parameter takes both the int
// and the uint16_t arguments of the setters without loss.
std::uint8_t asFlag(long long value) { return value != 0 ? 1 : 0; }

// Writes one non-text member of the embedded controller settings, chosen by a member pointer.
// Value is deduced from the field and from the argument, and the two must agree exactly, so a
// caller passes the field's own type; this is why the switches go through asFlag, which returns
// std::uint8_t. A null config is ignored, and the guard keeps exceptions from the application.
template <typename Value>
void setControllerField(vln_config* config, Value vln_controller_config::*field, Value value) {
    guardedCall([&] {
        if (config != nullptr) {
            config->controller.*field = value;
        }
    });
}

// Text goes through copyText instead of a plain assignment, because the argument is a C string
// that may be null, and a std::string must not be assigned from null.
void setControllerText(vln_config* config, std::string vln_controller_config::*field, const char* text) {
    guardedCall([&] {
        if (config != nullptr) {
            copyText(config->controller.*field, text);
        }
    });
}

// A context's own controller settings come into being with the first setter that writes one.
vln_controller_config& controllerOf(vln_context_config& config) {
    // Only the first setter allocates; later ones find the same object, so host, port and account
    // set one after another gather in one structure. The reference stays good as long as the
    // config keeps that object.
    if (!config.controller_config) {
        config.controller_config = std::make_unique<vln_controller_config>();
    }
    return *config.controller_config;
}

// Unlike the text setter below, this one has no value it ignores: a port of 0 or an ssl of 0 also
// brings the context's own controller settings into being. Only a null config leaves everything as
// it was.
template <typename Value>
void setContextControllerField(vln_context_config* config, Value vln_controller_config::*field, Value value) {
    guardedCall([&] {
        if (config != nullptr) {
            controllerOf(*config).*field = value;
        }
    });
}

// An ignored text must not create the context's controller settings.
void setContextControllerText(vln_context_config* config, std::string vln_controller_config::*field, const char* text) {
    guardedCall([&] {
        // Both tests must come before controllerOf, since calling it is what allocates. A host set
        // to "a" and then to "" stays "a", because the empty text is dropped here.
        if (config != nullptr && !isNullOrEmpty(text)) {
            controllerOf(*config).*field = text;
        }
    });
}

// Serves vln_config and vln_context_config alike: Config is deduced from the pointer and the
// member pointer. The setter's name is passed as text because a member pointer carries no name
// that a refusal message could show. The message sink is obtained inside the guarded work, so an
// exception from reaching it is also held back.
template <typename Config>
void configSetName(Config* config, std::string Config::*field, const char* text, const char* setterName) {
    guardedCall([&] {
        if (config != nullptr) {
            copyUtf8Text(config->*field, text, setterName, contextMessageSink());
        }
    });
}

// For the members that lie directly in vln_config, with the same exact match of field and argument
// type as the controller setters need.
template <typename Value>
void setField(vln_config* config, Value vln_config::*field, Value value) {
    guardedCall([&] {
        if (config != nullptr) {
            config->*field = value;
        }
    });
}

template <typename Value>
void setLoggingField(vln_config* config, Value vln_logging_config::*field, Value value) {
    guardedCall([&] {
        if (config != nullptr) {
            config->logging.*field = value;
        }
    });
}

// Sets the top-level texts that are not names. It passes on neither a setter name nor a message
// sink, in contrast to configSetName.
void setPlainText(vln_config* config, std::string vln_config::*field, const char* text) {
    guardedCall([&] {
        if (config != nullptr) {
            copyText(config->*field, text);
        }
    });
}

}  // namespace

vln_config* vln_config_init(void) {
    // The default object is built first and then assigned over the single instance, so texts and
    // numbers left by earlier setters do not carry over. The instance keeps its address: a pointer
    // returned by an earlier call remains valid and sees the defaults as well.
    guardedCall([] { userConfig = vln_config(); });
    // Returned outside the guarded work, so the caller gets the address, not null, even when the
    // reset was refused because the process is exiting. The library keeps the object; the
    // application must not free it.
    return &userConfig;
}

void vln_config_set_app_name(vln_config* cfg, const char* app) {
    configSetName(cfg, &vln_config::app_name, app, "vln_config_set_app_name");
}

void vln_config_set_tier_name(vln_config* cfg, const char* tier) {
    configSetName(cfg, &vln_config::tier_name, tier, "vln_config_set_tier_name");
}

void vln_config_set_node_name(vln_config* cfg, const char* node) {
    configSetName(cfg, &vln_config::node_name, node, "vln_config_set_node_name");
}

// Takes the checked path of the names although it holds filter text, so a refusal is logged under
// this setter's name.
void vln_config_set_sensitive_data_filters(vln_config* cfg, const char* filters) {
    configSetName(cfg, &vln_config::sensitive_data_filters, filters, "vln_config_set_sensitive_data_filters");
}

void vln_config_set_max_events_per_timewindow(vln_config* cfg, uint64_t max_events) {
    setField(cfg, &vln_config::max_events_per_timewindow, max_events);
}

void vln_config_set_controller_host(vln_config* cfg, const char* host) {
    setControllerText(cfg, &vln_controller_config::host, host);
}

void vln_config_set_controller_port(vln_config* cfg, uint16_t port) {
    setControllerField(cfg, &vln_controller_config::port, port);
}

void vln_config_set_controller_account(vln_config* cfg, const char* account) {
    setControllerText(cfg, &vln_controller_config::account, account);
}

// Goes through the plain text path, which is given no message sink.
void vln_config_set_controller_access_key(vln_config* cfg, const char* key) {
    setControllerText(cfg, &vln_controller_config::access_key, key);
}

void vln_config_set_controller_use_ssl(vln_config* cfg, int ssl) {
    setControllerField(cfg, &vln_controller_config::use_ssl, asFlag(ssl));
}

void vln_config_set_controller_http_proxy_host(vln_config* cfg, const char* host) {
    setControllerText(cfg, &vln_controller_config::http_proxy_host, host);
}

void vln_config_set_controller_http_proxy_port(vln_config* cfg, uint16_t port) {
    setControllerField(cfg, &vln_controller_config::http_proxy_port, port);
}

void vln_config_set_controller_http_proxy_username(vln_config* cfg, const char* user) {
    setControllerText(cfg, &vln_controller_config::http_proxy_username, user);
}

void vln_config_set_controller_http_proxy_password(vln_config* cfg, const char* pwd) {
    setControllerText(cfg, &vln_controller_config::http_proxy_password, pwd);
}

void vln_config_set_controller_http_proxy_password_file(vln_config* cfg, const char* file) {
    setControllerText(cfg, &vln_controller_config::http_proxy_password_file, file);
}

void vln_config_set_controller_certificate_file(vln_config* cfg, const char* file) {
    setControllerText(cfg, &vln_controller_config::certificate_file, file);
}

void vln_config_set_controller_certificate_dir(vln_config* cfg, const char* dir) {
    setControllerText(cfg, &vln_controller_config::certificate_dir, dir);
}

void vln_config_set_analytics_host(vln_config* cfg, const char* host) {
    setPlainText(cfg, &vln_config::analytics_host, host);
}

void vln_config_set_analytics_port(vln_config* cfg, uint16_t port) { setField(cfg, &vln_config::analytics_port, port); }

// The argument is a 16-bit switch, not a number to keep: whatever is not 0 is stored as 1.
void vln_config_set_analytics_use_ssl(vln_config* cfg, uint16_t ssl) {
    setField(cfg, &vln_config::analytics_use_ssl, asFlag(ssl));
}

void vln_config_set_analytics_enabled(vln_config* cfg, uint16_t enabled) {
    setField(cfg, &vln_config::analytics_enabled, asFlag(enabled));
}

void vln_config_set_logging_min_level(vln_config* cfg, vln_config_log_level level) {
    // The cast turns the enum into the integer type of min_level; without it the two deductions of
    // Value would differ and the call would not compile.
    setLoggingField(cfg, &vln_logging_config::min_level, static_cast<std::int32_t>(level));
}

void vln_config_set_logging_log_dir(vln_config* cfg, const char* dir) {
    // Written out because setLoggingField assigns a value of the field's own type, while a
    // directory arrives as a C string that has to pass through copyText.
    guardedCall([&] {
        if (cfg != nullptr) {
            copyText(cfg->logging.log_dir, dir);
        }
    });
}

void vln_config_set_logging_max_num_files(vln_config* cfg, uint32_t num_files) {
    setLoggingField(cfg, &vln_logging_config::max_num_files, num_files);
}

void vln_config_set_logging_max_file_size_bytes(vln_config* cfg, uint32_t size) {
    setLoggingField(cfg, &vln_logging_config::max_file_size_bytes, size);
}

void vln_config_set_flush_metrics_on_shutdown(vln_config* cfg, int enable) {
    // asFlag yields eight bits but this field has 32, so the flag is widened to make both
    // deductions of Value agree. An enable of -1 is stored as 1.
    setField(cfg, &vln_config::flush_metrics_on_shutdown, static_cast<std::uint32_t>(asFlag(enable)));
}

// The time is signed and stored unchanged, negative values included.
void vln_config_set_init_timeout_ms(vln_config* cfg, int32_t ms) { setField(cfg, &vln_config::init_timeout_ms, ms); }

// Acts on the global context and takes no vln_config, so the reset in vln_config_init does not
// touch what is set here.
void vln_config_set_golang(void) {
    guardedCall([] { getGlobalContext().setAgentType(GOLANG_SDK); });
}

void vln_config_set_wmb(void) {
    guardedCall([] { getGlobalContext().setAgentType(WMB_AGENT); });
}

// Gives the caller a new object of its own on each success, unlike vln_config_init, which hands
// out the one shared instance. Null means an empty name, a name already in use, an exception, or a
// call refused at process exit. The cast on the failure value and the spelled-out return type give
// guardedCall one pointer type, which a bare nullptr would not.
vln_context_config* vln_context_config_init(const char* name) {
    return guardedCall(static_cast<vln_context_config*>(nullptr), [&]() -> vln_context_config* {
        auto& context = getGlobalContext();
        // Tested before the name is used for the lookup and the constructor, neither of which is
        // reached with a null name.
        if (isNullOrEmpty(name)) {
            vln::sdk::writeMessage(context, vln::sdk::LogLevel::ERROR, kConfigEmptyContextName,
                                   "vln_context_config_init");
            return nullptr;
        }
        // A name whose agent already runs cannot be added again; a pending one may be replaced.
        if (context.doesTenantExist(name)) {
            // No message is written here, so the caller can tell this case from an empty name only
            // by the missing log entry.
            return nullptr;
        }
        return new vln_context_config(name);
    });
}

// The three name setters of a context share the checked path of the vln_config ones; only the
// Config type differs.
void vln_context_config_set_app_name(vln_context_config* context_cfg, const char* app) {
    configSetName(context_cfg, &vln_context_config::app_name, app, "vln_context_config_set_app_name");
}

void vln_context_config_set_tier_name(vln_context_config* context_cfg, const char* tier) {
    configSetName(context_cfg, &vln_context_config::tier_name, tier, "vln_context_config_set_tier_name");
}

void vln_context_config_set_node_name(vln_context_config* context_cfg, const char* node) {
    configSetName(context_cfg, &vln_context_config::node_name, node, "vln_context_config_set_node_name");
}

// From here on the setters write the context's own controller settings, not those of the
// vln_config, and the first one that takes effect creates them. A refused host therefore leaves a
// context without such settings unchanged.
void vln_context_config_set_controller_host(vln_context_config* context_cfg, const char* host) {
    setContextControllerText(context_cfg, &vln_controller_config::host, host);
}

void vln_context_config_set_controller_port(vln_context_config* context_cfg, uint16_t port) {
    setContextControllerField(context_cfg, &vln_controller_config::port, port);
}

void vln_context_config_set_controller_account(vln_context_config* context_cfg, const char* account) {
    setContextControllerText(context_cfg, &vln_controller_config::account, account);
}

void vln_context_config_set_controller_access_key(vln_context_config* context_cfg, const char* key) {
    setContextControllerText(context_cfg, &vln_controller_config::access_key, key);
}

// Passing 0 is still a write: on a context without controller settings it creates them with
// use_ssl at 0.
void vln_context_config_set_controller_use_ssl(vln_context_config* context_cfg, int ssl) {
    setContextControllerField(context_cfg, &vln_controller_config::use_ssl, asFlag(ssl));
}

void vln_context_config_set_controller_http_proxy_host(vln_context_config* context_cfg, const char* host) {
    setContextControllerText(context_cfg, &vln_controller_config::http_proxy_host, host);
}

void vln_context_config_set_controller_http_proxy_port(vln_context_config* context_cfg, uint16_t port) {
    setContextControllerField(context_cfg, &vln_controller_config::http_proxy_port, port);
}

void vln_context_config_set_controller_http_proxy_username(vln_context_config* context_cfg, const char* user) {
    setContextControllerText(context_cfg, &vln_controller_config::http_proxy_username, user);
}

void vln_context_config_set_controller_http_proxy_password(vln_context_config* context_cfg, const char* pwd) {
    setContextControllerText(context_cfg, &vln_controller_config::http_proxy_password, pwd);
}

void vln_context_config_set_controller_http_proxy_password_file(vln_context_config* context_cfg, const char* file) {
    setContextControllerText(context_cfg, &vln_controller_config::http_proxy_password_file, file);
}

void vln_context_config_set_controller_certificate_file(vln_context_config* context_cfg, const char* file) {
    setContextControllerText(context_cfg, &vln_controller_config::certificate_file, file);
}

// Sets the directory only; the certificate file is a separate member, and setting one leaves the
// other as it was.
void vln_context_config_set_controller_certificate_dir(vln_context_config* context_cfg, const char* dir) {
    setContextControllerText(context_cfg, &vln_controller_config::certificate_dir, dir);
}
