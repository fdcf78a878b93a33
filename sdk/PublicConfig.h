#pragma once

// The library-side layout of the public configuration structures. The application sees them
// only as opaque pointers (velanor.h); the setters, the environment reader and the mapping to
// the private configuration work on these definitions.

#include <cstdint>
#include <memory>
#include <string>

#include "velanor.h"

struct vln_controller_config {
    std::string host;
    std::uint16_t port = 0;
    std::string account;
    std::string access_key;
    std::uint8_t use_ssl = 0;
    std::string http_proxy_host;
    std::uint16_t http_proxy_port = 0;
    std::string http_proxy_username;
    std::string http_proxy_password;
    std::string http_proxy_password_file;
    std::string certificate_file;
    std::string certificate_dir;
};

struct vln_logging_config {
    // Kept as a plain integer: any number can be set, and one outside TRACE..FATAL is ignored
    // when the configuration is mapped.
    std::int32_t min_level = VLN_LOG_LEVEL_INFO;
    std::string log_dir = "/tmp/vln";
    std::uint32_t max_num_files = 10;
    std::uint32_t max_file_size_bytes = 5242880;
};

namespace vln {
namespace sdk {
// Marks a configuration that came from vln_config_init or vln_context_config_init.
constexpr std::uint32_t kConfigMarker = 0xDEADBEEF;
}  // namespace sdk
}  // namespace vln

struct vln_config {
    std::uint32_t initialized = vln::sdk::kConfigMarker;
    std::string app_name;
    std::string tier_name;
    std::string node_name;
    std::string sensitive_data_filters;
    std::uint64_t max_events_per_timewindow = 100;
    vln_controller_config controller;
    std::string analytics_host = "localhost";
    std::uint16_t analytics_port = 9090;
    std::uint8_t analytics_use_ssl = 0;
    std::uint8_t analytics_enabled = 0;
    vln_logging_config logging;
    std::int32_t init_timeout_ms = 0;
    std::uint32_t flush_metrics_on_shutdown = 0;
};

struct vln_context_config {
    explicit vln_context_config(std::string name) : context_name(std::move(name)) {}

    std::uint32_t initialized = vln::sdk::kConfigMarker;
    std::string app_name;
    std::string tier_name;
    std::string node_name;
    std::string context_name;
    // Absent until the first controller setter: the context then has controller settings of
    // its own instead of those of vln_config.
    std::unique_ptr<vln_controller_config> controller_config;
};
